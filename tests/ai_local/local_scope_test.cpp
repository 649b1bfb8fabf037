// Roots, relative paths and containment on real folders under a temporary root.
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <fstream>

#include <gtest/gtest.h>

#include "ai_local/local_scope.hpp"
#include "platform/capped_read.hpp"
#include "platform/links_support.hpp"
#include "platform/temp_dir_support.hpp"

namespace qel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Expected for paths that climb upwards or start at a filesystem root or network share, in
// contrast to kInvalid, which covers forbidden characters, names and lengths.
constexpr const char* kRelativeOnly = "只允许授权目录内的相对路径";
constexpr const char* kInvalid = "路径无效";

// An accepted path is shown with a leading "=", so an empty path ("=") cannot be confused with an
// error. The names are joined with "/" whichever separator the input used.
std::string outcome(const Result<RelativePath>& r) {
  if (!r) return r.error();
  std::string joined;
  for (const auto& n : r->names) joined += (joined.empty() ? "" : "/") + n;
  return "=" + joined;
}

TEST(RelativePaths, OnlyPlainNamesBelowTheRootPass) {
  // An absent path and an empty one both mean the root. Repeated separators and "." disappear, but
  // "a/../b" is refused rather than shortened to "b". A colon is refused anywhere, which covers
  // drives as well as "a:s". 800 characters pass and 801 do not. The text with a zero byte needs
  // its length of 3 given, or it would end after "a".
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "="},
      {"", "="},
      {"./a/", "=a"},
      {"a\\\\b//c", "=a/b/c"},
      {"a/./b/", "=a/b"},
      {"..", kRelativeOnly},
      {"a/../b", kRelativeOnly},
      {"\\x", kRelativeOnly},
      {"/etc/passwd", kRelativeOnly},
      {"//srv/share", kRelativeOnly},
      {"C:x", kInvalid},
      {"C:\\Windows", kInvalid},
      {"a:s", kInvalid},
      {std::string("a\0b", 3), kInvalid},
      {std::string(800, 'a'), "=" + std::string(800, 'a')},
      {std::string(801, 'a'), kInvalid},
      {"settings/CREDENTIAL.txt", "不能读取账号、密钥、凭据或授权通道文件"},
  };
  // These results must not depend on the platform, so each input is parsed with the Windows rules
  // off and on.
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text ? *text : "(absent)");
    EXPECT_EQ(outcome(parse_relative_path(text, false)), want);
    EXPECT_EQ(outcome(parse_relative_path(text, true)), want);
  }
}

// With the Windows rules a component Windows would read as a device or under another name
// ("key." opens "key") is an invalid path; elsewhere it is an ordinary name.
TEST(RelativePaths, WindowsRulesRefuseDevicesAndTrailingDotsOrSpaces) {
  // The second value is the result without the Windows rules, where these are ordinary names; with
  // them, all are refused. A device name counts even with an extension, as in "con.txt".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"settings/con.txt", "=settings/con.txt"},     {"NUL", "=NUL"},
      {"mods/COM1.zip", "=mods/COM1.zip"},           {"settings/game.ini.", "=settings/game.ini."},
      {"settings /game.ini", "=settings /game.ini"}, {"a?b", "=a?b"},
  };
  for (const auto& [text, elsewhere] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(outcome(parse_relative_path(text, false)), elsewhere);
    EXPECT_EQ(outcome(parse_relative_path(text, true)), kInvalid);
  }
  EXPECT_EQ(outcome(parse_relative_path("key.", true)), kInvalid);
  // A name that merely begins like a device is still allowed.
  EXPECT_EQ(outcome(parse_relative_path("settings/console.txt", true)), "=settings/console.txt");
}

// Pairs names that must be caught with close neighbours that must not, so that loosening or
// tightening the match shows up on one side or the other.
TEST(RelativePaths, SensitiveNamesAreFoundInAnyCase) {
  // The escaped character is the Kelvin sign, whose lower-case form is an ordinary "k", so
  // ignoring case for ASCII letters alone would let that name through. A sensitive folder name
  // also covers what lies below it.
  for (const char* p : {"CREDENTIAL", "a/MyCredentials.txt", "x.KEY", "x.\u212AEY", ".ENV.local", ".env", "Key",
                        "LoginUsers/x", "config/loginusers.vdf", "ai-repair-backups/1",
                        "settings/qel-download-join.json", "dpapi.bin", "AUTH_TOKEN", "server.pem"})
    EXPECT_TRUE(is_sensitive_path(p)) << p;
  // "key" counts as a whole name or as the final extension, not as part of a longer word or in
  // front of another extension.
  for (const char* p :
       {"keyboard", "monkey", "keys", "x.keys", "mods/key.zip", "env", "a.envy/..x", "settings/game.ini"})
    EXPECT_FALSE(is_sensitive_path(p)) << p;
}

// Answers from two optional folders set by the test. An empty one gives an error, which is how the
// tests express that nothing was configured.
class FakeJoin final : public JoinService {
 public:
  Result<fs::path> resolve_game_user_folder(const nlohmann::json&) override {
    if (!mods) return Error{"未找到游戏用户目录，请在设置中选择线下模组目录"};
    return *mods;
  }
  Result<LauncherPaths> resolve_launcher_paths(const nlohmann::json&, const std::string& fallback) override {
    // Discovery is expected to pass no fallback of its own.
    EXPECT_EQ(fallback, "");
    if (!working) return Error{"请选择 BeamMP-Launcher.exe"};
    return LauncherPaths{*working / "BeamMP-Launcher.exe", *working};
  }
  std::optional<fs::path> mods, working;
};

// Goes through the configurations one after another with a made-up environment and a fake join
// service, so the result does not depend on the machine's own home folder or settings.
TEST(LocalRootsTest, RootsComeFromTheConfigurationAndSkipTheUsersOwnFolders) {
  TempDir tmp;
  // The expected roots are compared as exact paths, so a link in the temporary folder's own path
  // has to be resolved first.
  const fs::path base = fs::canonical(tmp.path());
  const fs::path home = base / "home";
  fs::create_directories(home / "Downloads" / "mods");
  fs::create_directories(base / "game" / "mods");
  fs::create_directories(base / "launcher");
  fs::create_directories(base / "station" / "mods");
  std::ofstream(base / "station" / "beammp-launcher") << "x";  // the join's names, any case
  // A folder of the system: on Windows the one WINDIR names.
  const fs::path system = platform::kOnWindows ? base / "Windows" : fs::path("/usr");
  if (platform::kOnWindows) fs::create_directories(system);
  // Supplies just the variables this test needs and reports others as unset.
  auto env = [&](std::string_view name) -> std::optional<std::string> {
    if (name == (platform::kOnWindows ? "USERPROFILE" : "HOME")) return home.string();
    if (platform::kOnWindows && name == "WINDIR") return system.string();
    return std::nullopt;
  };
  FakeJoin join;

  // Nothing configured.
  EXPECT_TRUE(discover_local_roots(nlohmann::json::object(), join, env).empty());
  // An empty set of roots also has a fixed id, so having no roots can be compared like any other
  // scope.
  EXPECT_EQ(local_scope_id({}), "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");

  // The download folder's parent holds the launcher: both roots; the game from its mods folder.
  join.mods = base / "game" / "mods";
  nlohmann::json cfg = {{"dlPath", (base / "station" / "mods").string()}};
  LocalRoots roots = discover_local_roots(cfg, join, env);
  // The download folder is taken as it is, station is added because it holds the launcher, and
  // base/game follows from the mods folder base/game/mods.
  EXPECT_EQ(
      roots,
      (LocalRoots{{"downloads", base / "station" / "mods"}, {"game", base / "game"}, {"launcher", base / "station"}}));
  const std::string id = local_scope_id(roots);
  EXPECT_EQ(id.size(), 64u);

  // A configured launcher working folder replaces it, and the scope id changes.
  join.working = base / "launcher";
  // The download folder is unchanged, so the launcher moves from station to the configured folder
  // while the other roots stay.
  roots = discover_local_roots(cfg, join, env);
  EXPECT_EQ(roots.at("launcher"), base / "launcher");
  EXPECT_NE(local_scope_id(roots), id);

  // The home folder itself is dropped; a folder inside it stays.
  join = FakeJoin{};
  EXPECT_TRUE(discover_local_roots({{"dlPath", home.string()}}, join, env).empty());
  EXPECT_EQ(discover_local_roots({{"dlPath", (home / "Downloads" / "mods").string()}}, join, env),
            (LocalRoots{{"downloads", home / "Downloads" / "mods"}}));
  // So are a system folder and a filesystem root.
  EXPECT_TRUE(discover_local_roots({{"dlPath", system.string()}}, join, env).empty());
  EXPECT_TRUE(discover_local_roots({{"dlPath", "/"}}, join, env).empty());
}

// The folders named here are never created by the test, because this check compares names with the
// grant and does not need the disk.
TEST(LocalRootsTest, ScopeChecksLookOnlyAtTheCurrentGrant) {
  LocalOperationContext ctx("/srv/backups");
  EXPECT_EQ(check_in_scope(ctx, std::nullopt).error(), "此目录不在已授权范围内");
  ASSERT_TRUE(set_local_authorization(ctx, "1", true, {{"game", "/srv/game"}}, LocalMode::Read));
  // Leaving out the root name selects the game folder, but only when it has been granted; without
  // a grant the same call is refused above.
  EXPECT_EQ(check_in_scope(ctx, std::nullopt).value(), fs::path("/srv/game"));
  EXPECT_EQ(check_in_scope(ctx, "game").value(), fs::path("/srv/game"));
  // Root names must match in case. The next line shows that a known name which was not granted
  // gets the same refusal.
  EXPECT_EQ(check_in_scope(ctx, "Game").error(), "此目录不在已授权范围内");
  EXPECT_EQ(check_in_scope(ctx, "downloads").error(), "此目录不在已授权范围内");
}

// A root with settings/game.ini, a link on the way, a link as the file and a hard-linked file.
class Containment : public ::testing::Test {
 protected:
  // Each link leads to content that can be told from the real one, so a test that reads through it
  // by mistake would see the text "outside secret".
  void SetUp() override {
    root = fs::canonical(tmp.path()) / "root";
    outside = fs::canonical(tmp.path()) / "outside";
    fs::create_directories(root / "settings" / "deep");
    fs::create_directories(outside);
    std::ofstream(root / "settings" / "game.ini") << "inside";
    std::ofstream(outside / "game.ini") << "outside secret";
    QEL_PLANT_LINK(links, root / "settings", root / "inner-link");
    // Wine cannot show a link to a file as one: those cases are left out there.
    file_link = links.plant(outside / "game.ini", root / "settings" / "linked.ini");
    if (!platform::kOnWindows) {
      ASSERT_TRUE(file_link);
    }
    std::ofstream(root / "settings" / "hard.ini") << "two names";
    // The same file now also has a name outside the root, which no check of the path alone could
    // reveal.
    fs::create_hard_link(root / "settings" / "hard.ini", outside / "hard-copy.ini");
  }
  // Runs the chain of parsing, opening the root and resolving, and reports the first refusal or
  // whether the target exists.
  std::string resolve(const std::string& rel, bool allow_missing = false) {
    auto parsed = parse_relative_path(rel);
    if (!parsed) return parsed.error();
    auto target = resolve_in_root(open_root_folder(root).value(), *parsed, allow_missing);
    if (!target) return target.error();
    return target->exists ? "exists" : "missing";
  }
  // Goes one step further than resolve() and opens the target, which is where checks on the file
  // itself, such as a second name, take effect. A failed read gives an empty text.
  std::string read(const std::string& rel) {
    auto target = resolve_in_root(open_root_folder(root).value(), parse_relative_path(rel).value(), false);
    if (!target) return target.error();
    auto file = open_file_guarded(*target);
    if (!file) return file.error();
    std::error_code ec;
    return platform::read_at(*file, 0, 64, ec).value_or("");
  }

  TempDir tmp;
  fs::path root, outside;
  testing::PlantedLinks links;
  bool file_link = false;
};

TEST_F(Containment, EveryStepIsTakenWithoutFollowingLinks) {
  // An empty path stands for the root itself, and a file used as a folder counts as a path that
  // does not exist.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"settings/game.ini", "exists"},
      {"", "exists"},
      {"settings/new.ini", "路径不存在"},
      {"inner-link/game.ini", "不能访问符号链接或重解析路径"},  // even one pointing inside
      {"settings/game.ini/x", "路径不存在"},
  };
  // Included only where the link could be made.
  if (file_link) cases.emplace_back("settings/linked.ini", "不能访问符号链接或重解析路径");
  for (const auto& [rel, want] : cases) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(resolve(rel), want);
  }
  // Allowed to be missing: the last name only.
  EXPECT_EQ(resolve("settings/new.ini", true), "missing");
  // The missing name here is a folder on the way, and allow_missing does not stretch to that.
  EXPECT_EQ(resolve("settings/missing/new.ini", true), "路径不存在");
  // A root that is itself a link.
  QEL_PLANT_LINK(links, root, tmp.path() / "root-link");
  EXPECT_EQ(open_root_folder(tmp.path() / "root-link").error(), "不能访问符号链接或重解析路径");
  EXPECT_EQ(open_root_folder(tmp.path() / "nowhere").error(), "文件或目录不存在");
}

TEST_F(Containment, OnlyASingleRegularFileIsRead) {
  EXPECT_EQ(read("settings/game.ini"), "inside");
  // Refused although the path itself is inside the root and free of links.
  EXPECT_EQ(read("settings/hard.ini"), "不能读取链接文件");
#ifndef _WIN32  // Wine has no FIFO
  // An ordinary open for reading would wait until something writes to the pipe, so the refusal
  // must come without blocking.
  ASSERT_EQ(::mkfifo((root / "settings" / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(read("settings/pipe"), "文件无法读取或正在被占用");
#endif
}

// Both halves resolve first and swap afterwards, which leaves the opening step to notice or
// withstand the change.
TEST_F(Containment, ALinkSwappedInAfterTheCheckIsNeverRead) {
  // The file itself becomes a link to a file outside.
  auto file = resolve_in_root(open_root_folder(root).value(), parse_relative_path("settings/game.ini").value(), false);
  ASSERT_TRUE(file);
  fs::remove(root / "settings" / "game.ini");
  const bool swapped = links.plant(outside / "game.ini", root / "settings" / "game.ini");
  if (!platform::kOnWindows) {
    ASSERT_TRUE(swapped);
  }
  if (swapped) {
    auto opened = open_file_guarded(*file);
    EXPECT_EQ(opened ? std::string("read") : opened.error(), "不能读取链接文件");
  }

  // A folder on the way becomes a link to a folder outside: the checked folder is still used.
  fs::remove(root / "settings" / "game.ini");
  // The planted link, or the empty place it should have taken, is cleared first; this part works
  // on a file one level deeper.
  std::ofstream(root / "settings" / "deep" / "game.ini") << "deep inside";
  std::ofstream(outside / "deep-game.ini") << "outside secret";
  auto deep =
      resolve_in_root(open_root_folder(root).value(), parse_relative_path("settings/deep/game.ini").value(), false);
  ASSERT_TRUE(deep);
  // The resolved target keeps hold of the folder itself, so it still leads to the right place
  // after the rename.
  fs::rename(root / "settings" / "deep", root / "settings" / "deep-moved");
  // outside also contains a game.ini, so opening by path would succeed and return the wrong
  // content instead of failing.
  QEL_PLANT_LINK(links, outside, root / "settings" / "deep");
  auto handle = open_file_guarded(*deep);
  ASSERT_TRUE(handle) << handle.error();
  std::error_code ec;
  EXPECT_EQ(platform::read_at(*handle, 0, 64, ec).value_or(""), "deep inside");
}

}  // namespace
}  // namespace qel
