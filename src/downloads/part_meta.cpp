#include "downloads/part_meta.hpp"

#include <chrono>
#include <fstream>
#include <sstream>

#include "downloads/support.hpp"
#include "platform/file_info.hpp"

namespace qel {
namespace fs = std::filesystem;

namespace {

std::optional<nlohmann::json> read_record(const std::string& part_path) {
  const fs::path meta = part_meta_path(part_path);
  std::error_code ec;
  const auto size = fs::file_size(meta, ec);
  if (ec || size > kPartMetaMaxBytes) return std::nullopt;
  std::ifstream in(meta, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || text.size() > kPartMetaMaxBytes) return std::nullopt;
  auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

}  // namespace

std::string part_meta_path(const std::string& part_path) { return part_path + ".meta"; }

void write_part_meta(const std::string& part_path, const std::string& sha256, std::uint64_t size) {
  // Fixed field order: sha256, then size.
  const std::string text =
      "{\"sha256\":" + nlohmann::json(sha256).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
      ",\"size\":" + std::to_string(size) + "}";
  std::ofstream out(part_meta_path(part_path), std::ios::binary | std::ios::trunc);
  if (!out) return;
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::optional<std::uint64_t> read_part_meta_size(const std::string& part_path) {
  auto rec = read_record(part_path);
  if (!rec) return std::nullopt;
  auto it = rec->find("size");
  if (it == rec->end()) return std::nullopt;
  // Only a non-negative integer counts; -1, 1.5 and "1000" do not.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  return std::nullopt;
}

std::optional<std::string> read_part_expected_sha256(const std::string& part_path) {
  auto rec = read_record(part_path);
  if (!rec) return std::nullopt;
  auto it = rec->find("sha256");
  if (it == rec->end() || !it->is_string()) return std::nullopt;
  std::string value = it->get<std::string>();
  if (value.empty() || is_hex_digest(value)) return value;
  return std::nullopt;
}

bool part_meta_matches(const std::string& part_path, std::uint64_t part_length,
                       const std::string& expected) {
  auto stored = read_part_expected_sha256(part_path);
  if (!stored) return false;
  if (expected.empty() ? !stored->empty() : !digest_text_equal(*stored, expected)) return false;
  auto size = read_part_meta_size(part_path);
  if (!size) return false;
  return *size == 0 || part_length <= *size;
}

nlohmann::json describe_file_state(const fs::path& path) {
  std::error_code ec;
  const platform::FileStatus st = platform::status_of_path(path, ec);
  nlohmann::json out = nlohmann::json::object();
  if (ec) {
    out["error"] = os_error_text(ec);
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
