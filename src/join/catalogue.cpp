#include "join/catalogue.hpp"
#include "core/ascii.hpp"

#include <array>

namespace qel::join {

namespace {

using nlohmann::json;

// Positional entries hold the values in table order; trailing optional ones may be left off.
constexpr std::array<const char*, 7> kServerKeys = {"id",           "name",     "host", "port", "serverDownloads",
                                                    "requiredMods", "available"};
constexpr std::size_t kServerRequired = 6;
constexpr std::array<const char*, 5> kModKeys = {"name", "size", "sha256", "downloadUrl", "downloadAvailable"};
constexpr std::size_t kModRequired = 3;

// The entry's value for key number `i`, or nothing when it is absent (an object without the
// key, an array too short to hold it).
template <std::size_t N>
const json* field(const json& entry, const std::array<const char*, N>& keys, std::size_t i) {
  if (entry.is_object()) {
    auto it = entry.find(keys[i]);
    return it == entry.end() ? nullptr : &*it;
  }
  return i < entry.size() ? &entry[i] : nullptr;
}

template <std::size_t N>
bool readable_shape(const json& entry, std::size_t required) {
  if (entry.is_object()) return true;
  return entry.is_array() && entry.size() >= required && entry.size() <= N;
}

// Optional keys: absent and null are the same; anything else must have the right type.
bool read_optional_flag(const json* v, std::optional<bool>& out) {
  out.reset();
  if (!v || v->is_null()) return true;
  if (!v->is_boolean()) return false;
  out = v->get<bool>();
  return true;
}

// A JSON integer at or above zero; a number written with a fraction or exponent (30814.0)
// is a float and fails.
bool is_whole(const json& v) { return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0); }

std::optional<ModFile> parse_mod(const json& entry) {
  if (!readable_shape<kModKeys.size()>(entry, kModRequired)) return std::nullopt;
  const json* name = field(entry, kModKeys, 0);
  const json* size = field(entry, kModKeys, 1);
  const json* sha = field(entry, kModKeys, 2);
  const json* url = field(entry, kModKeys, 3);
  if (!name || !name->is_string() || !size || !is_whole(*size) || !sha || !sha->is_string()) return std::nullopt;
  ModFile mod;
  mod.name = name->get<std::string>();
  mod.size = size->get<std::uint64_t>();
  mod.sha256 = sha->get<std::string>();
  if (url && !url->is_null()) {
    if (!url->is_string()) return std::nullopt;
    mod.download_url = url->get<std::string>();
  }
  if (!read_optional_flag(field(entry, kModKeys, 4), mod.download_available)) return std::nullopt;
  return mod;
}

std::optional<Server> parse_server(const json& entry) {
  if (!readable_shape<kServerKeys.size()>(entry, kServerRequired)) return std::nullopt;
  const json* id = field(entry, kServerKeys, 0);
  const json* name = field(entry, kServerKeys, 1);
  const json* host = field(entry, kServerKeys, 2);
  const json* port = field(entry, kServerKeys, 3);
  const json* downloads = field(entry, kServerKeys, 4);
  const json* mods = field(entry, kServerKeys, 5);
  if (!id || !id->is_string() || !name || !name->is_string() || !host || !host->is_string() || !port ||
      !is_whole(*port) || port->get<std::uint64_t>() > 65535 || !downloads || !downloads->is_boolean() || !mods)
    return std::nullopt;
  auto required = parse_required_mods(*mods);
  if (!required) return std::nullopt;
  Server s;
  if (!read_optional_flag(field(entry, kServerKeys, 6), s.available)) return std::nullopt;
  s.id = id->get<std::string>();
  s.name = name->get<std::string>();
  s.host = host->get<std::string>();
  s.port = static_cast<std::uint16_t>(port->get<std::uint64_t>());
  s.server_downloads = downloads->get<bool>();
  s.required_mods = std::move(*required);
  return s;
}

// One UTF-8 character at i (the text comes from a JSON reader, so it is well formed; a stray
// byte counts as itself).
char32_t next_char(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  if (len == 1 || i + len > s.size()) {
    ++i;
    return b;
  }
  char32_t c = b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return c;
}

bool parse_octet(std::string_view part, unsigned& value) {
  if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
  value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 255;
}

}  // namespace

std::optional<std::vector<ModFile>> parse_required_mods(const json& mods) {
  if (!mods.is_array()) return std::nullopt;
  std::vector<ModFile> out;
  out.reserve(mods.size());
  for (const auto& entry : mods) {
    auto mod = parse_mod(entry);
    if (!mod) return std::nullopt;
    out.push_back(std::move(*mod));
  }
  return out;
}

std::optional<std::vector<Server>> parse_join_servers(const json& servers) {
  if (!servers.is_array()) return std::nullopt;
  std::vector<Server> out;
  out.reserve(servers.size());
  for (const auto& entry : servers) {
    auto server = parse_server(entry);
    if (!server) return std::nullopt;
    out.push_back(std::move(*server));
  }
  return out;
}

bool is_valid_mod_file_name(std::string_view name) {
  if (name.size() > 219) return false;
  // Of the full lower-case mapping only A-Z can turn a character into one of ".zip" (the
  // few non-ASCII letters that map to ASCII give "k" or "i" followed by a combining mark),
  // so lower-casing the last four bytes decides the ending exactly.
  if (name.size() < 4) return false;
  if (!ascii_iequals(name.substr(name.size() - 4), ".zip") || name == ".zip") return false;
  for (std::size_t i = 0; i < name.size();) {
    char32_t c = next_char(name, i);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return false;
    if (c < 0x80 && std::string_view("<>:\"/\\|?*").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

bool is_public_ipv4_host(std::string_view host) {
  if (host.size() > 15) return false;
  unsigned p[4];
  std::size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    std::size_t dot = i < 3 ? host.find('.', start) : host.size();
    if (dot == std::string_view::npos || !parse_octet(host.substr(start, dot - start), p[i])) return false;
    start = dot + 1;
  }
  const unsigned a = p[0], b = p[1];
  // A first octet 0 ("this network") is refused too: the helper in the game takes only 1 to 223,
  // so a join to it would fail only after the game had been started.
  if (a == 0 || a == 10 || a == 127 || a >= 224) return false;
  if ((a == 169 && b == 254) || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168)) return false;
  return true;
}

json mod_files_to_json(const std::vector<ModFile>& mods) {
  json out = json::array();
  for (const auto& m : mods) {
    json o = {{"name", m.name}, {"sha256", m.sha256}, {"size", m.size}};
    if (m.download_available) o["downloadAvailable"] = *m.download_available;
    if (m.download_url) o["downloadUrl"] = *m.download_url;
    out.push_back(std::move(o));
  }
  return out;
}

json server_to_json(const Server& s) {
  return json{{"available", s.available ? json(*s.available) : json(nullptr)},
              {"host", s.host},
              {"id", s.id},
              {"name", s.name},
              {"port", s.port},
              {"requiredMods", mod_files_to_json(s.required_mods)},
              {"serverDownloads", s.server_downloads}};
}

}  // namespace qel::join
