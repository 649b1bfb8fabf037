/*
 * Opens links and folders, asks the user for files or folders, and puts a file on the desktop
 * clipboard, each behind a toolkit-neutral interface handed out by a factory at the end. Folder
 * and item requests go first to the file manager over the session bus and fall back to xdg-open
 * when that call gives no reply. The pickers differ only in action and filter and share one
 * blocking dialog routine. A clipboard offer outlives the call that makes it: GTK keeps a heap
 * string and calls back whenever another program asks for the data.
 */
#include "shell/gtk/gtk_ports.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "platform/child_process.hpp"
#include "shell/page_commands.hpp"

namespace qel::shell {

namespace fs = std::filesystem;

namespace {

// xdg-open by its full path; a PATH search only when it is in none of the usual places.
std::optional<std::string> xdg_open_path() {
  // Tried in this order; the first executable wins.
  for (const char* p : {"/usr/bin/xdg-open", "/usr/local/bin/xdg-open", "/bin/xdg-open"}) {
    if (g_file_test(p, G_FILE_TEST_IS_EXECUTABLE)) return std::string(p);
  }
  // GLib allocates the found path, so it is copied into a string and then freed.
  if (gchar* found = g_find_program_in_path("xdg-open")) {
    std::string p = found;
    g_free(found);
    return p;
  }
  return std::nullopt;
}

Status xdg_open(const std::string& target) {
  auto program = xdg_open_path();
  if (!program) return fail("xdg-open not found");
  return platform::start_detached({*program, target});
}

// Asks the desktop's file manager (org.freedesktop.FileManager1) to show a folder or an item.
bool file_manager_call(const char* method, const fs::path& path) {
  // A relative path has no file URI, so it gives null here and the caller goes on to its fallback.
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (!uri) return false;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  bool ok = false;
  if (bus) {
    const gchar* uris[] = {uri, nullptr};
    // Blocks the caller for at most 2000 ms. With auto-start off, the bus does not launch a file
    // manager for this call; if none is running, the reply is null and the result false. The
    // reply's content is not read: its arrival alone counts as success.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        method, g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr,
        nullptr);
    if (reply) {
      ok = true;
      g_variant_unref(reply);
    }
    g_object_unref(bus);
  }
  g_free(uri);
  return ok;
}

class LinuxLauncher final : public Launcher {
 public:
  Status open_uri(const std::string& uri) override { return xdg_open(uri); }
  Status open_folder(const fs::path& folder) override {
    if (file_manager_call("ShowFolders", folder)) return {};
    return xdg_open(folder.string());
  }
  Status show_item(const fs::path& file, SelectArguments) override {
    if (file_manager_call("ShowItems", file)) return {};
    // Without a file manager service the item's folder opens; the item itself never runs.
    return xdg_open(file.parent_path().string());
  }
};

class GtkDialogs final : public Dialogs {
 public:
  explicit GtkDialogs(std::function<GtkWindow*()> parent) : parent_(std::move(parent)) {}

  std::optional<fs::path> pick_image_file() override {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, "图片");
    for (const std::string& pattern : image_file_patterns()) gtk_file_filter_add_pattern(filter, pattern.c_str());
    return run(GTK_FILE_CHOOSER_ACTION_OPEN, filter);
  }
  std::optional<fs::path> pick_directory() override {
    return run(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr);
  }
  std::optional<fs::path> pick_launcher_file() override {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, "BeamMP 启动器");
    // A glob is case-sensitive, so the brackets accept each letter in both cases: "a.exe" and
    // "a.EXE" both match.
    gtk_file_filter_add_pattern(filter, "*.[eE][xX][eE]");
    gtk_file_filter_add_pattern(filter, "BeamMP-Launcher");
    return run(GTK_FILE_CHOOSER_ACTION_OPEN, filter);
  }
  std::optional<fs::path> pick_save_file(const std::string& default_name, const std::string& filter_name,
                                         const std::vector<std::string>& extensions) override {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, filter_name.c_str());
    // Extensions come without their dot: "zip" becomes "*.zip".
    for (const std::string& ext : extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
    return run(GTK_FILE_CHOOSER_ACTION_SAVE, filter, default_name);
  }

 private:
  // Returns nullopt when the user cancels or closes the dialog, which callers can tell apart from
  // the empty path of a non-local choice. The filter arrives with a floating reference that the
  // chooser takes over, so it is not released here.
  std::optional<fs::path> run(GtkFileChooserAction action, GtkFileFilter* filter,
                              const std::string& default_name = {}) {
    // Asked anew for each dialog, so a window that has since gone away is not used as parent.
    GtkWindow* parent = parent_ ? parent_() : nullptr;
    const bool saving = action == GTK_FILE_CHOOSER_ACTION_SAVE;
    GtkWidget* dialog = gtk_file_chooser_dialog_new(nullptr, parent, action, "取消", GTK_RESPONSE_CANCEL,
                                                    saving ? "保存" : "选择", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    if (filter) gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
    if (saving) {
      gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), default_name.c_str());
      gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
    }
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), FALSE);
    std::optional<fs::path> chosen;
    // Runs a nested main loop until the user responds, so other events and posted work are still
    // handled before this returns.
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
      // A choice that is no local file gives an empty path.
      chosen = name ? fs::path(name) : fs::path();
      g_free(name);
    }
    // Only after the file name has been read, since the chooser holds the selection.
    gtk_widget_destroy(dialog);
    return chosen;
  }

  std::function<GtkWindow*()> parent_;
};

// These numbers are registered with the targets below and come back as `target` when a program
// asks for the data.
enum ClipboardTarget : guint { kUriList, kGnomeCopiedFiles };

// The offered file's URI, owned by the clipboard until another owner replaces it.
void answer_clipboard(GtkClipboard*, GtkSelectionData* selection, guint target, gpointer uri) {
  const std::string& file_uri = *static_cast<std::string*>(uri);
  // A uri-list ends each line with CR LF; the GNOME form names the operation first.
  const std::string text = target == kUriList ? file_uri + "\r\n" : "copy\n" + file_uri;
  gtk_selection_data_set(selection, gtk_selection_data_get_target(selection), 8,
                         reinterpret_cast<const guchar*>(text.data()), static_cast<gint>(text.size()));
}

void release_clipboard(GtkClipboard*, gpointer uri) { delete static_cast<std::string*>(uri); }

class GtkFileClipboard final : public FileClipboard {
 public:
  bool offer_file(const fs::path& file) override {
    gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
    if (!uri) return false;
    // On the heap because requests for it arrive after this method has returned; release_clipboard
    // deletes it.
    auto* owned = new std::string(uri);
    g_free(uri);
    static const GtkTargetEntry targets[] = {
        {const_cast<gchar*>("text/uri-list"), 0, kUriList},
        {const_cast<gchar*>("x-special/gnome-copied-files"), 0, kGnomeCopiedFiles},
    };
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!clipboard || !gtk_clipboard_set_with_data(clipboard, targets, G_N_ELEMENTS(targets), answer_clipboard,
                                                   release_clipboard, owned)) {
      // GTK does not call the release function for an offer it refused, so the string is freed
      // here.
      delete owned;
      return false;
    }
    // A clipboard manager may keep the offer after the client quits, as the system
    // clipboard keeps a copied file elsewhere.
    gtk_clipboard_set_can_store(clipboard, nullptr, 0);
    return true;
  }
};

}  // namespace

std::shared_ptr<FileClipboard> make_gtk_file_clipboard() { return std::make_shared<GtkFileClipboard>(); }

std::shared_ptr<Launcher> make_linux_launcher() { return std::make_shared<LinuxLauncher>(); }
std::shared_ptr<Dialogs> make_gtk_dialogs(std::function<GtkWindow*()> parent) {
  return std::make_shared<GtkDialogs>(std::move(parent));
}

}  // namespace qel::shell
