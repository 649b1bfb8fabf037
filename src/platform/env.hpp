#pragma once
// Process environment and identity of this machine, user and process.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace qel::platform {

// Looks up one environment variable; unset gives nothing. Tests pass their own lookup.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The real process environment, read at the moment of each call; HOME falls back to the
// password database.
std::optional<std::string> env_var(std::string_view name);
EnvLookup process_env();
// Sets (or replaces) a variable of this process, which the programs it starts inherit.
std::error_code set_env(std::string_view name, std::string_view value);

// The host name (stands in for COMPUTERNAME); nothing when the system cannot tell.
std::optional<std::string> host_name();
// The variable that names the user's profile folder: HOME here (USERPROFILE on Windows).
std::string_view profile_variable();
// The home folder (stands in for USERPROFILE): HOME when absolute.
std::optional<std::filesystem::path> home_dir(const EnvLookup& env = process_env());

// How this system names a program's file after its base name: nothing here (".exe" on
// Windows). Sentences that ask the user to pick a program name the file as it is on disk.
std::string_view executable_suffix();

// Whether the file system treats names that differ only in letter case as one file: not here
// (Mods and mods are two folders), yes on Windows.
bool file_names_ignore_case();

unsigned current_pid();
// Full path of the running executable (/proc/self/exe).
std::optional<std::filesystem::path> own_executable_path();

}  // namespace qel::platform
