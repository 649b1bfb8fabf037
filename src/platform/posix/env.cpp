/*
 * Answers questions about this process's surroundings: variables, home folder, host name, own id
 * and own program file. process_env wraps env_var in a lookup that falls back to the password
 * database for HOME. home_dir takes such a lookup and has no fallback itself, so a different
 * lookup must supply an absolute home. A query that fails gives an empty optional.
 */
#include "platform/env.hpp"

#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <vector>

#include "platform/os_error.hpp"

namespace qel::platform {

std::optional<std::string> env_var(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

namespace {

std::optional<std::string> passwd_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may answer -1 when it has no limit to give; 16384 bytes are used then.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 when the user has no entry; a null found is what shows that.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/') {
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

}  // namespace

std::error_code set_env(std::string_view name, std::string_view value) {
  if (::setenv(std::string(name).c_str(), std::string(value).c_str(), 1) != 0) return last_os_error();
  return {};
}

EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    auto v = env_var(name);
    // Without $HOME the password database still knows the user's home.
    if (name == "HOME" && (!v || v->empty() || (*v)[0] != '/')) return passwd_home();
    return v;
  };
}

std::optional<std::string> host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  // One zeroed byte is held back, so a cut-off name still ends in a null.
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  std::string name(buf);
  if (name.empty()) return std::nullopt;
  return name;
}

std::string_view profile_variable() { return "HOME"; }

std::optional<std::filesystem::path> home_dir(const EnvLookup& env) {
  if (auto h = env(profile_variable()); h && !h->empty() && (*h)[0] == '/') return std::filesystem::path(*h);
  return std::nullopt;
}

unsigned current_pid() { return static_cast<unsigned>(::getpid()); }

std::optional<std::filesystem::path> own_executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

std::string_view executable_suffix() { return {}; }

bool file_names_ignore_case() { return false; }

}  // namespace qel::platform
