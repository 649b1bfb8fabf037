#include "shell/webview2_search.hpp"

#include <algorithm>
#include <charconv>

namespace qel::shell {

namespace {

bool separator(char c) { return c == '\\' || c == '/'; }

// Windows text: components are joined and split at "\".
std::string join(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (!out.empty() && !separator(out.back())) out += '\\';
  out += name;
  return out;
}

std::string_view trim_separators(std::string_view path) {
  while (!path.empty() && separator(path.back())) path.remove_suffix(1);
  return path;
}

bool drive_letter(std::string_view path) {
  return path.size() >= 2 && (path[0] | 0x20) >= 'a' && (path[0] | 0x20) <= 'z' && path[1] == ':';
}

// The folder a path lies in and its last component.
std::pair<std::string, std::string_view> split_last(std::string_view path) {
  path = trim_separators(path);
  const auto cut = path.find_last_of("\\/");
  if (cut == std::string_view::npos) return {{}, path};
  std::string folder(path.substr(0, cut));
  // "X:" alone is drive X's working folder; its root keeps the separator.
  if (!folder.empty() && folder.back() == ':') folder += '\\';
  return {std::move(folder), path.substr(cut + 1)};
}

// The newest of one channel's usable runtimes, gathered from every registration.
class ChannelBest {
 public:
  explicit ChannelBest(const RuntimeSearch& search) : search_(search) {}

  // A registered version folder: taken when it serves; when its version is one but the
  // folder is gone, the newest usable version folder beside it stands in.
  void consider_registered(std::string_view folder, std::string_view version) {
    folder = trim_separators(folder);
    if (!runtime_version_usable(version)) return;
    if (holds(folder)) {
      offer(folder, version);
      return;
    }
    const std::string location = split_last(folder).first;
    if (!absolute_windows_path(location) || !search_.folder_names) return;
    for (const std::string& name : search_.folder_names(location))
      if (holds(join(location, name))) offer(join(location, name), name);
  }
  const std::optional<RuntimeFolder>& best() const { return best_; }

 private:
  bool holds(std::string_view folder) const {
    return search_.holds_client_library && search_.holds_client_library(std::string(folder));
  }
  void offer(std::string_view folder, std::string_view version) {
    if (!runtime_version_compatible(version)) return;
    if (best_ && *parse_runtime_version(version) <= *parse_runtime_version(best_->version)) return;
    best_ = RuntimeFolder{std::string(version), std::string(folder), RuntimeKind::Installed};
  }

  const RuntimeSearch& search_;
  std::optional<RuntimeFolder> best_;
};

std::optional<std::string> read(const RuntimeSearch& search, const std::string& key, const char* name) {
  if (!search.registry_text) return std::nullopt;
  auto text = search.registry_text(key, name);
  if (!text || text->empty()) return std::nullopt;
  return text;
}

// A folder named by the registry. Anything but an absolute path would be looked for (and the
// runtime's library loaded) relative to wherever the process was started: counted as missing.
std::optional<std::string> read_folder(const RuntimeSearch& search, const std::string& key, const char* name) {
  auto text = read(search, key, name);
  if (!text || !absolute_windows_path(*text)) return std::nullopt;
  return text;
}

// The folder a fixed-version variable names: as it is when absolute, beside the executable
// when plainly relative; nothing for "X:name" and "\name", which name no folder of the
// executable's and depend on the working folder.
std::optional<std::string> fixed_runtime_folder(std::string_view value, std::string_view exe_folder) {
  std::string folder;
  if (absolute_windows_path(value)) {
    folder = value;
  } else if (!value.empty() && !drive_letter(value) && !separator(value.front())) {
    folder = join(exe_folder, value);
  }
  if (!absolute_windows_path(folder)) return std::nullopt;
  return folder;
}

}  // namespace

bool absolute_windows_path(std::string_view path) {
  const bool drive = path.size() >= 3 && drive_letter(path) && separator(path[2]);
  const bool unc = path.size() >= 2 && separator(path[0]) && separator(path[1]);
  return drive || unc;
}

std::string_view channel_client_id(ReleaseChannel channel) {
  switch (channel) {
    case ReleaseChannel::Stable: return "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
    case ReleaseChannel::Beta: return "{2CD8A007-E189-409D-A2C8-9AF4EF3C72AA}";
    case ReleaseChannel::Dev: return "{0D50BFEC-CD6A-4F9A-964C-C7416E3ACB10}";
    case ReleaseChannel::Canary: return "{65C35B14-6C1D-4122-AC46-7148CC9D6497}";
  }
  return {};
}

std::vector<ReleaseChannel> channel_search_order(std::optional<std::string_view> preference) {
  std::vector<ReleaseChannel> order(kReleaseChannels.begin(), kReleaseChannels.end());
  // Read as the loaders read it: the leading decimal number, after blanks.
  if (preference) {
    std::string_view text = *preference;
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc() && end != text.data() && value == 1) std::reverse(order.begin(), order.end());
  }
  return order;
}

std::optional<RuntimeVersion> parse_runtime_version(std::string_view text) {
  RuntimeVersion v{};
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) {
      if (p == end || *p != '.') return std::nullopt;
      ++p;
    }
    if (p == end || *p < '0' || *p > '9') return std::nullopt;
    const auto [next, ec] = std::from_chars(p, end, v[i]);
    if (ec != std::errc()) return std::nullopt;
    p = next;
  }
  if (p != end) return std::nullopt;
  return v;
}

bool runtime_version_usable(std::string_view version) {
  const auto v = parse_runtime_version(version);
  return v && *v != RuntimeVersion{0, 0, 0, 0};
}

bool runtime_version_compatible(std::string_view version) {
  return runtime_version_usable(version) &&
         *parse_runtime_version(version) >= *parse_runtime_version(kMinimumRuntimeVersion);
}

std::optional<RuntimeFolder> find_webview2_runtime(const RuntimeSearch& search) {
  const auto env = [&](std::string_view name) { return search.env ? search.env(name) : std::nullopt; };
  if (auto fixed = env(kFixedRuntimeVariable); fixed && !fixed->empty()) {
    const auto folder = fixed_runtime_folder(*fixed, search.exe_folder);
    if (!folder || !search.holds_client_library || !search.holds_client_library(*folder)) return std::nullopt;
    return RuntimeFolder{{}, *folder, RuntimeKind::FixedVersion};
  }
  const auto preference = env(kChannelPreferenceVariable);
  for (ReleaseChannel channel :
       channel_search_order(preference ? std::optional<std::string_view>(*preference) : std::nullopt)) {
    ChannelBest found(search);
    const std::string id(channel_client_id(channel));
    for (const RuntimePlace& place : search.places) {
      if (auto folder = read_folder(search, join(place.edge_update_key, "ClientState\\" + id), "EBWebView"))
        found.consider_registered(*folder, split_last(*folder).second);
      if (auto pv = read(search, join(place.edge_update_key, "Clients\\" + id), "pv")) {
        auto location = read_folder(search, join(place.edge_update_key, "Clients\\" + id), "location");
        // Only the release channel has a known install folder of its own.
        if (!location && channel == ReleaseChannel::Stable && absolute_windows_path(place.default_location))
          location = place.default_location;
        if (location) found.consider_registered(join(*location, *pv), *pv);
      }
    }
    if (found.best()) return found.best();
  }
  return std::nullopt;
}

}  // namespace qel::shell
