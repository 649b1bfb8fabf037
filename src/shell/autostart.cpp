/*
 * Keeps one desktop entry file in step with a setting. sync_autostart drives the rest: it clears
 * what earlier saves left behind, then has the entry checked and rewritten, or removed.
 * autostart_entry_text serves both the writing and the comparison, so changing its output makes
 * existing entries count as unregistered, and the next sync that wants autostart rewrites them.
 */
#include "shell/autostart.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include "core/private_file.hpp"
#include "platform/known_folders.hpp"
#include "platform/utf8_path.hpp"
#include "qel/build_config.hpp"

namespace qel::shell {

namespace fs = std::filesystem;

std::optional<fs::path> autostart_entry_path(const platform::EnvLookup& env) {
  auto base = platform::roaming_app_data_dir(env);
  if (!base) return std::nullopt;
  return *base / "autostart" / kAutostartFileName;
}

namespace {
// Desktop entry quoting: the argument in double quotes with ", `, $ and \ escaped, then
// the string-value escape of backslashes, and % doubled (field codes).
std::string exec_quoted(const std::string& arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  // The second pass runs over the quoted text, so it also doubles the backslashes the first pass
  // added: $ becomes \$ and then \\$, and a single backslash ends up as four.
  for (char c : quoted) {
    if (c == '\\') out += "\\\\";
    else if (c == '%') out += "%%";
    else out += c;
  }
  return out;
}
}  // namespace

std::string autostart_entry_text(const fs::path& executable) {
  std::string text = "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += std::string("Name=") + build::kProductName + "\n";
  text += "Exec=" + exec_quoted(utf8_text(executable)) + "\n";
  text += "Terminal=false\n";
  text += "X-GNOME-Autostart-enabled=true\n";
  return text;
}

Result<bool> autostart_registered(const fs::path& entry, const fs::path& executable) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link counts as an existing entry;
  // reading it then fails instead of reporting false.
  if (!fs::exists(fs::symlink_status(entry, ec))) {
    if (ec && ec != std::errc::no_such_file_or_directory) return fail(ec.message());
    return false;
  }
  std::ifstream in(entry, std::ios::binary);
  if (!in) return fail("cannot read " + utf8_text(entry));
  std::ostringstream text;
  text << in.rdbuf();
  // The comparison is byte for byte: an entry edited by hand counts as unregistered even if it
  // starts the same executable.
  return text.str() == autostart_entry_text(executable);
}

Status enable_autostart(const fs::path& entry, const fs::path& executable) {
  std::error_code ec;
  fs::create_directories(entry.parent_path(), ec);
  if (ec) return fail(ec.message());
  return write_private_file(entry, autostart_entry_text(executable));
}

Status disable_autostart(const fs::path& entry) {
  std::error_code ec;
  // Removing an entry that is not there sets no error, so disabling twice succeeds.
  fs::remove(entry, ec);
  if (ec) return fail(ec.message());
  return {};
}

void sync_autostart(bool wanted, const fs::path& entry, const fs::path& executable) {
  remove_save_leftovers(entry.parent_path());
  if (wanted) {
    auto registered = autostart_registered(entry, executable);
    // An entry that cannot be read is treated like one with the wrong text, and writing it anew is
    // tried.
    if (!registered || !*registered) (void)enable_autostart(entry, executable);
    return;
  }
  // Our entry name starting anything (an older install's path included) is removed.
  std::error_code ec;
  if (fs::exists(fs::symlink_status(entry, ec))) (void)disable_autostart(entry);
}

}  // namespace qel::shell
