#pragma once
// The site's join catalogue: the community servers that can be joined with one click and
// the mod archives each requires. The catalogue is read whole or rejected whole; the
// checks of one chosen server are separate so the caller can answer each with its sentence.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qel::join {

struct ModFile {
  std::string name;
  std::uint64_t size = 0;
  std::string sha256;  // case kept
  std::optional<std::string> download_url;
  std::optional<bool> download_available;
  bool operator==(const ModFile&) const = default;
};

struct Server {
  std::string id;
  std::string name;
  std::string host;
  std::uint16_t port = 0;
  bool server_downloads = false;
  std::vector<ModFile> required_mods;
  std::optional<bool> available;
  bool operator==(const Server&) const = default;
};

// The value of `data.servers` (null when missing). Nothing when any entry is unreadable:
// the caller answers that with "进服清单格式异常".
std::optional<std::vector<Server>> parse_join_servers(const nlohmann::json& servers);
// One entry's `requiredMods`; nothing when any element is unreadable.
std::optional<std::vector<ModFile>> parse_required_mods(const nlohmann::json& mods);

// A mod archive name that may be placed in the download folder as it stands.
bool is_valid_mod_file_name(std::string_view name);
// A dotted-decimal IPv4 address the game can reach over the internet.
bool is_public_ipv4_host(std::string_view host);

// The records as the join page reads them (keys ascending; absent optional mod keys left
// out, an absent `available` sent as null).
nlohmann::json server_to_json(const Server& server);
nlohmann::json mod_files_to_json(const std::vector<ModFile>& mods);

}  // namespace qel::join
