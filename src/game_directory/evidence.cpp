#include "game_directory/evidence.hpp"

#include <algorithm>
#include <system_error>

#include "core/text_lines.hpp"
#include "game_directory/paths.hpp"
#include "game_directory/steam_play.hpp"
#include "platform/capped_read.hpp"
#include "platform/utf8.hpp"
#include "platform/utf8_path.hpp"
#include "core/ascii.hpp"

namespace qel::game_directory {

namespace {

constexpr std::size_t kMaxLogLines = 1000;
constexpr std::size_t kMaxTargetsPerRecord = 32;
constexpr std::size_t kVersionListingLimit = 64;

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Printable runs of the record, first as single bytes, then as UTF-16LE units.
std::vector<std::string> path_like_texts(std::string_view bytes) {
  std::vector<std::string> kept;
  std::string run;
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if (b >= 32 && b <= 126) {
      run.push_back(ch);
    } else {
      push_path_like_text(kept, run);
      run.clear();
    }
  }
  push_path_like_text(kept, run);
  run.clear();
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    char32_t unit = static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    if (unit < 32 || (unit >= 127 && unit <= 159)) {
      push_path_like_text(kept, run);
      run.clear();
      continue;
    }
    if (unit >= 0xD800 && unit <= 0xDFFF) unit = 0xFFFD;
    append_utf8(run, unit);
  }
  push_path_like_text(kept, run);
  return kept;
}

}  // namespace

std::optional<std::string> ini_value(std::string_view text, std::string_view key) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  for (std::string_view raw : split_lines(text)) {
    while (starts_with(raw, kBom)) raw.remove_prefix(kBom.size());
    const std::string line = trim_unicode_space(raw);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (key.empty() || !starts_with(line, key)) continue;
    std::string_view rest = std::string_view(line).substr(key.size());
    while (!rest.empty() && unicode_space_length(rest, 0)) rest.remove_prefix(unicode_space_length(rest, 0));
    if (rest.empty() || rest[0] != '=') continue;
    std::string value = trim_unicode_space(rest.substr(1));
    const auto first = value.find_first_not_of('"');
    if (first == std::string::npos) continue;
    value = trim_unicode_space(std::string_view(value).substr(first, value.find_last_not_of('"') - first + 1));
    if (!value.empty()) return value;
  }
  return std::nullopt;
}

std::string ini_version(std::string_view text) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  constexpr std::string_view kKey = "version";
  for (std::string_view line : split_lines(text)) {
    while (starts_with(line, kBom)) line.remove_prefix(kBom.size());
    const std::string trimmed = trim_unicode_space(line);
    if (trimmed.compare(0, kKey.size(), kKey) != 0) continue;
    std::string rest = trim_unicode_space(std::string_view(trimmed).substr(kKey.size()));
    rest.erase(0, rest.find_first_not_of('='));
    rest = trim_unicode_space(rest);
    if (!rest.empty()) return rest;
  }
  return "";
}

std::optional<std::string> read_log_head_and_tail(const path& p) {
  std::error_code ec;
  auto file = platform::open_single_regular_file(p, ec);
  if (!file) return std::nullopt;
  auto bytes = platform::read_at(file->handle, 0, kLogPart, ec);
  if (!bytes) return std::nullopt;
  const std::uint64_t size = file->status.size;
  if (size > kLogPart) {
    const std::uint64_t tail_at = std::max<std::uint64_t>(size - kLogPart, kLogPart);
    auto tail = platform::read_at(file->handle, tail_at, kLogPart, ec);
    if (!tail) return std::nullopt;
    *bytes += *tail;
  }
  return lossy_utf8(*bytes);
}

bool log_names_user_folder(std::string_view log_text, const path& folder) {
  static constexpr std::string_view kPrefixes[] = {"user path:", "userpath:", "userpath =", "user folder:"};
  const auto lines = split_lines(log_text);
  const std::size_t n = std::min(lines.size(), kMaxLogLines);
  // The Windows game under Wine (Steam Play) writes Windows paths of its prefix.
  const std::optional<path> wine_prefix = wine_prefix_of(folder);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view line = lines[i];
    const std::string lower = ascii_lower_case(line);
    for (std::string_view prefix : kPrefixes) {
      const auto at = lower.find(prefix);
      if (at == std::string::npos) continue;
      const std::string after = trim_unicode_space(line.substr(at + prefix.size()));
      std::string value;
      if (!after.empty() && (after[0] == '"' || after[0] == '\'')) {
        const auto close = after.find(after[0], 1);
        value = after.substr(1, close == std::string::npos ? std::string::npos : close - 1);
      } else {
        const std::string after_lower = ascii_lower_case(after);
        const auto cut = std::min(after_lower.find(" (custom path"), after_lower.find(" (default path"));
        value = trim_unicode_space(std::string_view(after).substr(0, cut));
      }
      if (is_absolute_path_text(value) && paths_equal(std::filesystem::u8path(value), folder)) return true;
      if (wine_prefix) {
        if (auto inside = wine_path_in_prefix(value, *wine_prefix); inside && paths_equal(*inside, folder)) return true;
      }
    }
  }
  return false;
}

std::optional<path> find_layout_mods_folder(const path& folder, std::string_view version) {
  if (!is_directory_path(folder)) return std::nullopt;
  if (is_directory_path(folder / "current" / "mods")) return folder / "current" / "mods";
  if (is_directory_path(folder / "mods")) return folder / "mods";
  if (is_directory_path(folder / "settings")) return folder / "mods";
  if (is_regular_file_path(folder / "beamng.log")) return folder / "mods";
  if (is_directory_path(folder / "current")) return folder / "current" / "mods";
  if (!version.empty() && is_directory_path(folder / path(std::string(version)) / "mods"))
    return folder / path(std::string(version)) / "mods";
  std::optional<path> only;
  int found = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const path entry = it->path();
    if (!is_directory_path(entry) || !is_directory_path(entry / "mods")) continue;
    // The comparison form lower-cases by the full Unicode rules.
    if (normalize_path_text(utf8_text(entry.filename())).find("backup") != std::string::npos) continue;
    if (++found > 1) return std::nullopt;
    only = entry / "mods";
  }
  return found == 1 ? only : std::nullopt;
}

std::optional<path> walk_user_folders(const path& start, std::string_view version, int& budget, std::set<path>& visited,
                                      int depth) {
  if (depth >= kMaxWalkDepth || budget <= 0) return std::nullopt;
  --budget;
  const auto folder = canonical_path(start);
  if (!folder || !visited.insert(*folder).second) return std::nullopt;
  const auto record = platform::read_capped_file(*folder / "moved here.lnk", kMigrationRecordCap);
  if (!record) return std::nullopt;
  const std::vector<std::string> texts = path_like_texts(*record);
  std::vector<path> targets;
  for (std::size_t i = 0; i < texts.size() && i < kMaxTargetsPerRecord; ++i) {
    std::string text = texts[i];
    std::replace(text.begin(), text.end(), '\\', '/');
    const path target = is_absolute_path_text(text) ? std::filesystem::u8path(text) : *folder / text;
    if (std::find(targets.begin(), targets.end(), target) == targets.end()) targets.push_back(target);
  }
  for (const path& target : targets) {
    if (budget <= 0) return std::nullopt;
    if (auto mods = find_layout_mods_folder(target, version)) return mods;
    if (auto mods = walk_user_folders(target, version, budget, visited, depth + 1)) return mods;
  }
  return std::nullopt;
}

void push_path_like_text(std::vector<std::string>& texts, std::string_view text) {
  const auto trim = [](char c) { return c == '\0' || c == ' ' || c == '"' || c == '\''; };
  while (!text.empty() && trim(text.front())) text.remove_prefix(1);
  while (!text.empty() && trim(text.back())) text.remove_suffix(1);
  if (text.size() < 4) return;
  const auto c0 = static_cast<unsigned char>(text[0]);
  const bool drive =
      ((c0 >= 'a' && c0 <= 'z') || (c0 >= 'A' && c0 <= 'Z')) && text[1] == ':' && (text[2] == '\\' || text[2] == '/');
  if (drive || starts_with(text, "..\\") || starts_with(text, ".\\") || text[0] == '/') texts.emplace_back(text);
}

std::vector<path> list_version_folders(const path& folder) {
  std::vector<path> out;
  std::error_code ec;
  std::size_t seen = 0;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end && seen < kVersionListingLimit;
       it.increment(ec)) {
    ++seen;
    const std::string name = utf8_text(it->path().filename());
    if (!is_valid_utf8(name) || name.size() < 2 || !starts_with(name, "0.")) continue;
    if (name.find_first_not_of("0123456789.") != std::string::npos) continue;
    out.push_back(it->path());
  }
  return out;
}

}  // namespace qel::game_directory
