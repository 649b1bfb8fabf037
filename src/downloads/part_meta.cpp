#include "downloads/part_meta.hpp"

#include <chrono>

#include "core/private_file.hpp"
#include "downloads/file_digest.hpp"
#include "platform/os_error.hpp"
#include "platform/capped_read.hpp"
#include "platform/utf8_path.hpp"
#include "platform/file_info.hpp"
#include "platform/fs_private.hpp"
#include "platform/json_read.hpp"

namespace qel {
namespace fs = std::filesystem;

namespace {

std::string meta_name(const std::string& part_name) { return part_name + ".meta"; }

// The folder and the part's name for a part given by its path.
std::optional<std::pair<platform::FolderHandle, std::string>> split_part_path(const std::string& part_path) {
  const fs::path p = fs::u8path(part_path);
  std::error_code ec;
  platform::FolderHandle folder = platform::FolderHandle::open(p.has_parent_path() ? p.parent_path() : ".", ec);
  if (ec) return std::nullopt;
  return std::make_pair(std::move(folder), utf8_text(p.filename()));
}

std::optional<nlohmann::json> read_record(const platform::FolderHandle& folder, const std::string& part_name) {
  std::error_code ec;
  const platform::FileHandle file = folder.open_file(meta_name(part_name), platform::FileAccess::Read, ec);
  if (ec) return std::nullopt;
  const auto text = platform::read_at(file, 0, kPartMetaMaxBytes + 1, ec);
  if (!text || text->size() > kPartMetaMaxBytes) return std::nullopt;
  auto value = read_json(*text);
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(value).value();
}

}  // namespace

std::string part_meta_path(const std::string& part_path) { return part_path + ".meta"; }

void write_part_meta(const platform::FolderHandle& folder, const std::string& part_name, const std::string& sha256,
                     std::uint64_t size) {
  // Fixed field order: sha256, then size.
  const std::string text =
      "{\"sha256\":" + nlohmann::json(sha256).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
      ",\"size\":" + std::to_string(size) + "}";
  // Replaced in one step: a kill mid-write must not leave an empty record, which would make
  // the next resume throw the partial download away.
  (void)write_private_file_in(folder, meta_name(part_name), text, 0644);
}

void write_part_meta(const std::string& part_path, const std::string& sha256, std::uint64_t size) {
  if (auto at = split_part_path(part_path)) write_part_meta(at->first, at->second, sha256, size);
}

std::optional<std::uint64_t> read_part_meta_size(const platform::FolderHandle& folder, const std::string& part_name) {
  auto rec = read_record(folder, part_name);
  if (!rec) return std::nullopt;
  auto it = rec->find("size");
  if (it == rec->end()) return std::nullopt;
  // Only a non-negative integer counts; -1, 1.5 and "1000" do not.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  return std::nullopt;
}

std::optional<std::uint64_t> read_part_meta_size(const std::string& part_path) {
  auto at = split_part_path(part_path);
  return at ? read_part_meta_size(at->first, at->second) : std::nullopt;
}

std::optional<std::string> read_part_expected_sha256(const platform::FolderHandle& folder,
                                                     const std::string& part_name) {
  auto rec = read_record(folder, part_name);
  if (!rec) return std::nullopt;
  auto it = rec->find("sha256");
  if (it == rec->end() || !it->is_string()) return std::nullopt;
  std::string value = it->get<std::string>();
  if (value.empty() || is_hex_digest(value)) return value;
  return std::nullopt;
}

std::optional<std::string> read_part_expected_sha256(const std::string& part_path) {
  auto at = split_part_path(part_path);
  return at ? read_part_expected_sha256(at->first, at->second) : std::nullopt;
}

bool part_meta_matches(const platform::FolderHandle& folder, const std::string& part_name, std::uint64_t part_length,
                       const std::string& expected) {
  auto stored = read_part_expected_sha256(folder, part_name);
  if (!stored) return false;
  if (expected.empty() ? !stored->empty() : !digest_text_equal(*stored, expected)) return false;
  auto size = read_part_meta_size(folder, part_name);
  if (!size) return false;
  return *size == 0 || part_length <= *size;
}

bool part_meta_matches(const std::string& part_path, std::uint64_t part_length, const std::string& expected) {
  auto at = split_part_path(part_path);
  return at && part_meta_matches(at->first, at->second, part_length, expected);
}

nlohmann::json describe_file_state(const fs::path& path) {
  std::error_code ec;
  const platform::FileStatus st = platform::status_of_path(path, ec);
  nlohmann::json out = nlohmann::json::object();
  if (ec) {
    out["error"] = platform::os_error_text(ec);
    out["exists"] = false;
    if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
      out["os_error"] = ec.value();
    } else {
      out["os_error"] = nullptr;
    }
    return out;
  }
  out["bytes"] = st.size;
  out["exists"] = true;
  out["is_file"] = !st.is_directory;
  if (st.modified_ns < 0) {
    out["modified_unix"] = nullptr;
  } else {
    out["modified_unix"] = static_cast<std::uint64_t>(st.modified_ns / 1000000000);
  }
  // No owner write permission is this platform's read-only attribute.
  const auto perms = fs::status(path, ec).permissions();
  out["readonly"] = !ec && (perms & fs::perms::owner_write) == fs::perms::none;
  return out;
}

}  // namespace qel
