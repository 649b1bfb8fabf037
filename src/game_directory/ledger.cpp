#include "game_directory/ledger.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "core/ascii.hpp"
#include "core/file_helpers.hpp"
#include "core/private_file.hpp"
#include "game_directory/json_input.hpp"
#include "game_directory/paths.hpp"
#include "platform/capped_read.hpp"
#include "platform/utf8.hpp"

namespace qel::game_directory {

namespace {

using json = nlohmann::json;

const char* const kNotSmallFile = "目录验证记录不是可读取的普通小文件；未自动清理任何游戏文件";
const char* const kDamaged = "目录验证记录损坏；未自动清理任何游戏文件";
const char* const kOutOfBounds = "目录验证记录不符合安全边界；未自动删除文件";

// Typed fields of the record; any mismatch marks the record damaged.
struct Fields {
  const json& object;
  bool ok = true;

  const json* field(const char* key, bool required) {
    auto it = object.find(key);
    if (it == object.end()) {
      if (required) ok = false;
      return nullptr;
    }
    return &*it;
  }
  std::uint64_t number(const char* key, std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) {
    const json* v = field(key, true);
    // Only unsigned integers written without point or exponent arrive as number_unsigned.
    if (!v || !v->is_number_unsigned() || v->get<std::uint64_t>() > max) {
      ok = false;
      return 0;
    }
    return v->get<std::uint64_t>();
  }
  std::string text(const char* key) {
    const json* v = field(key, true);
    if (!v || !v->is_string()) {
      ok = false;
      return "";
    }
    return v->get<std::string>();
  }
  // Missing or null: nothing; an object: it; anything else is damage.
  const json* optional_object(const char* key) {
    const json* v = field(key, false);
    if (!v || v->is_null()) return nullptr;
    if (!v->is_object()) ok = false;
    return v->is_object() ? v : nullptr;
  }
};

std::optional<Ledger> parse_ledger(std::string_view bytes) {
  const auto value = parse_json_strict(bytes);
  if (!value || !value->is_object()) return std::nullopt;
  Fields top{*value};
  Ledger ledger;
  ledger.schema = static_cast<std::uint32_t>(top.number("schema", std::numeric_limits<std::uint32_t>::max()));
  ledger.since = top.number("since");
  const json* attempted = top.field("attempted", true);
  if (attempted && attempted->is_array()) {
    for (const auto& entry : *attempted) {
      if (!entry.is_string()) return std::nullopt;
      ledger.attempted.push_back(entry.get<std::string>());
    }
  } else {
    return std::nullopt;
  }
  if (const json* p = top.optional_object("probe")) {
    Fields f{*p};
    Probe probe;
    probe.token = f.text("token");
    probe.root = f.text("root");
    probe.hash = f.text("hash");
    if (const json* id = f.field("file_id", false); id && !id->is_null()) {
      if (!id->is_string()) return std::nullopt;
      probe.file_id = id->get<std::string>();
    }
    probe.created = f.number("created");
    probe.deadline = f.number("deadline");
    probe.owner_pid = static_cast<std::uint32_t>(f.number("owner_pid", std::numeric_limits<std::uint32_t>::max()));
    probe.owner_started = f.number("owner_started");
    probe.owner_uid = f.text("owner_uid");
    probe.fingerprint = f.text("fingerprint");
    if (!f.ok) return std::nullopt;
    ledger.probe = std::move(probe);
  }
  if (const json* v = top.optional_object("verified")) {
    Fields f{*v};
    Verified verified{f.text("root"), f.text("fingerprint")};
    if (!f.ok) return std::nullopt;
    ledger.verified = std::move(verified);
  }
  if (!top.ok) return std::nullopt;
  return ledger;
}

bool within_bounds(const Ledger& ledger) {
  if (ledger.schema != 1 || ledger.attempted.size() > kMaxAttempts) return false;
  if (!ledger.probe) return true;
  const Probe& p = *ledger.probe;
  const bool digits_only = !p.owner_uid.empty() && p.owner_uid.find_first_not_of("0123456789") == std::string::npos;
  return is_probe_token(p.token) && is_absolute_path_text(p.root) && digits_only &&
         p.hash == sha256_hex(probe_script_text(p.deadline, p.token)) && p.created <= p.deadline &&
         p.deadline - p.created <= kProbeLifetimeS;
}

std::string quoted(const std::string& text) { return json(text).dump(); }

}  // namespace

std::uint64_t unix_time_s() { return unix_time_ms() / 1000; }

bool is_probe_token(std::string_view text) { return is_hex_text(text, 32); }

Ledger fresh_ledger(std::uint64_t now) {
  Ledger ledger;
  ledger.since = now;
  return ledger;
}

std::string probe_script_text(std::uint64_t deadline, std::string_view token) {
  return "-- QEL temporary directory probe v1; no commands, file access, or network.\n"
         "if type(log) == 'function' and type(os) == 'table' and type(os.time) == 'function' and os.time() <= " +
         std::to_string(deadline) + " then log('I', 'qelDirectoryProbe', 'QEL_DIR_PROBE_V1:" + std::string(token) +
         "') end\n";
}

Result<Ledger> read_probe_ledger(const std::filesystem::path& data_dir) {
  const auto file_path = data_dir / kLedgerFileName;
  std::error_code ec;
  platform::status_of_path(file_path, ec);
  if (ec) return fresh_ledger(unix_time_s());  // no file (a link to nothing included)
  auto bytes = platform::read_capped_file(file_path, kLedgerMaxBytes);
  if (!bytes) return fail(kNotSmallFile);
  auto ledger = parse_ledger(*bytes);
  if (!ledger) return fail(kDamaged);
  if (!within_bounds(*ledger)) return fail(kOutOfBounds);
  return *ledger;
}

Result<std::string> serialize_probe_ledger(const Ledger& ledger) {
  std::vector<const std::string*> texts;
  for (const auto& a : ledger.attempted) texts.push_back(&a);
  if (ledger.probe) {
    for (const auto* t : {&ledger.probe->token, &ledger.probe->root, &ledger.probe->hash, &ledger.probe->owner_uid,
                          &ledger.probe->fingerprint})
      texts.push_back(t);
    if (ledger.probe->file_id) texts.push_back(&*ledger.probe->file_id);
  }
  if (ledger.verified) {
    texts.push_back(&ledger.verified->root);
    texts.push_back(&ledger.verified->fingerprint);
  }
  for (const auto* t : texts) {
    if (!is_valid_utf8(*t)) return fail("无法保存目录验证记录");
  }
  std::string out = "{\"schema\":" + std::to_string(ledger.schema) + ",\"since\":" + std::to_string(ledger.since) +
                    ",\"attempted\":[";
  for (std::size_t i = 0; i < ledger.attempted.size(); ++i) out += (i ? "," : "") + quoted(ledger.attempted[i]);
  out += "],\"probe\":";
  if (const auto& p = ledger.probe) {
    out += "{\"token\":" + quoted(p->token) + ",\"root\":" + quoted(p->root) + ",\"hash\":" + quoted(p->hash) +
           ",\"file_id\":" + (p->file_id ? quoted(*p->file_id) : "null") +
           ",\"created\":" + std::to_string(p->created) + ",\"deadline\":" + std::to_string(p->deadline) +
           ",\"owner_pid\":" + std::to_string(p->owner_pid) + ",\"owner_started\":" + std::to_string(p->owner_started) +
           ",\"owner_uid\":" + quoted(p->owner_uid) + ",\"fingerprint\":" + quoted(p->fingerprint) + "}";
  } else {
    out += "null";
  }
  out += ",\"verified\":";
  if (const auto& v = ledger.verified) {
    out += "{\"root\":" + quoted(v->root) + ",\"fingerprint\":" + quoted(v->fingerprint) + "}";
  } else {
    out += "null";
  }
  return out + "}";
}

Status write_probe_ledger(const std::filesystem::path& data_dir, const Ledger& ledger) {
  auto bytes = serialize_probe_ledger(ledger);
  if (!bytes) return bytes.take_error();
  return write_private_file(data_dir / kLedgerFileName, *bytes, data_dir);
}

}  // namespace qel::game_directory
