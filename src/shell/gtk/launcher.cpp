#include "shell/gtk/launcher.hpp"

#include <gio/gio.h>

#include <optional>
#include <string>

#include "platform/child_process.hpp"

namespace qel::shell {

namespace fs = std::filesystem;

namespace {

// xdg-open by its full path; a PATH search only when it is in none of the usual places.
std::optional<std::string> xdg_open_path() {
  for (const char* p : {"/usr/bin/xdg-open", "/usr/local/bin/xdg-open", "/bin/xdg-open"}) {
    if (g_file_test(p, G_FILE_TEST_IS_EXECUTABLE)) return std::string(p);
  }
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
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (!uri) return false;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  bool ok = false;
  if (bus) {
    const gchar* uris[] = {uri, nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", method,
        g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr);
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

}  // namespace

std::shared_ptr<Launcher> make_linux_launcher() { return std::make_shared<LinuxLauncher>(); }

}  // namespace qel::shell
