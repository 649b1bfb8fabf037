/*
 * Checks the functions that work out where the game keeps its user folder, from ini text, log
 * text, folder layout, records of a moved folder and folder names. Most tests run a table of
 * inputs with expected answers, building any files they need in a temporary folder. The migration
 * test chains records made by shortcut_to and, besides the folder found, checks the budget and the
 * visited set that one walk shares across its steps.
 */
#include "game_directory/evidence.hpp"

#include <gtest/gtest.h>

#include "game_folder_support.hpp"
#include "platform/links_support.hpp"
#include "platform/host.hpp"

namespace qel::game_directory {
namespace {

using testing::mkdirs;
using testing::numbered_bytes;
using testing::put;
using testing::TempDir;

// The first non-empty value wins: with two empty entries before it, "/later" is returned. Repeated
// byte order marks, blanks and nested quotes around the value are stripped, commented lines are
// skipped, and the key must match in full and in letter case.
TEST(IniValue, Lookups) {
  const struct {
    const char* text;
    const char* key;
    std::optional<std::string> value;
  } cases[] = {
      {"userFolder=/a", "userFolder", "/a"},
      {"\xEF\xBB\xBF\xEF\xBB\xBFuserFolder = \"/a b\" \r\nx=1", "userFolder", "/a b"},
      {"  userFolder\t=  \"\"/a\"\"  ", "userFolder", "/a"},
      {"userFolder=\nuserFolder = \"\"\nuserFolder=/later", "userFolder", "/later"},
      {";userFolder=/commented\n# userFolder=/too\nuserFolder=/real", "userFolder", "/real"},
      {"userFolderX=/other\nuserfolder=/case", "userFolder", std::nullopt},
      {"userFolder /no-equals", "userFolder", std::nullopt},
      {"version=0.32\r\n", "version", "0.32"},
      {"", "userFolder", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ini_value(c.text, c.key), c.value) << c.text;
}

TEST(LogHeadAndTail, ByteRanges) {
  TempDir t;
  // Up to 131072 bytes the file is returned whole; beyond that, only the first and last 65536
  // bytes. For 200000 bytes the tail starts at 200000 - 65536 = 134464, and the two pieces are
  // joined with nothing between them.
  const struct {
    std::size_t size;
    std::vector<std::pair<std::size_t, std::size_t>> ranges;  // [from, to) of the file
  } cases[] = {
      {1000, {{0, 1000}}},
      {65536, {{0, 65536}}},
      {131072, {{0, 131072}}},
      {200000, {{0, 65536}, {134464, 200000}}},
  };
  for (const auto& c : cases) {
    const std::string bytes = numbered_bytes(c.size);
    put(t / "beamng.log", bytes);
    std::string expected;
    for (auto [from, to] : c.ranges) expected += bytes.substr(from, to - from);
    EXPECT_EQ(read_log_head_and_tail(t / "beamng.log"), expected) << c.size;
  }
  // A byte that is not valid UTF-8 comes back as the three-byte replacement character, so callers
  // get valid text even from a damaged log.
  put(t / "bad.log", "ok\xff");
  EXPECT_EQ(read_log_head_and_tail(t / "bad.log"), "ok\xEF\xBF\xBD");
#ifndef _WIN32  // Wine cannot make links
  std::filesystem::create_symlink(t / "bad.log", t / "link.log");
  EXPECT_FALSE(read_log_head_and_tail(t / "link.log"));
#endif
}

TEST(LogNamesUserFolder, UserPathLines) {
  TempDir t;
  // The space in the folder name matters: a reader that ended the path at the first blank would
  // fail the unquoted cases.
  const auto u = mkdirs(t / "Beam NG" / "current");
  const std::string f = u.string();
  qel::testing::PlantedLinks links;
  QEL_PLANT_LINK(links, u, t / "alias");
  // The label is accepted in any letter case, with or without its space, and before a colon or an
  // equals sign. The path must then be absolute and name the same folder: a trailing slash or a
  // link is fine, but one extra character makes it another path.
  const struct {
    std::string text;
    bool names;
  } cases[] = {
      {"Init\nUser Path: " + f + "\n", true},
      {"  USERPATH: \"" + f + "\" (custom path set by launcher)", true},
      {"uSeR PaTh: " + f + " (Custom Path set by launcher)", true},
      {"userpath = '" + f + "'", true},
      {"user folder: " + (t / "alias").string(), true},  // the same folder through a link
      {"user path: \"" + f, true},                       // no closing quote: to the end
      {"user path: " + f + "/", true},
      {"User Path: " + f + "x", false},
      {"User Path: Beam NG/current", false},  // relative
      {"Log: nothing here", false},
      {std::string(1000, '\n') + "User Path: " + f, false},  // line 1,001
      {std::string(999, '\n') + "User Path: " + f, true},    // line 1,000
  };
  for (const auto& c : cases) EXPECT_EQ(log_names_user_folder(c.text, u), c.names) << c.text.substr(0, 80);
}

TEST(LayoutModsFolder, FirstMatchingSignWins) {
  TempDir t;
  const auto base = t.path();
  // Creates one tree and returns its path. It is called while the table below is initialised, so
  // all trees exist before the first lookup.
  auto layout = [&](const std::string& name, std::initializer_list<const char*> dirs,
                    std::initializer_list<const char*> files = {}) {
    const auto f = mkdirs(base / name);
    for (const char* d : dirs) mkdirs(f / d);
    for (const char* file : files) put(f / file);
    return f;
  };
  // An existing "current/mods" wins, then the folder's own "mods", then "settings" or a log, which
  // point to "mods" even if it is not there yet, then "current". After these comes the version
  // from the ini, and last a sole subfolder holding "mods". Backups do not count, so 0.31 beside
  // "0.30-BackUp" is still the only one, while 0.31 beside 0.30 is ambiguous.
  const struct {
    std::filesystem::path folder;
    std::optional<std::string> mods;  // relative to the folder
  } cases[] = {
      {layout("a", {"current/mods", "mods"}), "current/mods"},
      {layout("b", {"mods", "settings", "current"}), "mods"},
      {layout("c", {"settings", "current"}), "mods"},
      {layout("d", {"current"}, {"beamng.log"}), "mods"},
      {layout("e", {"current", "0.32/mods"}), "current/mods"},
      {layout("f", {"0.32/mods", "0.31/mods"}), "0.32/mods"},   // the ini's version first
      {layout("g", {"0.31/mods", "0.30/mods"}), std::nullopt},  // two others: no answer
      {layout("h", {"0.31/mods", "0.30-BackUp/mods"}), "0.31/mods"},
      {layout("i", {"only/mods", "plain"}), "only/mods"},
      {layout("j", {}), std::nullopt},
      {base / "missing", std::nullopt},
  };
  for (const auto& c : cases) {
    auto mods = find_layout_mods_folder(c.folder, "0.32");
    EXPECT_EQ(mods, c.mods ? std::optional(c.folder / *c.mods) : std::nullopt) << c.folder;
  }
  EXPECT_EQ(find_layout_mods_folder(base / "f", ""), std::nullopt);  // without a version, two
}

// A migration record: a few header bytes, the target as ASCII and as UTF-16LE.
std::string shortcut_to(const std::string& target, bool ascii = true, bool utf16 = true) {
  // The explicit length is needed because the text contains zero bytes; built from the literal
  // alone, the string would end at the first of them.
  std::string bytes = std::string("L\0\0\0\x01\x14\x02\0", 8);
  if (ascii) bytes += target + std::string("\0\x05", 2);
  if (utf16) {
    // A zero byte after each character gives valid UTF-16LE for ASCII targets only, so test paths
    // must stay ASCII.
    for (char c : target) bytes += std::string{c, '\0'};
    bytes += std::string("\0\0", 2);
  }
  return bytes;
}

TEST(MigrationWalk, FollowsRecordsWithinDepthAndBudget) {
  TempDir t;
  const auto root = t.path();
  // root/k0 -> k1 -> ... -> k10, only k10 has a user-folder layout.
  for (int i = 0; i <= 10; ++i) mkdirs(root / ("k" + std::to_string(i)));
  mkdirs(root / "k10/settings");
  auto link = [&](int from, int to, bool ascii = true, bool utf16 = true) {
    put(root / ("k" + std::to_string(from)) / "moved here.lnk",
        shortcut_to((root / ("k" + std::to_string(to))).string(), ascii, utf16));
  };
  // Even folders get an ASCII-only record and odd ones a UTF-16-only record, so the walk reaches
  // k10 only if it reads both forms.
  for (int i = 0; i < 10; ++i) link(i, i + 1, i % 2 == 0, i % 2 == 1);

  // Each call starts with its own copy of the budget and an empty visited set, so one walk cannot
  // affect the next.
  auto walk = [&](int start, int budget) {
    std::set<std::filesystem::path> visited;
    return walk_user_folders(root / ("k" + std::to_string(start)), "", budget, visited, 0);
  };
  EXPECT_EQ(walk(1, 16), root / "k10/mods");  // k1 visits k1..k9 (depth 0..8) and finds k10
  EXPECT_EQ(walk(0, 16), std::nullopt);       // k10 would need depth 9 from k0
  // Each visit costs one: k1 to k8 use up all eight, and k9, whose record names k10, is not
  // reached.
  EXPECT_EQ(walk(1, 8), std::nullopt);        // budget runs out first

  // A record pointing back at its own folder, relative texts and a link as record.
  mkdirs(root / "self");
  put(root / "self/moved here.lnk", shortcut_to((root / "self").string()));
  // A named variable, because the walk lowers it in place and the amount left is checked
  // afterwards.
  int budget = 16;
  std::set<std::filesystem::path> visited;
  EXPECT_EQ(walk_user_folders(root / "self", "", budget, visited, 0), std::nullopt);
  EXPECT_EQ(budget, 14);  // the second visit is paid for before the visited set stops it

  mkdirs(root / "rel/next/settings");
  put(root / "rel/moved here.lnk", shortcut_to(".\\next"));
  budget = 16;
  visited.clear();
  // The relative target is resolved against the record's own folder. Paths compare element by
  // element, so the "." that stays in the result has to appear in the expected path.
  EXPECT_EQ(walk_user_folders(root / "rel", "", budget, visited, 0), root / "rel/./next/mods");
  // Only "rel" is paid for: "next" is recognised by its layout without a visit of its own.
  EXPECT_EQ(budget, 15);

#ifndef _WIN32  // Wine cannot make links
  mkdirs(root / "linked");
  std::filesystem::create_symlink(root / "rel/moved here.lnk", root / "linked/moved here.lnk");
  budget = 16;
  visited.clear();
  EXPECT_EQ(walk_user_folders(root / "linked", "", budget, visited, 0), std::nullopt);
#endif
}

TEST(PathLikeText, KeptForms) {
  // Text is kept from four bytes on, if it starts with a drive letter, colon and slash, with a dot
  // or two and a backslash, or with a slash. So ".\xy" stays and ".\x" goes. Surrounding blanks
  // and quotes are removed first.
  const struct {
    std::string text;
    std::optional<std::string> kept;
  } cases[] = {
      {"C:\\Users\\u\\BeamNG", "C:\\Users\\u\\BeamNG"},
      {"  \"d:/games\"'\0", "d:/games"},
      {"..\\up", "..\\up"},
      {".\\xy", ".\\xy"},
      {".\\x", std::nullopt},  // three bytes
      {"/home/u", "/home/u"},
      {"C:\\", std::nullopt},  // three bytes
      {"1:\\x", std::nullopt},
      {"C:x\\y", std::nullopt},
      {"relative\\x", std::nullopt},
      {"../up", std::nullopt},
  };
  for (const auto& c : cases) {
    // The function appends to the list and reports nothing else, so a fresh list per case is
    // needed: if it is still empty, the text was dropped.
    std::vector<std::string> texts;
    push_path_like_text(texts, c.text);
    EXPECT_EQ(texts.empty() ? std::nullopt : std::optional(texts[0]), c.kept) << c.text;
  }
}

TEST(VersionFolders, NamesThatLookLikeVersions) {
  TempDir t;
  // A version name is "0." followed by nothing but digits and dots, which rules out "0.32-backup",
  // "0.3a" and "1.0".
  for (const char* name : {"0.32", "0.30.6", "0.", "0.32-backup", "1.0", "0.3a", "current"}) mkdirs(t / name);
  put(t / "0.29");  // files qualify too: the caller tests for folders
  std::vector<std::string> names;
  for (const auto& p : list_version_folders(t.path())) names.push_back(p.filename().string());
  // Directory listings come in no fixed order, so the names are sorted before comparing. "0."
  // sorts ahead of the longer names, which is why it is inserted at the front below.
  std::sort(names.begin(), names.end());
  // Windows drops a name's trailing dot: "0." becomes a folder "0", no version.
  std::vector<std::string> expected{"0.29", "0.30.6", "0.32"};
  if (!platform::kOnWindows) expected.insert(expected.begin(), "0.");
  EXPECT_EQ(names, expected);

  TempDir crowded;
  // Seventy matching folders exceed the limit of 64. Which ones are kept depends on the listing
  // order, so only the count is checked.
  for (int i = 0; i < 70; ++i) mkdirs(crowded / ("0." + std::to_string(i)));
  EXPECT_EQ(list_version_folders(crowded.path()).size(), 64u);
}

}  // namespace
}  // namespace qel::game_directory
