/*
 * Runs the whole diagnostics export against temporary folders, then checks its answer, the archive
 * and what it leaves behind. The export gathers its files in a staging folder inside the temporary
 * folder, writes the environment text last, packs everything into a zip on the desktop and removes
 * the staging folder. ExportEnv supplies the clocks, folders and callbacks, and the tests use
 * callbacks that run in mid-export to switch the account, delete files or hold the export still.
 * The rule of one export at a time reaches across separate environments, so an export left hanging
 * would block those of other fixtures.
 */
#include "diagnostics/export_package.hpp"

#include <zip.h>

#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "join/data_folder_support.hpp"
#include "platform/os_text_support.hpp"
#include "platform/temp_dir_support.hpp"

namespace qel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::not_found_text;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Written into download.log by the fixture; it must not turn up in the archive.
const std::string kToken = "tok_" + std::string(40, 'z');

// The entries of an archive with their contents (folders end with "/").
std::map<std::string, std::string> read_archive(const fs::path& p) {
  std::map<std::string, std::string> out;
  int err = 0;
  zip_t* zip = zip_open(p.string().c_str(), ZIP_RDONLY, &err);
  // An archive that cannot be opened gives an empty map, so the caller's checks on its entries
  // fail.
  if (!zip) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(zip, i, 0, &st);
    // Sized from the archive's own record; an entry that cannot be opened keeps this many zero
    // bytes.
    std::string data(st.size, '\0');
    zip_file_t* f = zip_fopen_index(zip, i, 0);
    if (f) {
      zip_fread(f, data.data(), st.size);
      zip_fclose(f);
    }
    out[st.name] = data;
  }
  // Closes the archive without writing anything back.
  zip_discard(zip);
  return out;
}

// An environment in which an export succeeds, with the log lines and revealed paths recorded.
// Tests change single fields of env before they run the export.
struct Fixture : test::DataFolder {
  fs::path temp = t / "tmp";
  fs::path desktop = t / "Desktop";
  std::vector<std::string> log_lines;
  std::vector<fs::path> revealed;
  ExportEnv env;

  // The time in milliseconds, which ends up in the archive's name. The clock set below gives the
  // same moment as seconds and as text.
  Fixture() : DataFolder(1'765'000'000'123) {
    fs::create_directories(temp);
    fs::create_directories(desktop);
    // startup.log.old is not among these, so the export has to report it as missing.
    for (const char* name :
         {"download.log", "download.log.old", "startup.log", "update.log", "update.log.old", "beammp-launcher.log"})
      write_file(data / "logs" / name, std::string(name) + " line\n");
    // Replaces the download.log from the loop: one line with a token to mask, one that must
    // survive.
    write_file(data / "logs" / "download.log", "got auth_token=" + kToken + "\nplain\n");
    env.data_dir = data;
    env.account = account;
    env.config_snapshot = [] { return json::object(); };
    env.sessions = std::make_shared<DlSessions>();
    env.temp_dir = temp;
    env.desktop = desktop;
    // No game is found, so the export has to finish without game folders.
    env.game_folders.detect = [] {
      return Result<game_directory::GameEnvironment>(fail("无法定位当前Windows用户的数据目录"));
    };
    env.clock = {[] { return std::int64_t{1'765'000'000}; }, [] { return std::string("2025-12-06 05:46:40"); }};
    // This callback and others below capture this, so a Fixture must not be copied or moved once
    // built.
    env.now_ms = [this] { return now.load(); };
    env.write_log = [this](std::string_view file, std::string_view line) {
      log_lines.push_back(std::string(file) + ": " + std::string(line));
    };
    env.computer_name = "qel-desk";
    env.reveal = [this](const fs::path& p) { revealed.push_back(p); };
  }
  // Anything at all in the temporary folder counts. The folder itself must exist, or is_empty
  // throws.
  bool staging_left() const { return !fs::is_empty(temp); }
};

TEST(ExportDiagnosticsPackage, ZipsTheRedactedPackageOntoTheDesktop) {
  Fixture f;
  auto r = export_diagnostics_package({"1.0", std::nullopt, false}, f.env);
  ASSERT_TRUE(r) << r.error();
  const fs::path archive = f.desktop / fs::u8path("岚途客下载站_诊断_1765000000123.zip");
  EXPECT_EQ(r.value(), json({{"ok", true},
                             {"path", archive.string()},
                             {"copied", false},
                             {"warning", "未确认本次游戏日志，包内已标注缺失、历史或待核对状态。"},
                             {"classification", "missing"}}));
  const auto entries = read_archive(archive);
  std::vector<std::string> names;
  for (const auto& [name, _] : entries) names.push_back(name);
  // The map sorts names by their bytes, which puts the ASCII names before the Chinese ones.
  EXPECT_EQ(names, (std::vector<std::string>{"beammp-launcher.log", "download.log", "download.log.old", "startup.log",
                                             "update.log", "update.log.old", "日志收集结果.json", "最近进服记录.json",
                                             "环境信息.txt", "诊断说明.txt", "运行与下载状态.json",
                                             "进服与游戏日志收集.json"}));
  EXPECT_EQ(entries.at("download.log").find(kToken), std::string::npos);
  // Masking takes out the token and leaves the other lines of the log.
  EXPECT_NE(entries.at("download.log").find("plain\n"), std::string::npos);
  EXPECT_EQ(entries.at("beammp-launcher.log"), "beammp-launcher.log line\n") << "the launcher's own words";
  const std::string env_text = entries.at("环境信息.txt");
  EXPECT_EQ(env_text.find('\r'), std::string::npos);
  EXPECT_NE(env_text.find("下载路径: (默认下载目录)\n下载盘剩余: 未知\n"), std::string::npos) << env_text;
  EXPECT_EQ(env_text.find("qel-desk"), std::string::npos) << "the computer name is masked";
  const json results = json::parse(entries.at("日志收集结果.json"));
  // Results keep a fixed order in which each log is followed by its .old, so index 3 is
  // startup.log.old. A missing log is an entry with an error, not a failed export.
  EXPECT_EQ(results[3], json({{"error", not_found_text()}, {"file", "startup.log.old"}, {"os_error", nullptr}}));
  EXPECT_EQ(results[0]["file"], "download.log");
  EXPECT_TRUE(results[0]["copied_bytes"].is_number_unsigned());

  EXPECT_EQ(f.revealed, std::vector<fs::path>{archive});
  // The whole list is compared, so any further log line would fail here too.
  EXPECT_EQ(f.log_lines,
            (std::vector<std::string>{"download.log: DIAG 开始导出诊断包",
                                      "download.log: DIAG 已导出诊断包 岚途客下载站_诊断_1765000000123.zip"}));
  EXPECT_FALSE(f.staging_left());

  // The same name again: the archive step fails, the first archive stays whole.
  const auto before = read_file(archive);
  r = export_diagnostics_package({"1.0", std::nullopt, false}, f.env);
  ASSERT_TRUE(r);
  // A failed archive step is an answer with ok set to false, not an Error; callers must look at
  // both.
  EXPECT_EQ(r.value(), json({{"ok", false}, {"error", "诊断包压缩失败，请检查桌面写入权限和磁盘空间"}}));
  EXPECT_EQ(read_file(archive), before);
  EXPECT_FALSE(f.staging_left());
}

TEST(ExportDiagnosticsPackage, WithoutADesktopTheArchiveGoesToTheTemporaryFolder) {
  struct Case {
    const char* what;
    std::function<void(Fixture&)> arrange;
  } cases[] = {
      {"no desktop known", [](Fixture& f) { f.env.desktop.reset(); }},
      {"the Desktop folder does not exist", [](Fixture& f) { fs::remove(f.desktop); }},
      {"a file named Desktop",
       [](Fixture& f) {
         // The folder is still empty, so a plain remove is enough before a file takes its name.
         fs::remove(f.desktop);
         write_file(f.desktop, "not a folder");
       }},
  };
  for (const auto& c : cases) {
    Fixture f;
    c.arrange(f);
    // What this returns is what the answer reports as copied.
    f.env.copy_to_clipboard = [](const fs::path&) { return true; };
    auto r = export_diagnostics_package({"1.0", std::nullopt, false}, f.env);
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    EXPECT_EQ(r.value()["ok"], true) << c.what << ": " << r.value().dump();
    EXPECT_EQ(r.value()["path"], (f.temp / fs::u8path("岚途客下载站_诊断_1765000000123.zip")).string()) << c.what;
    EXPECT_EQ(r.value()["copied"], true) << c.what;
    // Staging folder and archive share this folder here, so cleaning up must take the one and
    // spare the other.
    EXPECT_EQ(fs::directory_iterator(f.temp)->path().extension(), ".zip") << c.what << ": only the archive is left";
  }
}

TEST(ExportDiagnosticsPackage, OneExportAtATimeAndTheFlagIsAlwaysReleased) {
  Fixture f;
  // The first export sets entered once it is inside the clipboard callback and stays there until
  // leave is set, so it is surely running when the second one starts.
  std::promise<void> entered, leave;
  auto left = leave.get_future().share();
  f.env.copy_to_clipboard = [&](const fs::path&) {
    entered.set_value();
    left.wait();
    return false;
  };
  auto first = std::async(std::launch::async, [&] {
    return export_diagnostics_package({"1.0", std::nullopt, false}, f.env);
  });
  // The first export may end without reaching the clipboard: that fails here, never waits.
  auto inside = entered.get_future();
  while (inside.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    if (first.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      auto early = first.get();
      FAIL() << "the first export ended before the clipboard step: " << (early ? early->dump() : early.error());
    }
  }
  // A fixture of its own, so the refusal cannot come from shared folders or a shared environment.
  Fixture g;
  auto second = export_diagnostics_package({"1.0", std::nullopt, false}, g.env);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "已有诊断导出正在进行");
  // Has to come before first.get(), which would otherwise wait for an export that is itself
  // waiting.
  leave.set_value();
  EXPECT_TRUE(first.get());

  // The exception passes through the export to the caller, and the staging folder must be gone all
  // the same. Getting as far as this callback also shows that the first export gave the flag back.
  g.env.config_snapshot = []() -> json { throw std::runtime_error("broken"); };
  EXPECT_THROW((void)export_diagnostics_package({"1.0", std::nullopt, false}, g.env), std::runtime_error);
  EXPECT_FALSE(g.staging_left());

  // Succeeds only if the flag was released on the way out of the exception as well.
  Fixture h;
  EXPECT_TRUE(export_diagnostics_package({"1.0", std::nullopt, false}, h.env)) << "the flag was released";
}

TEST(ExportDiagnosticsPackage, AnAccountSwitchDuringTheExportIsRefused) {
  Fixture f;
  f.account->set_account("1001");
  // Runs after the export has begun, so the account at its end is no longer the one it started
  // with.
  f.env.config_snapshot = [&] {
    f.account->set_account("2002");
    return json::object();
  };
  auto r = export_diagnostics_package({"1.0", std::nullopt, false}, f.env);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "账号已变化，已停止导出；请在当前账号重新导出");
  EXPECT_FALSE(f.staging_left());
  EXPECT_TRUE(fs::is_empty(f.desktop));
}

// Whatever takes a file the export wrote out of its staging folder before the archive is made
// (another program clearing the temporary folder), the export never reports an archive made
// without it, and leaves no such archive.
TEST(ExportDiagnosticsPackage, AnArchiveThatWouldLackAFileItWroteIsNeverReportedMade) {
  // Each is lost in a run of its own: a state report, a copied log and the explanatory text.
  for (const char* lost : {"运行与下载状态.json", "download.log", "诊断说明.txt"}) {
    SCOPED_TRACE(lost);
    Fixture f;
    // The environment text is the last thing written before the archive.
    f.env.clock.local_now = [&f, lost] {
      // Deletes only once the log results are there, so a clock call before that point would
      // change nothing.
      for (const auto& e : fs::directory_iterator(f.temp))
        if (e.is_directory() && fs::exists(e.path() / fs::u8path("日志收集结果.json")))
          fs::remove(e.path() / fs::u8path(lost));
      return std::string("2025-12-06 05:46:40");
    };
    auto r = export_diagnostics_package({"1.0", std::nullopt, false}, f.env);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r.value(), json({{"ok", false}, {"error", "诊断包压缩失败，请检查桌面写入权限和磁盘空间"}}));
    EXPECT_TRUE(fs::is_empty(f.desktop));
    EXPECT_FALSE(f.staging_left());
  }
}

// A staging folder that cannot be made, or that something outside takes away while the export
// writes into it (a program clearing the temporary folder), ends the export with a sentence
// saying so, never the system's own text; nothing is left in the temporary folder.
TEST(ExportDiagnosticsPackage, AStagingFolderThatCannotBeWrittenIsSaidSo) {
  struct Case {
    const char* what;
    std::function<void(Fixture&)> arrange;
    std::string sentence;
  } cases[] = {
      {"no temporary folder", [](Fixture& f) { fs::remove(f.temp); },
       "诊断临时目录创建失败，请检查临时目录写入权限和磁盘空间"},
      {"the staging folder removed once made",
       [](Fixture& f) {
         // Called when the staging folder already exists; removing it makes the writes that follow
         // fail.
         f.env.config_snapshot = [&f] {
           for (const auto& e : fs::directory_iterator(f.temp))
             if (e.is_directory()) fs::remove_all(e.path());
           return json::object();
         };
       },
       "诊断临时目录写入失败，请检查临时目录写入权限和磁盘空间"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    c.arrange(f);
    auto r = export_diagnostics_package({"1.0", std::nullopt, false}, f.env);
    // Unlike a failed archive step, these failures come back as an Error.
    ASSERT_FALSE(r) << r->dump();
    EXPECT_EQ(r.error(), c.sentence);
    // The first case removed the temporary folder itself, and is_empty would throw on a missing
    // path, so existence is tested first.
    EXPECT_TRUE(!fs::exists(f.temp) || fs::is_empty(f.temp));
    EXPECT_TRUE(fs::is_empty(f.desktop));
  }
}

// A folder is removed only if it has the staging name and lies directly in the temporary folder;
// either one alone is not enough.
TEST(CleanupDiagStaging, RemovesOnlyItsOwnFolderInTheTemporaryFolder) {
  TempDir t;
  const fs::path temp = t / "tmp";
  struct Case {
    const char* what;
    fs::path folder;
    bool removed;
  } cases[] = {
      {"own staging folder", temp / "qel_diag_1_ab", true},
      {"another name", temp / "other_folder", false},
      {"deeper down", temp / "x" / "qel_diag_1_ab", false},
      {"beside the temporary folder", t / "qel_diag_1_ab", false},
  };
  for (const auto& c : cases) {
    // The inner folder makes sure that a staging folder with content is removed too.
    fs::create_directories(c.folder / "inner");
    cleanup_diag_staging(c.folder, temp);
    EXPECT_EQ(!fs::exists(c.folder), c.removed) << c.what;
  }
}

}  // namespace
}  // namespace qel
