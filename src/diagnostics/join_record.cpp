#include "diagnostics/join_record.hpp"

#include <array>

#include "core/file_helpers.hpp"
#include "core/private_file.hpp"
#include "diagnostics/log_sources.hpp"

namespace qel {

namespace {

// Matched anywhere in a line after A-Z are lower-cased.
constexpr std::array<std::string_view, 16> kExcludedMarkers = {
    "chat",         "password",    "passwd", "secret",  "token",   "authorization",
    "cookie",       "authkey",     "auth_key", "public_key", "private_key", "apikey",
    "api_key",      "authendpoint", "login packet", "key received"};

bool mentions_excluded(std::string_view line) {
  std::string lower(line);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (auto marker : kExcludedMarkers)
    if (lower.find(marker) != std::string::npos) return true;
  return false;
}

template <class Redact>
std::string sanitize_with(std::string_view text, Redact redact) {
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    start = lf == std::string_view::npos ? text.size() : lf + 1;
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (mentions_excluded(line)) {
      out += kExcludedLineText;
      out += '\n';
    } else if (line.empty()) {
      out += '\n';
    } else {
      out += redact(line);  // ends with its own LF
    }
  }
  return out;
}

}  // namespace

Result<std::string> account_storage_key(const AccountState& account) {
  auto current = account.current_account();
  if (!current) return current.take_error();
  return sha256_hex(current->uid);
}

std::optional<nlohmann::json> load_join_diagnostic(const std::filesystem::path& data_dir,
                                                   const AccountState& account) {
  auto key = account_storage_key(account);
  if (!key) return std::nullopt;
  auto record = read_small_file_safely(data_dir, kJoinDiagnosticFileName);
  if (!record || !record->is_object()) return std::nullopt;
  auto schema = record->find("schema");
  auto owner = record->find("owner");
  if (schema == record->end() || !schema->is_number_integer() || *schema != 1) return std::nullopt;
  if (owner == record->end() || !owner->is_string() || *owner != *key) return std::nullopt;
  return record;
}

Status save_join_diagnostic(const std::filesystem::path& data_dir, const nlohmann::json& record) {
  const std::string bytes = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (bytes.size() > kJoinDiagnosticMaxBytes) return fail(std::string(kJoinRecordTooLargeText));
  return write_private_file(data_dir / std::string(kJoinDiagnosticFileName), bytes, data_dir);
}

std::string sanitize_join_log_text(std::string_view text) {
  return sanitize_with(text, [](std::string_view line) { return redact_secrets(line); });
}

std::string sanitize_join_log_text(std::string_view text, const RedactMachine& machine) {
  return sanitize_with(text, [&](std::string_view line) { return redact_secrets(line, machine); });
}

}  // namespace qel
