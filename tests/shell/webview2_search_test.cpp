// Which WebView2 runtime the Windows window takes, decided from a machine described by its
// registry values and folders (this file also runs in the Windows test program).
#include "shell/webview2_search.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

namespace qel::shell {
namespace {

const std::string kMachine32 = "HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate";
const std::string kMachine = "HKLM\\SOFTWARE\\Microsoft\\EdgeUpdate";
const std::string kUser = "HKCU\\Software\\Microsoft\\EdgeUpdate";
const std::string kMachineApps = "C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application";
const std::string kUserApps = "C:\\Users\\u\\AppData\\Local\\Microsoft\\EdgeWebView\\Application";

std::string parent_of(const std::string& folder) {
  const auto cut = folder.rfind('\\');
  return cut == std::string::npos ? std::string() : folder.substr(0, cut);
}

std::string without_trailing_separator(std::string folder) {
  if (!folder.empty() && folder.back() == '\\') folder.pop_back();
  return folder;
}

// A machine: registry values, version folders that hold the runtime's client library, other
// folders, the environment. Relative entries stand for what lies in the working folder.
struct Machine {
  std::map<std::pair<std::string, std::string>, std::string> values;
  std::set<std::string> runtimes;
  std::set<std::string> folders;
  std::map<std::string, std::string> env;
  std::string exe_folder = "C:\\Program Files\\QEL";
  // Every path the search asked the machine about that is not absolute.
  std::shared_ptr<std::vector<std::string>> relative_lookups = std::make_shared<std::vector<std::string>>();

  // The installer's "ClientState" record: the version folder.
  void state(const std::string& edge_update, ReleaseChannel channel, const std::string& folder) {
    values[{edge_update + "\\ClientState\\" + std::string(channel_client_id(channel)), "EBWebView"}] = folder;
  }
  // The "Clients" record: the version and, unless empty, the install folder.
  void client(const std::string& edge_update, ReleaseChannel channel, const std::string& pv,
              const std::string& location = {}) {
    const std::string key = edge_update + "\\Clients\\" + std::string(channel_client_id(channel));
    values[{key, "pv"}] = pv;
    if (!location.empty()) values[{key, "location"}] = location;
  }

  RuntimeSearch search() const {
    RuntimeSearch s;
    s.places = {{kMachine32, kMachineApps}, {kMachine, kMachineApps}, {kUser, kUserApps}};
    s.env = [this](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(std::string(name));
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    s.exe_folder = exe_folder;
    s.registry_text = [this](const std::string& key, const std::string& name) -> std::optional<std::string> {
      auto it = values.find({key, name});
      if (it == values.end()) return std::nullopt;
      return it->second;
    };
    s.holds_client_library = [this](const std::string& folder) {
      if (!absolute_windows_path(folder)) relative_lookups->push_back(folder);
      return runtimes.count(folder) > 0;
    };
    s.folder_names = [this](const std::string& folder) {
      if (!absolute_windows_path(folder)) relative_lookups->push_back(folder);
      std::vector<std::string> names;
      for (const auto* set : {&runtimes, &folders})
        for (const std::string& f : *set)
          if (parent_of(f) == without_trailing_separator(folder)) names.push_back(f.substr(parent_of(f).size() + 1));
      return names;
    };
    return s;
  }
  // The runtime the search takes; it never looks for anything at a path that is not absolute.
  std::optional<RuntimeFolder> found() const {
    relative_lookups->clear();
    auto runtime = find_webview2_runtime(search());
    for (const std::string& path : *relative_lookups) ADD_FAILURE() << "looked at a relative path: " << path;
    return runtime;
  }
};

RuntimeFolder installed(const std::string& folder) {
  return RuntimeFolder{folder.substr(folder.rfind('\\') + 1), folder, RuntimeKind::Installed};
}

// Only a path that names its folder whatever the working folder is absolute.
TEST(WebView2Search, AbsoluteWindowsPaths) {
  struct Case {
    const char* path;
    bool absolute;
  };
  for (const Case& c :
       {Case{"C:\\Program Files", true}, Case{"c:/Program Files", true}, Case{"Z:\\", true},
        Case{"\\\\server\\share\\WebView", true}, Case{"//server/share", true}, Case{"\\\\?\\C:\\WebView", true},
        Case{"\\\\?\\UNC\\server\\share", true}, Case{"C:", false}, Case{"C:WebView", false},
        Case{"C:..\\WebView", false}, Case{"\\WebView", false}, Case{"/WebView", false}, Case{"WebView", false},
        Case{"120.0.2210.91", false}, Case{".\\WebView", false}, Case{"..\\WebView", false}, Case{"", false},
        Case{"1:\\WebView", false}, Case{"CD:\\WebView", false}}) {
    EXPECT_EQ(absolute_windows_path(c.path), c.absolute) << c.path;
  }
}

TEST(WebView2Search, VersionValues) {
  struct Case {
    const char* version;
    bool usable;
    bool compatible;
  };
  for (const Case& c :
       {Case{"120.0.2210.91", true, true}, Case{"86.0.616.0", true, true}, Case{"86.0.615.99", true, false},
        Case{"1.0.0.0", true, false}, Case{"", false, false}, Case{"0.0.0.0", false, false},
        Case{"120.0.2210", false, false}, Case{"120.0.2210.91.1", false, false}, Case{"120.0.x.91", false, false},
        Case{"120..2210.91", false, false}, Case{" 120.0.2210.91", false, false}}) {
    EXPECT_EQ(runtime_version_usable(c.version), c.usable) << c.version;
    EXPECT_EQ(runtime_version_compatible(c.version), c.compatible) << c.version;
  }
  // Compared part by part as numbers, not as text.
  EXPECT_GT(*parse_runtime_version("120.0.10.0"), *parse_runtime_version("120.0.9.0"));
}

TEST(WebView2Search, ChannelsFromTheMostStableUnlessThePreferenceIsOne) {
  using C = ReleaseChannel;
  const std::vector<C> stable_first{C::Stable, C::Beta, C::Dev, C::Canary};
  const std::vector<C> canary_first{C::Canary, C::Dev, C::Beta, C::Stable};
  struct Case {
    std::optional<std::string_view> preference;
    const std::vector<C>& order;
  };
  for (const Case& c :
       {Case{std::nullopt, stable_first}, Case{"0", stable_first}, Case{"", stable_first}, Case{"2", stable_first},
        Case{"yes", stable_first}, Case{"-1", stable_first}, Case{"1", canary_first}, Case{" 1", canary_first},
        Case{"01", canary_first}, Case{"1 ", canary_first}}) {
    EXPECT_EQ(channel_search_order(c.preference), c.order) << (c.preference ? *c.preference : "(unset)");
  }
}

// Where the installer records the version folder, the folder is taken from there; without that
// record, from the client key's version and install folder.
TEST(WebView2Search, TheRecordedVersionFolderOrTheClientKeys) {
  Machine m;
  EXPECT_EQ(m.found(), std::nullopt);
  const std::string state_folder = "D:\\Edge\\WebView\\121.0.2277.83";
  m.state(kMachine32, ReleaseChannel::Stable, state_folder + "\\");
  m.runtimes.insert(state_folder);
  EXPECT_EQ(m.found(), installed(state_folder));

  Machine keys_only;
  keys_only.client(kUser, ReleaseChannel::Stable, "120.0.2210.91", "E:\\Apps\\WebView");
  keys_only.runtimes.insert("E:\\Apps\\WebView\\120.0.2210.91");
  EXPECT_EQ(keys_only.found(), installed("E:\\Apps\\WebView\\120.0.2210.91"));
  // No "location": the release channel's own install folder of that place.
  Machine default_folder;
  default_folder.client(kMachine, ReleaseChannel::Stable, "120.0.2210.91");
  default_folder.runtimes.insert(kMachineApps + "\\120.0.2210.91");
  EXPECT_EQ(default_folder.found(), installed(kMachineApps + "\\120.0.2210.91"));
  // Another channel has no install folder the search could know.
  Machine beta_without_location;
  beta_without_location.client(kMachine, ReleaseChannel::Beta, "120.0.2210.91");
  beta_without_location.runtimes.insert(kMachineApps + "\\120.0.2210.91");
  EXPECT_EQ(beta_without_location.found(), std::nullopt);
}

// Of one channel's registrations (every place, both records) the newest usable version wins;
// a tie goes to the earlier place.
TEST(WebView2Search, TheNewestUsableVersionOfAChannel) {
  Machine m;
  m.state(kMachine32, ReleaseChannel::Stable, kMachineApps + "\\119.0.2151.97");
  m.runtimes.insert(kMachineApps + "\\119.0.2151.97");
  m.state(kUser, ReleaseChannel::Stable, kUserApps + "\\120.0.2210.91");
  m.runtimes.insert(kUserApps + "\\120.0.2210.91");
  // Newer, but registered without its files.
  m.client(kMachine, ReleaseChannel::Stable, "122.0.1.1", "F:\\Gone");
  EXPECT_EQ(m.found(), installed(kUserApps + "\\120.0.2210.91"));
  // The same version in two places: the machine's.
  m.state(kMachine, ReleaseChannel::Stable, "F:\\Machine\\120.0.2210.91");
  m.runtimes.insert("F:\\Machine\\120.0.2210.91");
  EXPECT_EQ(m.found(), installed("F:\\Machine\\120.0.2210.91"));
  // What an uninstall leaves ("0.0.0.0") and a runtime too old for the window do not count.
  Machine left_over;
  left_over.client(kMachine32, ReleaseChannel::Stable, "0.0.0.0", "F:\\Old");
  left_over.runtimes.insert("F:\\Old\\0.0.0.0");
  left_over.runtimes.insert("F:\\Old\\120.0.2210.91");
  left_over.state(kUser, ReleaseChannel::Stable, "F:\\Older\\80.0.361.48");
  left_over.runtimes.insert("F:\\Older\\80.0.361.48");
  EXPECT_EQ(left_over.found(), std::nullopt);
}

// The first channel, in search order, that has a usable runtime is the one used.
TEST(WebView2Search, ChannelsFallBackInOrderAndThePreferenceTurnsItRound) {
  Machine m;
  const std::string beta = "C:\\Program Files (x86)\\Microsoft\\Edge Beta\\Application\\122.0.2365.16";
  const std::string canary = "C:\\Users\\u\\AppData\\Local\\Microsoft\\Edge SxS\\Application\\124.0.2400.0";
  const std::string dev = "C:\\Program Files (x86)\\Microsoft\\Edge Dev\\Application\\123.0.2420.6";
  m.state(kMachine32, ReleaseChannel::Beta, beta);
  m.runtimes.insert(beta);
  m.state(kUser, ReleaseChannel::Canary, canary);
  m.runtimes.insert(canary);
  // A Dev registration without its files does not stop the search.
  m.state(kMachine32, ReleaseChannel::Dev, dev);
  EXPECT_EQ(m.found(), installed(beta)) << "Beta before Dev and Canary";
  m.env[std::string(kChannelPreferenceVariable)] = "1";
  EXPECT_EQ(m.found(), installed(canary));
  m.runtimes.erase(canary);
  EXPECT_EQ(m.found(), installed(beta)) << "Canary and Dev unusable, then Beta";
  m.env[std::string(kChannelPreferenceVariable)] = "0";
  m.state(kMachine32, ReleaseChannel::Stable, kMachineApps + "\\120.0.2210.91");
  m.runtimes.insert(kMachineApps + "\\120.0.2210.91");
  EXPECT_EQ(m.found(), installed(kMachineApps + "\\120.0.2210.91")) << "the release channel first";
}

// A registered version whose folder is gone (an update removed it or has not finished the
// new one) gives way to the newest usable version folder beside it.
TEST(WebView2Search, AVersionFolderBesideAGoneOneStandsIn) {
  struct Case {
    const char* what;
    std::function<void(Machine&)> registers;
  };
  const Case cases[] = {
      {"client key", [](Machine& m) { m.client(kMachine32, ReleaseChannel::Stable, "121.0.2277.83", kMachineApps); }},
      {"client key, default folder", [](Machine& m) { m.client(kMachine32, ReleaseChannel::Stable, "121.0.2277.83"); }},
      {"state record",
       [](Machine& m) { m.state(kMachine32, ReleaseChannel::Stable, kMachineApps + "\\121.0.2277.83"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Machine m;
    c.registers(m);
    EXPECT_EQ(m.found(), std::nullopt);
    m.runtimes.insert(kMachineApps + "\\120.0.2210.91");
    m.runtimes.insert(kMachineApps + "\\120.0.2210.133");
    m.runtimes.insert(kMachineApps + "\\80.0.361.48");   // too old
    m.runtimes.insert(kMachineApps + "\\SetupMetrics");  // not a version
    m.folders.insert(kMachineApps + "\\122.0.2365.16");  // no client library in it
    EXPECT_EQ(m.found(), installed(kMachineApps + "\\120.0.2210.133"));
  }
}

// A registered folder that is not an absolute path would be looked for (and the runtime's
// library loaded) where the client was started: it counts as missing and the next registration
// serves. The relative entries below are runtimes planted in the working folder.
TEST(WebView2Search, RelativeRegisteredFoldersCountAsMissing) {
  const std::string real = kUserApps + "\\120.0.2210.91";
  struct Case {
    const char* what;
    std::function<void(Machine&)> registers;
  };
  const auto state = [](std::string folder) {
    return [folder](Machine& m) { m.state(kMachine32, ReleaseChannel::Stable, folder); };
  };
  const auto client = [](std::string location) {
    return [location](Machine& m) { m.client(kMachine32, ReleaseChannel::Stable, "121.0.2277.83", location); };
  };
  const Case cases[] = {
      {"state record, relative", state("Planted\\121.0.2277.83")},
      {"state record, the version alone", state("121.0.2277.83")},
      {"state record, drive-relative", state("C:Planted\\121.0.2277.83")},
      {"state record, root-relative", state("\\Planted\\121.0.2277.83")},
      {"state record, gone, beside a relative one", state("Planted\\122.0.2365.16")},
      {"client key, relative", client("Planted")},
      {"client key, drive-relative", client("C:Planted")},
      {"client key, root-relative", client("\\Planted")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Machine m;
    for (const char* planted :
         {"121.0.2277.83", "Planted\\121.0.2277.83", "C:Planted\\121.0.2277.83", "\\Planted\\121.0.2277.83"})
      m.runtimes.insert(planted);
    m.state(kUser, ReleaseChannel::Stable, real);
    m.runtimes.insert(real);
    c.registers(m);
    EXPECT_EQ(m.found(), installed(real));
  }
  // A relative "location" is missing: the release channel's own install folder serves.
  Machine m;
  m.client(kMachine, ReleaseChannel::Stable, "121.0.2277.83", "Planted");
  m.runtimes.insert("Planted\\121.0.2277.83");
  m.runtimes.insert(kMachineApps + "\\121.0.2277.83");
  EXPECT_EQ(m.found(), installed(kMachineApps + "\\121.0.2277.83"));
}

// A version folder gone from a drive's root: the versions beside it are listed at the root,
// not in that drive's working folder.
TEST(WebView2Search, BesideAGoneFolderAtADrivesRoot) {
  Machine m;
  m.state(kMachine32, ReleaseChannel::Stable, "D:\\121.0.2277.83");
  m.runtimes.insert("D:\\120.0.2210.91");
  EXPECT_EQ(m.found(), installed("D:\\120.0.2210.91"));
}

TEST(WebView2Search, AFixedVersionFolderIsTheOnlyOneLookedAt) {
  Machine m;
  m.state(kMachine32, ReleaseChannel::Stable, kMachineApps + "\\120.0.2210.91");
  m.runtimes.insert(kMachineApps + "\\120.0.2210.91");
  m.runtimes.insert("D:\\Fixed\\WebView2");
  m.runtimes.insert("C:\\Program Files\\QEL\\runtime");
  m.runtimes.insert("\\\\server\\share\\WebView2");
  struct Case {
    std::string variable;
    std::optional<std::string> folder;
  };
  for (const Case& c :
       {Case{"D:\\Fixed\\WebView2", "D:\\Fixed\\WebView2"},
        Case{"runtime", "C:\\Program Files\\QEL\\runtime"},  // beside the executable
        Case{"\\\\server\\share\\WebView2", "\\\\server\\share\\WebView2"}, Case{"D:\\Empty", std::nullopt},
        // Another drive's working folder, the working folder's drive: neither is beside the
        // executable.
        Case{"D:Fixed\\WebView2", std::nullopt}, Case{"\\Fixed\\WebView2", std::nullopt}}) {
    m.env[std::string(kFixedRuntimeVariable)] = c.variable;
    const auto found = m.found();
    if (!c.folder) {
      EXPECT_EQ(found, std::nullopt) << c.variable;
      continue;
    }
    EXPECT_EQ(found, (RuntimeFolder{"", *c.folder, RuntimeKind::FixedVersion})) << c.variable;
  }
  m.env[std::string(kFixedRuntimeVariable)] = "";  // empty: the installed runtime
  EXPECT_EQ(m.found(), installed(kMachineApps + "\\120.0.2210.91"));
  // The executable's folder unknown: a relative name is nowhere, least of all the working folder.
  m.exe_folder.clear();
  m.runtimes.insert("runtime");
  m.env[std::string(kFixedRuntimeVariable)] = "runtime";
  EXPECT_EQ(m.found(), std::nullopt);
}

}  // namespace
}  // namespace qel::shell
