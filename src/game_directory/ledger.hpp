#pragma once
// The directory-verification record game-directory-probe-v1.json in the data folder: the
// 24-hour attempt window, the one active probe and the last proven folder. Read strictly and
// within safety bounds; written compactly in a fixed key order.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace qel::game_directory {

inline constexpr const char* kLedgerFileName = "game-directory-probe-v1.json";
inline constexpr std::size_t kLedgerMaxBytes = 16384;
inline constexpr std::uint64_t kProbeLifetimeS = 1200;
inline constexpr std::size_t kMaxAttempts = 3;

struct Probe {
  std::string token;
  std::string root;
  std::string hash;
  std::optional<std::string> file_id;
  std::uint64_t created = 0;
  std::uint64_t deadline = 0;
  std::uint32_t owner_pid = 0;
  std::uint64_t owner_started = 0;
  std::string owner_uid;
  std::string fingerprint;
  bool operator==(const Probe&) const = default;
};

struct Verified {
  std::string root;
  std::string fingerprint;
  bool operator==(const Verified&) const = default;
};

struct Ledger {
  std::uint32_t schema = 1;
  std::uint64_t since = 0;
  std::vector<std::string> attempted;
  std::optional<Probe> probe;
  std::optional<Verified> verified;
  bool operator==(const Ledger&) const = default;
};

// Current Unix time in whole seconds; 0 before 1970.
std::uint64_t unix_time_s();

// Exactly 32 hexadecimal digits, either case.
bool is_probe_token(std::string_view text);

Ledger fresh_ledger(std::uint64_t now);

// The two lines of the probe script; its SHA-256 is the probe's `hash`.
std::string probe_script_text(std::uint64_t deadline, std::string_view token);

// A fresh record (nothing written) when there is no file; otherwise the parsed record or
// the sentence for an unreadable, damaged or out-of-bounds one. Never writes.
Result<Ledger> read_probe_ledger(const std::filesystem::path& data_dir);

// The compact text of the record; "无法保存目录验证记录" when a text is not valid UTF-8.
Result<std::string> serialize_probe_ledger(const Ledger& ledger);
// Saves the whole record privately and atomically.
Status write_probe_ledger(const std::filesystem::path& data_dir, const Ledger& ledger);

}  // namespace qel::game_directory
