#include "game_directory/paths.hpp"

#include <system_error>

#include "core/file_helpers.hpp"
#include "platform/env.hpp"
#include "platform/file_info.hpp"
#include "platform/utf8.hpp"
#include "platform/utf8_path.hpp"
#include "core/ascii.hpp"

namespace qel::game_directory {

std::string normalize_path_text(std::string_view text) {
  std::string out = normalize_final_path(text);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

std::string path_identity_text(std::string_view text) {
  if (platform::file_names_ignore_case()) return normalize_path_text(text);
  // "\\" is an ordinary name character here, and a canonical path carries no "\\?\\" prefix.
  std::string out = lossy_utf8(text);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

bool is_mods_folder_name(std::string_view name) {
  if (!platform::file_names_ignore_case()) return name == "mods";
  return ascii_iequals(name, "mods");
}

bool is_absolute_path_text(std::string_view text, bool windows) {
  if (!windows) return !text.empty() && text.front() == '/';
  const auto separator = [](char c) { return c == '\\' || c == '/'; };
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (text.size() >= 3 && letter(text[0]) && text[1] == ':' && separator(text[2])) return true;
  return text.size() >= 2 && separator(text[0]) && separator(text[1]);
}

std::optional<path> canonical_path(const path& p) { return platform::resolved_path(p); }

bool paths_equal(const path& a, const path& b) {
  auto ca = canonical_path(a);
  if (!ca) return false;
  auto cb = canonical_path(b);
  if (!cb) return false;
  // Windows keeps the letter case a path was written in; the folder is the same.
  if (platform::file_names_ignore_case())
    return normalize_path_text(utf8_text(*ca)) == normalize_path_text(utf8_text(*cb));
  return ca->native() == cb->native();
}

bool is_directory_path(const path& p) {
  std::error_code ec;
  return std::filesystem::is_directory(p, ec);
}

bool is_regular_file_path(const path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

}  // namespace qel::game_directory
