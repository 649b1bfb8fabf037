#include "core/config.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "core/core_fakes.hpp"

namespace qel {
namespace {

using nlohmann::json;
using testing::ConfigFixtureEnv;
using testing::FakeNeighbourSet;
using testing::read_file;
using testing::write_file;

// `count` zeros in one array, nested `depth` arrays deep: a few bytes a zero when compact,
// dozens once every line is indented.
json deep_zeros(std::size_t depth, std::size_t count) {
  json value = json::array();
  value.get_ref<json::array_t&>().assign(count, 0);
  for (std::size_t i = 0; i < depth; ++i) value = json::array({std::move(value)});
  return value;
}

TEST(DefaultConfig, HasTheTwentyTwoKeysWithTheirDefaults) {
  json d = default_config();
  EXPECT_EQ(d.size(), 22u);
  EXPECT_EQ(d["minimizeToTray"], true);
  EXPECT_EQ(d["bgMode"], "render");
  EXPECT_TRUE(d["bgImage"].is_null());
  EXPECT_DOUBLE_EQ(d["volume"].get<double>(), 0.8);
  EXPECT_TRUE(d["dlThreads"].is_number_unsigned());
  EXPECT_EQ(d["dlThreads"], 4);
  EXPECT_EQ(d["soundPaths"], (json{{"done", ""}, {"error", ""}}));
  EXPECT_EQ(d["guideSeen"], false);
}

struct LoadCase {
  const char* name;
  const char* file;  // nullptr: no file
  json expect_subset;
};

TEST(LoadConfig, OverlaysKnownKeysAndDecidesGuideSeen) {
  const std::vector<LoadCase> cases = {
      {"no file", nullptr, json{{"guideSeen", false}, {"volume", 0.8}}},
      {"text volume and extra member", R"({"volume":"loud","extra":1})", json{{"volume", "loud"}, {"guideSeen", true}}},
      {"guideSeen false kept", R"({"guideSeen":false})", json{{"guideSeen", false}}},
      {"truncated JSON", R"({"agreed": tr)", json{{"agreed", false}, {"guideSeen", false}}},
      {"not an object", "[1,2,3]", json{{"guideSeen", false}}},
      {"empty file", "", json{{"guideSeen", false}}},
      {"bad base64 token", R"({"authToken":"dpapi:%%%not base64%%%"})", json{{"authToken", ""}}},
      {"plain token kept", R"({"authToken":"plain-token"})", json{{"authToken", "plain-token"}}},
      {"non-text token kept", R"({"authToken":17})", json{{"authToken", 17}}},
      {"any type accepted", R"({"dlThreads":"many","downloaded":{"a":1}})",
       json{{"dlThreads", "many"}, {"downloaded", {{"a", 1}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigFixtureEnv fx;
    if (c.file) write_file(fx.config_path(), c.file);
    json cfg = load_config(fx.make());
    EXPECT_EQ(cfg.size(), 22u);
    EXPECT_FALSE(cfg.contains("extra"));
    for (auto it = c.expect_subset.begin(); it != c.expect_subset.end(); ++it)
      EXPECT_EQ(cfg[it.key()], it.value()) << it.key();
  }
}

TEST(LoadConfig, KeepsACopyOfAnUnreadableFileBeforeDefaultsCanOverwriteIt) {
  ConfigFixtureEnv fx;
  const std::string broken = R"({"dlPath":"/home/u/mods","agreed":tr)";
  write_file(fx.config_path(), broken);
  ConfigEnv env = fx.make();
  (void)load_config(env);
  EXPECT_EQ(read_file(fx.dir.path() / "config.json.bad"), broken);
  ASSERT_EQ(fx.log_lines.size(), 1u);
  EXPECT_EQ(fx.log_lines[0].rfind("CONFIG ", 0), 0u);
  (void)load_config(env);  // the same bytes are not copied or logged again
  EXPECT_EQ(fx.log_lines.size(), 1u);
  // A save writes defaults over config.json; the user's text survives in the copy.
  ASSERT_TRUE(save_config(env, default_config()));
  EXPECT_EQ(read_file(fx.dir.path() / "config.json.bad"), broken);
  EXPECT_TRUE(json::parse(read_file(fx.config_path())).is_object());
}

#ifndef _WIN32
// A config.json that is no regular file never holds up the start (a FIFO nobody writes, a link
// to an endless device, a folder): the defaults come at once, the thing is moved to the kept
// copy's name, and the next save writes a real file that loads back.
TEST(LoadConfig, MovesAsideWhatIsNoRegularFileAndGoesOn) {
  namespace fs = std::filesystem;
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    fs::file_type kept_as;
  } cases[] = {
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, fs::file_type::fifo},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, fs::file_type::symlink},
      {"folder", [](const fs::path& p) { fs::create_directories(p / "inside"); }, fs::file_type::directory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ConfigFixtureEnv fx;
    c.make(fx.config_path());
    ConfigEnv env = fx.make();
    auto loading = std::async(std::launch::async, [&] { return load_config(env); });
    if (loading.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "the load waits on config.json";
      // Lets a reader stuck on the FIFO's open go on, so that the test can end.
      for (const auto& at : {fx.config_path(), fx.dir.path() / "config.json.bad"})
        if (int fd = ::open(at.c_str(), O_RDWR | O_NONBLOCK); fd >= 0) ::close(fd);
    }
    const json cfg = loading.get();
    EXPECT_EQ(cfg, default_config());
    EXPECT_FALSE(fs::exists(fs::symlink_status(fx.config_path())));
    EXPECT_EQ(fs::symlink_status(fx.dir.path() / "config.json.bad").type(), c.kept_as);
    ASSERT_EQ(fx.log_lines.size(), 1u);
    EXPECT_EQ(fx.log_lines[0].rfind("CONFIG ", 0), 0u);

    json changed = cfg;
    changed["agreed"] = true;
    ASSERT_TRUE(save_config(env, changed));
    EXPECT_EQ(load_config(env)["agreed"], true);
  }
}
#endif

// Whatever the stored file holds that the client cannot read back as a configuration, a save
// keeps it whole in config.json.bad before writing; when it cannot be kept, nothing is saved.
TEST(SaveConfig, AStoredFileThatDoesNotLoadIsKeptBeforeItIsReplaced) {
  struct Case {
    const char* what;
    std::string stored;
  } cases[] = {
      {"over the read cap", "{\"agreed\":true,\"dlPath\":\"" + std::string(kConfigFileMaxBytes, 'x') + "\"}"},
      {"not JSON", R"({"dlPath":"/home/u/mods","agreed":tr)"},
      {"a second value after a NUL", std::string("{\"agreed\":true}\0{}", 18)},
      {"not an object", "[1,2]"},
  };
  for (const auto& c : cases) {
    ConfigFixtureEnv fx;
    write_file(fx.config_path(), c.stored);
    ConfigEnv env = fx.make();
    json loaded = load_config(env);
    EXPECT_EQ(loaded["agreed"], false) << c.what;
    loaded["agreed"] = true;
    ASSERT_TRUE(save_config(env, loaded)) << c.what;
    EXPECT_TRUE(read_file(fx.dir.path() / "config.json.bad") == c.stored) << c.what;
    EXPECT_EQ(load_config(env)["agreed"], true) << c.what;
  }

  // The copy cannot be made (every name a kept copy may take is in use): the save is refused
  // and the stored file stays as it was.
  ConfigFixtureEnv fx;
  const std::string stored = "[\"the user's\"]";
  write_file(fx.config_path(), stored);
  std::filesystem::create_directories(fx.dir.path() / "config.json.bad" / "in-the-way");
  for (int n = 2; n <= 100; ++n)
    std::filesystem::create_directories(fx.dir.path() / ("config.json.bad." + std::to_string(n)) / "in-the-way");
  auto refused = save_config(fx.make(), default_config());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kConfigNotKeptText);
  EXPECT_EQ(read_file(fx.config_path()), stored);
}

// A config.json far larger than the client ever writes (here 1 GiB, sparse) is told by its
// size: the first load gives the defaults and moves it aside whole, so no later load or save
// reads it again.
TEST(LoadConfig, AFileOverTheCapIsMovedAsideByItsSizeAtTheFirstLoad) {
  namespace fs = std::filesystem;
  ConfigFixtureEnv fx;
  const std::uintmax_t size = 1ull << 30;
  write_file(fx.config_path(), "{\"agreed\":true,");
  fs::resize_file(fx.config_path(), size);
  ConfigEnv env = fx.make();
  EXPECT_EQ(load_config(env), default_config());
  EXPECT_FALSE(fs::exists(fx.config_path()));
  EXPECT_EQ(fs::file_size(fx.dir.path() / "config.json.bad"), size);
  ASSERT_EQ(fx.log_lines.size(), 1u);
  EXPECT_EQ(fx.log_lines[0], "CONFIG config.json 超过大小上限，已移至 config.json.bad，使用默认设置");
  EXPECT_EQ(load_config(env), default_config());
  EXPECT_EQ(fx.log_lines.size(), 1u) << "nothing more to move";
  json changed = default_config();
  changed["agreed"] = true;
  ASSERT_TRUE(save_config(env, changed));
  EXPECT_EQ(load_config(env)["agreed"], true);
  EXPECT_EQ(fs::file_size(fx.dir.path() / "config.json.bad"), size);
}

// However a config.json fails to load and is kept (copied at the load, moved aside at the load
// or before a save), a copy kept earlier is never written over: the new one takes a name of its
// own.
TEST(LoadConfig, AKeptCopyIsNeverWrittenOver) {
  namespace fs = std::filesystem;
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::function<bool(const fs::path&)> kept;  // the second kept copy is that file
  };
  const std::string broken = R"({"dlPath":"/home/u/mods","agreed":tr)";
  std::vector<Case> cases = {
      {"not JSON", [&](const fs::path& p) { write_file(p, broken); },
       [&](const fs::path& p) { return read_file(p) == broken; }},
      {"not an object", [](const fs::path& p) { write_file(p, "[1]"); },
       [](const fs::path& p) { return read_file(p) == "[1]"; }},
      {"over the cap",
       [](const fs::path& p) {
         write_file(p, "{");
         fs::resize_file(p, kConfigFileMaxBytes + 1);
       },
       [](const fs::path& p) { return fs::file_size(p) == kConfigFileMaxBytes + 1; }},
#ifndef _WIN32
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       [](const fs::path& p) { return fs::symlink_status(p).type() == fs::file_type::fifo; }},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ConfigFixtureEnv fx;
    const fs::path first = fx.dir.path() / "config.json.bad", second = fx.dir.path() / "config.json.bad.2";
    write_file(first, "the copy kept last week");
    c.make(fx.config_path());
    ConfigEnv env = fx.make();
    json cfg = load_config(env);
    cfg["agreed"] = true;
    ASSERT_TRUE(save_config(env, cfg));
    EXPECT_EQ(load_config(env)["agreed"], true);
    // Compared, never printed: a lost copy here may be the 64 MiB file.
    EXPECT_TRUE(read_file(first) == "the copy kept last week");
    EXPECT_TRUE(c.kept(second));
    EXPECT_FALSE(fs::exists(fs::symlink_status(fx.dir.path() / "config.json.bad.3")));
  }
}

// A save never writes a file larger than the load reads back (it would come back as defaults),
// counting the text as written: a value small when compact may not be once indented.
TEST(SaveConfig, RefusesATextTheLoadCouldNotReadBack) {
  ConfigFixtureEnv fx;
  ConfigEnv env = fx.make();
  json saved = default_config();
  saved["agreed"] = true;
  ASSERT_TRUE(save_config(env, saved));
  const std::string before = read_file(fx.config_path());
  const std::string third(kConfigFileMaxBytes / 3 + 1, 'x');
  struct Case {
    const char* what;
    std::function<void(json&)> grow;
  };
  const std::vector<Case> cases = {
      {"three values of a third each",
       [&](json& cfg) {
         for (const char* key : {"bgImage", "authName", "reziUrl"}) cfg[key] = third;
       }},
      {"a value of 6 MB compact, over 64 MiB indented", [](json& cfg) { cfg["downloaded"] = deep_zeros(10, 3000000); }},
  };
  for (const auto& c : cases) {
    json cfg = saved;
    c.grow(cfg);
    auto refused = save_config(env, cfg);
    ASSERT_FALSE(refused) << c.what;
    EXPECT_EQ(refused.error(), kConfigTooLargeText) << c.what;
    EXPECT_EQ(read_file(fx.config_path()), before) << c.what;
  }
}

TEST(LoadConfig, UndecryptableTokenSignsOut) {
  ConfigFixtureEnv fx;
  ConfigEnv env = fx.make();
  json cfg = default_config();
  cfg["authToken"] = "secret-token";
  ASSERT_TRUE(save_config(env, cfg));
  EXPECT_EQ(load_config(env)["authToken"], "secret-token");
#ifdef _WIN32
  // The user's key is the system's: a blob it never made stands for another user's.
  json stored = json::parse(read_file(fx.config_path()));
  stored["authToken"] = "dpapi:" + base64_encode("made by no one here");
  write_file(fx.config_path(), stored.dump());
#else
  // The key is gone (another user or machine): the token cannot be read back.
  std::filesystem::remove(fx.key_file);
#endif
  EXPECT_EQ(load_config(env)["authToken"], "");
}

// People open config.json by hand: indented by two, members in byte order of their keys.
TEST(SaveConfig, WritesSortedIndentedJsonWithTheTokenProtected) {
  ConfigFixtureEnv fx;
  ConfigEnv env = fx.make();
  json cfg = default_config();
  cfg["authToken"] = "tok-123";
  cfg["dlPath"] = "/data/mods";
  cfg["soundPaths"] = {{"done", "路径/完成.wav"}, {"error", ""}};
  ASSERT_TRUE(save_config(env, cfg));
  const std::string text = read_file(fx.config_path());
  json stored = json::parse(text);
  EXPECT_EQ(text, stored.dump(2));
  EXPECT_EQ(text.rfind("{\n  \"agreed\": false,\n  \"authName\": \"\",\n  \"authToken\": \"dpapi:", 0), 0u);
  EXPECT_NE(text.find("\n  \"soundPaths\": {\n    \"done\": \"路径/完成.wav\",\n    \"error\": \"\"\n  },\n"),
            std::string::npos);
  EXPECT_LT(text.find("\"agreed\""), text.find("\"authName\""));
  EXPECT_LT(text.find("\"authToken\""), text.find("\"autostart\""));
  const std::string token = stored["authToken"];
  ASSERT_EQ(token.rfind("dpapi:", 0), 0u);
  EXPECT_EQ(text.find("tok-123"), std::string::npos);
  EXPECT_EQ(load_config(env)["authToken"], "tok-123");
  // Already protected, empty and non-text tokens are written as they are.
  for (json t : {json(token), json(""), json(5)}) {
    cfg["authToken"] = t;
    ASSERT_TRUE(save_config(env, cfg));
    EXPECT_EQ(json::parse(read_file(fx.config_path()))["authToken"], t);
  }
}

TEST(SaveConfig, FailuresKeepTheOldFile) {
  ConfigFixtureEnv fx;
  json cfg = default_config();
  ASSERT_TRUE(save_config(fx.make(), cfg));
  const std::string before = read_file(fx.config_path());
  cfg["authToken"] = "tok";
  cfg["agreed"] = true;

  fx.folder_available = false;
  auto st = save_config(fx.make(), cfg);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Windows 用户配置目录不可用，未保存；请检查用户配置文件");

  fx.folder_available = true;
  fx.protect_fails = true;
  st = save_config(fx.make(), cfg);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "无法加密登录授权，未保存；请检查 Windows 用户配置");

  fx.protect_fails = false;
  json bad = cfg;
  bad["authName"] = std::string("\xff\xfe", 2);  // not UTF-8: cannot be serialised
  st = save_config(fx.make(), bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "配置无法保存");

  fx.write_fails = true;
  st = save_config(fx.make(), cfg);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "无法替换保存文件，原数据已保留，请检查权限或文件占用");
  EXPECT_EQ(read_file(fx.config_path()), before);
}

TEST(ConfigForPage, NeverCarriesTheToken) {
  ConfigFixtureEnv fx;
  write_file(fx.config_path(), R"({"authToken":"plain","agreed":true})");
  ConfigStore store(fx.make());
  json page = get_config(store);
  EXPECT_FALSE(page.contains("authToken"));
  EXPECT_EQ(page["agreed"], true);
  EXPECT_EQ(page.size(), 21u);
  EXPECT_EQ(store.snapshot()["authToken"], "plain");  // reload_config replaced the memory copy
}

// set_config with fakes for everything it calls.
class SetConfigTest : public ::testing::Test {
 protected:
  ConfigFixtureEnv fx;
  FakeNeighbourSet fakes;
  Neighbours neighbours = fakes.make();
  ConfigStore store{fx.make()};
  AccountState account{neighbours};
  RecordingEventSink events;

  Result<json> set(std::string_view key, json value) {
    return set_config(store, account, neighbours, events, key, value);
  }
  std::string file() { return read_file(fx.config_path()); }
};

TEST_F(SetConfigTest, RefusalsChangeNothing) {
  ASSERT_TRUE(set("agreed", true));
  const std::string file_before = file();
  const json memory_before = store.snapshot();
  account.set_account("77");
  fakes.log->clear();
  events.clear();
  struct Case {
    std::string key;
    json value;
    std::string error;
    std::function<void()> arrange;
  };
  const std::vector<Case> cases = {
      {"nope", 1, "invalid config key: nope", nullptr},
      {"AGREED", true, "invalid config key: AGREED", nullptr},
      {"authToken", "tok", "登录授权只能由原生登录流程保存", nullptr},
      {"authToken", nullptr, "登录授权只能由原生登录流程保存", nullptr},
      {"offlineModsPath", "/nowhere", "游戏用户目录无效", [&] { fakes.game_folder_error = "游戏用户目录无效"; }},
      {"launcherPath", "/x/BeamMP-Launcher.exe", "启动器路径已失效，请在设置中选择 BeamMP-Launcher.exe",
       [&] { fakes.launcher_error = "启动器路径已失效，请在设置中选择 BeamMP-Launcher.exe"; }},
      {"dlPath", "/new", "无法替换保存文件，原数据已保留，请检查权限或文件占用", [&] { fx.write_fails = true; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    if (c.arrange) c.arrange();
    auto r = set(c.key, c.value);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(file(), file_before);
    EXPECT_EQ(store.snapshot(), memory_before);
    EXPECT_TRUE(events.events().empty());
    EXPECT_EQ(account.snapshot().uid, "77");
    for (const auto& call : fakes.log->calls())
      EXPECT_EQ(call.rfind("resolve_", 0), 0u) << "no clean-up may run on failure: " << call;
  }
}

// An 80 KB value nested 40,000 levels once became a 3.2 GB config.json; now neither a deep
// nor a huge value reaches the file or the memory copy.
TEST_F(SetConfigTest, UnboundedValuesAreRefusedBeforeAnythingIsWritten) {
  ASSERT_TRUE(set("agreed", true));
  const std::string file_before = file();
  const json memory_before = store.snapshot();
  auto deep = json::parse(std::string(40000, '[') + std::string(40000, ']'));
  auto refused = set("pendingTasks", std::move(deep));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kConfigValueTooDeepText);
  auto huge = set("bgImage", std::string(kConfigValueMaxBytes, 'x'));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error(), kConfigValueTooLargeText);
  EXPECT_EQ(file(), file_before);
  EXPECT_EQ(store.snapshot(), memory_before);
  EXPECT_LT(file().size(), 1024u);

  // At the depth limit the value is stored and reads back.
  json nested = json::array();
  for (std::size_t i = 1; i < kConfigValueMaxDepth; ++i) nested = json::array({std::move(nested)});
  ASSERT_TRUE(set("pendingTasks", nested));
  EXPECT_EQ(load_config(fx.make())["pendingTasks"], nested);
}

// Large values in a row: every key keeps to its own limit, counted as the file holds the value
// (indented), the file stays readable and what the user set before is still there after a
// fresh load.
TEST_F(SetConfigTest, LargeValuesNeverTakeTheFilePastWhatLoadsBack) {
  ASSERT_TRUE(set("agreed", true));
  ASSERT_TRUE(set("dlPath", "/home/u/mods"));
  const std::string big(kConfigValueMaxBytes - 64, 'x');
  struct Case {
    const char* key;
    json value;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"bgImage", big, true},
      {"hashCache", json{{"/home/u/mods/a.zip", big}}, true},
      {"pendingTasks", json::array({big}), false},
      {"downloaded", json::array({big}), false},
      {"reziUrl", big, false},
      // 2 MB compact, some 27 MB once each zero has its own indented line.
      {"pendingTasks", deep_zeros(10, 1000000), false},
  };
  for (const auto& c : cases) {
    auto r = set(c.key, c.value);
    EXPECT_EQ(r.ok(), c.accepted) << c.key;
    if (!r) {
      EXPECT_EQ(r.error(), kConfigValueTooLargeText) << c.key;
    }
  }
  EXPECT_LE(std::filesystem::file_size(fx.config_path()), kConfigFileMaxBytes);
  const json loaded = load_config(fx.make());
  EXPECT_EQ(loaded["agreed"], true);
  EXPECT_EQ(loaded["dlPath"], "/home/u/mods");
  EXPECT_EQ(loaded["bgImage"].get_ref<const std::string&>().size(), big.size());
  EXPECT_FALSE(std::filesystem::exists(fx.dir.path() / "config.json.bad"));

  // Every key at its own limit still fits in the file.
  std::size_t all = 0;
  const json defaults = default_config();
  for (const auto& item : defaults.items()) all += config_value_max_bytes(item.key()) + 64;
  EXPECT_LT(all, kConfigFileMaxBytes);
}

TEST_F(SetConfigTest, ClearingTheTokenSignsOutAndAnnouncesIt) {
  store.lock().value()["authToken"] = "tok";
  account.set_account("12345");
  const auto gen = account.snapshot().generation;
  fakes.log->clear();
  auto r = set("authToken", "");
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->contains("authToken"));
  EXPECT_EQ(account.snapshot(), (StationAccount{"", gen + 1}));
  EXPECT_EQ(fakes.log->calls(), testing::switch_cleanup_calls());
  auto changed = events.named(event::kAccountChanged);
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].payload, (json{{"uid", ""}}));
  EXPECT_TRUE(events.named(event::kInstallationChanged).empty());
  EXPECT_EQ(json::parse(file())["authToken"], "");
}

TEST_F(SetConfigTest, PathKeysRunTheirCleanUpsAndOneInstallationChange) {
  for (std::string key : {"dlPath", "offlineModsPath", "launcherPath", "launcherWorkingDir"}) {
    SCOPED_TRACE(key);
    fakes.log->clear();
    events.clear();
    std::string file_at_event;
    fakes.during = [&](const std::string& what) {
      if (what == "clear_beammp_auth_cache") file_at_event = file();
    };
    auto r = set(key, "/games/" + key);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(events.events().size(), 1u);
    EXPECT_EQ(events.named(event::kInstallationChanged).size(), 1u);
    EXPECT_EQ(events.named(event::kInstallationChanged)[0].payload, json::object());
    // The clean-ups run after the file was written.
    EXPECT_EQ(json::parse(file_at_event)[key], "/games/" + key);
    std::vector<std::string> calls = fakes.log->calls();
    std::vector<std::string> cleanups(calls.end() - 3, calls.end());
    EXPECT_EQ(cleanups, (std::vector<std::string>{"set_local_authorization(,off,0)", "cancel_own_directory_probe",
                                                  "clear_beammp_auth_cache"}));
    EXPECT_EQ(store.snapshot()[key], "/games/" + key);
  }
  EXPECT_EQ(account.snapshot().generation, 0u);  // a path change is no account switch
}

TEST_F(SetConfigTest, LauncherKeysSetTheConfirmationAndRunTheRightChecks) {
  auto r = set("launcherWorkingDir", "/opt/beammp");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["launcherWorkingDirConfirmed"], true);
  // launcherPath still empty: no launcher check.
  EXPECT_EQ(fakes.log->calls().front(), "set_local_authorization(,off,0)");
  fakes.log->clear();
  r = set("launcherPath", "/opt/beammp/BeamMP-Launcher.exe");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["launcherWorkingDirConfirmed"], false);
  EXPECT_EQ(fakes.log->calls().front(), "resolve_launcher_paths");
  fakes.log->clear();
  // An empty offline folder is not checked.
  ASSERT_TRUE(set("offlineModsPath", ""));
  EXPECT_EQ(fakes.log->calls().front(), "set_local_authorization(,off,0)");
}

TEST_F(SetConfigTest, AutostartAndBackgroundModeReachTheShell) {
  ASSERT_TRUE(set("autostart", true));
  ASSERT_TRUE(set("autostart", "yes"));       // anything but true disables
  ASSERT_TRUE(set("bgMode", "transparent"));  // before the reveal finished: stored only
  fakes.finished_reveal = true;
  ASSERT_TRUE(set("bgMode", "transparent"));
  ASSERT_TRUE(set("bgMode", "render"));
  EXPECT_EQ(fakes.log->calls(), (std::vector<std::string>{"autostart(on)", "autostart(off)", "clear_main_window_accent",
                                                          "enable_main_window_blur_accent"}));
  EXPECT_EQ(json::parse(file())["bgMode"], "render");
  EXPECT_TRUE(events.events().empty());
}

TEST_F(SetConfigTest, AcceptsAnyValueTypeAndReturnsThePageCopy) {
  auto r = set("volume", "loud");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["volume"], "loud");
  EXPECT_EQ(r->size(), 21u);
  EXPECT_EQ(load_config(store.env())["volume"], "loud");
}

}  // namespace
}  // namespace qel
