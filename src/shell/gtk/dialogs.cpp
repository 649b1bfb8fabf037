#include "shell/gtk/dialogs.hpp"

#include <optional>
#include <string>
#include <vector>

#include "shell/page_commands.hpp"

namespace qel::shell {

namespace fs = std::filesystem;

namespace {

// The choosers open now, outermost first: each runs a loop of its own inside the main loop.
std::vector<GtkWidget*> g_open_choosers;

bool within_open_chooser(GtkWindow* w) {
  for (; w; w = gtk_window_get_transient_for(w))
    for (GtkWidget* c : g_open_choosers)
      if (GTK_WIDGET(w) == c) return true;
  return false;
}

class GtkDialogs final : public Dialogs {
 public:
  explicit GtkDialogs(std::function<GtkWindow*()> parent) : parent_(std::move(parent)) {}

  std::optional<fs::path> pick_image_file() override {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, "图片");
    for (const std::string& pattern : image_file_patterns()) gtk_file_filter_add_pattern(filter, pattern.c_str());
    return run(GTK_FILE_CHOOSER_ACTION_OPEN, filter);
  }
  std::optional<fs::path> pick_directory() override { return run(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr); }
  std::optional<fs::path> pick_launcher_file() override {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, "BeamMP 启动器");
    gtk_file_filter_add_pattern(filter, "*.[eE][xX][eE]");
    gtk_file_filter_add_pattern(filter, "BeamMP-Launcher");
    return run(GTK_FILE_CHOOSER_ACTION_OPEN, filter);
  }
  std::optional<fs::path> pick_save_file(const std::string& default_name, const std::string& filter_name,
                                         const std::vector<std::string>& extensions) override {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, filter_name.c_str());
    for (const std::string& ext : extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
    return run(GTK_FILE_CHOOSER_ACTION_SAVE, filter, default_name);
  }

 private:
  std::optional<fs::path> run(GtkFileChooserAction action, GtkFileFilter* filter,
                              const std::string& default_name = {}) {
    GtkWindow* parent = parent_ ? parent_() : nullptr;
    // A tooltip the window's content left showing (the pages' are the view's own) would stay
    // over the chooser: it is put away while the chooser is open.
    GtkWidget* content = parent ? gtk_bin_get_child(GTK_BIN(parent)) : nullptr;
    const bool tooltips = content && gtk_widget_get_has_tooltip(content);
    if (tooltips) {
      gtk_widget_set_has_tooltip(content, FALSE);
      gtk_widget_trigger_tooltip_query(content);
    }
    const bool saving = action == GTK_FILE_CHOOSER_ACTION_SAVE;
    // The window's own title: without one the window manager shows the program's file name.
    GtkWidget* dialog =
        gtk_file_chooser_dialog_new(parent ? gtk_window_get_title(parent) : nullptr, parent, action, "取消",
                                    GTK_RESPONSE_CANCEL, saving ? "保存" : "选择", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    if (filter) gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
    if (saving) {
      gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), default_name.c_str());
      gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
    }
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), FALSE);
    std::optional<fs::path> chosen;
    g_open_choosers.push_back(dialog);
    const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
    g_open_choosers.pop_back();
    if (response == GTK_RESPONSE_ACCEPT) {
      gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
      // A choice that is no local file gives an empty path.
      chosen = name ? fs::path(name) : fs::path();
      g_free(name);
    }
    gtk_widget_destroy(dialog);
    if (tooltips) gtk_widget_set_has_tooltip(content, TRUE);
    return chosen;
  }

  std::function<GtkWindow*()> parent_;
};

}  // namespace

void quit_main_loop() {
  // Innermost first (a chooser's own question about replacing a file runs inside it); each
  // answer ends that dialog's loop, and the main loop then ends with them.
  GList* windows = gtk_window_list_toplevels();
  std::vector<GtkWidget*> open;
  for (GList* w = windows; w; w = w->next) {
    GtkWidget* widget = GTK_WIDGET(w->data);
    if (GTK_IS_DIALOG(widget) && gtk_widget_get_visible(widget) && within_open_chooser(GTK_WINDOW(widget)))
      open.push_back(widget);
  }
  g_list_free(windows);
  for (auto it = open.rbegin(); it != open.rend(); ++it)
    gtk_dialog_response(GTK_DIALOG(*it), GTK_RESPONSE_DELETE_EVENT);
  if (gtk_main_level() > 0) gtk_main_quit();
}

std::shared_ptr<Dialogs> make_gtk_dialogs(std::function<GtkWindow*()> parent) {
  return std::make_shared<GtkDialogs>(std::move(parent));
}

}  // namespace qel::shell
