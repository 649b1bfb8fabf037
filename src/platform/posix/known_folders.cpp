/*
 * Finds the user's folders from environment variables, read through a lookup the caller supplies,
 * with defaults beneath the home folder. Downloads, desktop and documents come from user-dirs.dirs
 * in the configuration folder when it has a usable entry. The paths are only composed, not checked
 * for existence.
 */
#include "platform/known_folders.hpp"

#include <fstream>
#include <string>

namespace qel::platform {

namespace {

// A relative value is treated like an unset one, so the caller's default applies.
std::optional<path> absolute_env(const EnvLookup& env, const char* name) {
  auto v = env(name);
  if (v && !v->empty() && (*v)[0] == '/') return path(*v);
  return std::nullopt;
}

// One entry of user-dirs.dirs: XDG_DOWNLOAD_DIR="$HOME/Downloads". Only "$HOME/..." and
// absolute values are valid there.
std::optional<path> user_dir(const EnvLookup& env, const char* key, const char* fallback) {
  auto home = home_dir(env);
  if (!home) return std::nullopt;
  if (auto config = roaming_app_data_dir(env)) {
    std::ifstream in(*config / "user-dirs.dirs");
    std::string line;
    const std::string prefix = std::string(key) + "=";
    while (std::getline(in, line)) {
      // The match must start the line, which passes over comments; the "=" in the prefix keeps
      // longer keys from matching.
      if (line.rfind(prefix, 0) != 0) continue;
      std::string value = line.substr(prefix.size());
      if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
      value = value.substr(1, value.size() - 2);
      std::string unescaped;
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        unescaped += value[i];
      }
      if (unescaped.rfind("$HOME", 0) == 0) {
        // For "$HOME/Downloads" this leaves "/Downloads". The slash is cut off below, because
        // joining an absolute path would discard the home part.
        std::string rest = unescaped.substr(5);
        if (rest.empty()) return *home;
        // Something like "$HOMEX" does not refer to the home folder; later lines may still match.
        if (rest[0] != '/') continue;
        return *home / rest.substr(1);
      }
      if (!unescaped.empty() && unescaped[0] == '/') return path(unescaped);
    }
  }
  return *home / fallback;
}

}  // namespace

std::optional<path> roaming_app_data_dir(const EnvLookup& env) {
  if (auto v = absolute_env(env, "XDG_CONFIG_HOME")) return v;
  if (auto home = home_dir(env)) return *home / ".config";
  return std::nullopt;
}

std::optional<path> local_app_data_dir(const EnvLookup& env) {
  if (auto v = absolute_env(env, "XDG_DATA_HOME")) return v;
  if (auto home = home_dir(env)) return *home / ".local" / "share";
  return std::nullopt;
}

std::optional<path> profile_dir(const EnvLookup& env) { return home_dir(env); }

std::optional<path> downloads_dir(const EnvLookup& env) { return user_dir(env, "XDG_DOWNLOAD_DIR", "Downloads"); }
std::optional<path> desktop_dir(const EnvLookup& env) { return user_dir(env, "XDG_DESKTOP_DIR", "Desktop"); }
std::optional<path> documents_dir(const EnvLookup& env) { return user_dir(env, "XDG_DOCUMENTS_DIR", "Documents"); }

path temp_dir(const EnvLookup& env) {
  if (auto v = absolute_env(env, "TMPDIR")) return *v;
  return path("/tmp");
}

std::optional<path> system_programs_dir() { return path("/usr/bin"); }

}  // namespace qel::platform
