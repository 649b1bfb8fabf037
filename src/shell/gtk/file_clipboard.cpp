#include "shell/gtk/file_clipboard.hpp"

#include <gtk/gtk.h>

#include <string>

namespace qel::shell {

namespace fs = std::filesystem;

namespace {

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
    auto* owned = new std::string(uri);
    g_free(uri);
    static const GtkTargetEntry targets[] = {
        {const_cast<gchar*>("text/uri-list"), 0, kUriList},
        {const_cast<gchar*>("x-special/gnome-copied-files"), 0, kGnomeCopiedFiles},
    };
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!clipboard || !gtk_clipboard_set_with_data(clipboard, targets, G_N_ELEMENTS(targets), answer_clipboard,
                                                   release_clipboard, owned)) {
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

}  // namespace qel::shell
