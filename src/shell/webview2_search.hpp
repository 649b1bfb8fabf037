#pragma once
// Which installed WebView2 runtime the Windows window uses, decided from what the machine says:
// registry values and folders, read through functions the caller passes, so the decision is
// the same on every host and its cases are tested anywhere. Paths are Windows text (UTF-8, "\"
// between components).
//
// Microsoft documents the runtime's EdgeUpdate client key ("Clients\{id}", values "pv" and
// "location"); where the version folder itself is kept, which channels are looked at and in
// what order is not written down. This follows what the public re-implementations of
// Microsoft's loader agree on: the value "EBWebView" of "ClientState\{id}" names the version
// folder (its last component is the version); the channels are looked at from the most stable
// to the least (release, Beta, Dev, Canary), the first channel that has a usable runtime wins,
// and WEBVIEW2_RELEASE_CHANNEL_PREFERENCE set to 1 turns that order round.
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.hpp"

namespace qel::shell {

// Names a fixed-version runtime folder; a plain relative name ("runtime", not "X:runtime" or
// "\runtime") is taken beside the executable.
inline constexpr std::string_view kFixedRuntimeVariable = "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER";
// "1" looks at the least stable channel first.
inline constexpr std::string_view kChannelPreferenceVariable = "WEBVIEW2_RELEASE_CHANNEL_PREFERENCE";
// The first runtime that has every interface the window uses (the transparent background
// came last).
inline constexpr std::string_view kMinimumRuntimeVersion = "86.0.616.0";
// Inside a version folder (the folder that holds msedgewebview2.exe).
inline constexpr std::string_view kRuntimeClientLibraryPath = "EBWebView\\x64\\EmbeddedBrowserWebView.dll";

enum class ReleaseChannel { Stable, Beta, Dev, Canary };
// Most stable first.
inline constexpr std::array<ReleaseChannel, 4> kReleaseChannels = {ReleaseChannel::Stable, ReleaseChannel::Beta,
                                                                   ReleaseChannel::Dev, ReleaseChannel::Canary};
// The id EdgeUpdate keeps the channel's WebView2 runtime under, braces included.
std::string_view channel_client_id(ReleaseChannel channel);

// The channels in the order they are looked at, after the preference variable's value.
std::vector<ReleaseChannel> channel_search_order(std::optional<std::string_view> preference);

// Whether Windows text names a folder on its own: "X:\..." or "X:/...", a UNC path, a "\\?\"
// path. "X:name" (drive X's working folder) and "\name" (the working folder's drive) depend on
// where the process was started, as a plain relative name does. Nothing is looked for, nor
// loaded, at any other path.
bool absolute_windows_path(std::string_view path);

using RuntimeVersion = std::array<unsigned, 4>;
// "a.b.c.d" with four decimal parts; nothing for anything else.
std::optional<RuntimeVersion> parse_runtime_version(std::string_view text);
// A version names an installed runtime unless it is empty or "0.0.0.0" (what an uninstalled
// runtime leaves behind).
bool runtime_version_usable(std::string_view version);
// Usable and not older than kMinimumRuntimeVersion.
bool runtime_version_compatible(std::string_view version);

// One registry place a runtime registers itself in: the EdgeUpdate key
// ("HKLM\SOFTWARE\WOW6432Node\Microsoft\EdgeUpdate", ...). `default_location` holds the
// release channel's versions when its Clients key has no "location".
struct RuntimePlace {
  std::string edge_update_key;
  std::string default_location;
};

enum class RuntimeKind : int { Installed = 0, FixedVersion = 1 };

struct RuntimeFolder {
  std::string version;  // empty for a fixed-version folder
  std::string folder;
  RuntimeKind kind = RuntimeKind::Installed;
  bool operator==(const RuntimeFolder&) const = default;
};

struct RuntimeSearch {
  // In the order a tie goes to: per machine (32-bit view, then native view), per user.
  std::vector<RuntimePlace> places;
  platform::EnvLookup env;
  std::string exe_folder;
  // A text value of a key ("HKLM\..." or "HKCU\..."); nothing when the key or value is missing.
  std::function<std::optional<std::string>(const std::string& key, const std::string& name)> registry_text;
  // Whether the folder holds the runtime's client library (kRuntimeClientLibraryPath).
  std::function<bool(const std::string& folder)> holds_client_library;
  // The names of the folders inside a folder; none when it cannot be listed.
  std::function<std::vector<std::string>(const std::string& folder)> folder_names;
};

// The runtime to use, or nothing when none is there. A fixed-version folder, when named, is the
// only one looked at. A registry value naming a folder that is not an absolute path counts as
// missing. Of a channel, the newest compatible version that holds the client library
// wins; a registered version whose folder is gone gives way to the newest usable version folder
// beside it (an update that removed or has not yet finished a folder).
std::optional<RuntimeFolder> find_webview2_runtime(const RuntimeSearch& search);

}  // namespace qel::shell
