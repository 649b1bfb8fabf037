/*
 * Checks the Windows naming, entry and command-line helpers against tables of inputs and expected
 * results. The fault classifier must give the same answers on each host, while the single-name
 * check follows kWindowsNameRules. Entry refusal is decided from plain values, so no real link or
 * device is needed, and the command test compares argument lists without starting a process.
 */
#include "platform/windows_names.hpp"

#include <gtest/gtest.h>

#include "platform/folder_handle.hpp"
#include "platform/windows_commands.hpp"

namespace qel::platform {
namespace {

using F = WindowsNameFault;

TEST(WindowsNames, NamesWindowsWouldReadAsSomethingElse) {
  // Each row names the one fault reported, so the table also fixes which fault wins. Device names
  // match in either case on the part before the first dot, even with a space before it: Con.tar.gz
  // and "CON .txt" are devices, console.txt and COM10 are not. The length 5 keeps the embedded
  // zero byte; without it the string would end at nul and count as a device.
  const std::vector<std::pair<std::string, F>> cases = {
      {"mod.zip", F::None},
      {"模组 v2.zip", F::None},
      {".hidden", F::None},
      {"console.txt", F::None},
      {"COM10", F::None},
      {"LPT", F::None},
      {"nullable.zip", F::None},
      {"", F::Empty},
      {".", F::Empty},
      {"..", F::Empty},
      {"a\\b", F::Separator},
      {"a/b", F::Separator},
      {"a.zip:evil", F::Stream},
      {"a.zip::$DATA", F::Stream},
      {"C:", F::Stream},
      {"a?.zip", F::ForbiddenCharacter},
      {"a*", F::ForbiddenCharacter},
      {"a<b>", F::ForbiddenCharacter},
      {"a|b", F::ForbiddenCharacter},
      {"\"q\"", F::ForbiddenCharacter},
      {"tab\there", F::ForbiddenCharacter},
      {std::string("nul\0x", 5), F::ForbiddenCharacter},
      {"CON", F::Device},
      {"con", F::Device},
      {"NUL", F::Device},
      {"nul.zip", F::Device},
      {"con.txt", F::Device},
      {"Con.tar.gz", F::Device},
      {"CON .txt", F::Device},
      {"prn", F::Device},
      {"AUX.log", F::Device},
      {"COM1", F::Device},
      {"com9.zip", F::Device},
      {"LPT1", F::Device},
      {"lpt0", F::Device},
      {"COM\xc2\xb9", F::Device},
      {"CONIN$", F::Device},
      {"conout$.txt", F::Device},
      {"mod.zip.", F::TrailingDotOrSpace},
      {"mod.zip ", F::TrailingDotOrSpace},
      {"...", F::TrailingDotOrSpace},
      {"key.", F::TrailingDotOrSpace},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(windows_name_fault(name), want) << name;
}

TEST(WindowsNames, SingleNamesFollowTheWindowsRulesOnlyOnWindows) {
  // Each of these has a fault in the table above, yet is a plain name where the Windows rules are
  // off, so the expected value flips with the constant.
  for (const char* name : {"con.txt", "mod.zip.", "mod.zip ", "a.zip:evil", "COM1"})
    EXPECT_EQ(is_single_name(name), !kWindowsNameRules) << name;
  for (const char* name : {"", "..", "a/b"}) EXPECT_FALSE(is_single_name(name)) << name;
  EXPECT_TRUE(is_single_name("mod.zip"));
}

// Wine cannot create reparse points, so the decision on what an opened entry reports is
// tested here on its own, on every host.
TEST(WindowsNames, AnOpenedEntryIsRefusedByItsAttributes) {
  constexpr std::uint32_t kNormal = 0x80, kDir = kWinAttrDirectory, kReparse = kWinAttrReparsePoint;
  struct Case {
    std::uint32_t attributes;
    bool on_disk;
    bool listed;
    WantedEntry wanted;
    std::optional<std::errc> want;
  };
  // The link check wins over the kind check: a junction wanted as a file reports a link, not
  // is_a_directory. A link seen in the listing is enough to refuse, whatever the attributes say.
  const std::vector<Case> cases = {
      {kNormal, true, false, WantedEntry::File, std::nullopt},
      {kDir, true, false, WantedEntry::Folder, std::nullopt},
      {kReparse, true, false, WantedEntry::File, std::errc::too_many_symbolic_link_levels},           // file link
      {kDir | kReparse, true, false, WantedEntry::Folder, std::errc::too_many_symbolic_link_levels},  // junction
      {kDir | kReparse, true, false, WantedEntry::File, std::errc::too_many_symbolic_link_levels},
      {kDir, true, true, WantedEntry::Folder, std::errc::too_many_symbolic_link_levels},  // seen only in the listing
      {kNormal, true, true, WantedEntry::File, std::errc::too_many_symbolic_link_levels},
      {kDir, true, false, WantedEntry::File, std::errc::is_a_directory},
      {kNormal, true, false, WantedEntry::Folder, std::errc::not_a_directory},
      {0, false, false, WantedEntry::File, std::errc::invalid_argument},  // a pipe or a device
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windows_entry_refusal(c.attributes, c.on_disk, c.listed, c.wanted), c.want)
        << std::hex << c.attributes << " disk=" << c.on_disk << " listed=" << c.listed;
  }
}

TEST(WindowsCommands, PathsBelowAFolderAndTheExplorersArguments) {
  // Separators of either kind at the folder's end become one backslash, and inner ones stay:
  // D:/Games// with a\b gives D:/Games\a\b. An empty folder adds no separator.
  const std::vector<std::pair<std::pair<std::string, std::string>, std::string>> joins = {
      {{"C:\\Windows", "System32"}, "C:\\Windows\\System32"},
      {{"C:\\Windows\\", "explorer.exe"}, "C:\\Windows\\explorer.exe"},
      {{"C:\\", "x"}, "C:\\x"},
      {{"D:/Games//", "a\\b"}, "D:/Games\\a\\b"},
      {{"", "x.exe"}, "x.exe"},
  };
  for (const auto& [in, out] : joins)
    EXPECT_EQ(windows_path_join(std::string_view(in.first), in.second), out) << in.first;
  EXPECT_EQ(windows_path_join(std::filesystem::path("C:\\Windows\\System32"), kPowerShellInSystemFolder),
            "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");

  using Argv = std::vector<std::string>;
  // The space, the comma and the non-ASCII letters must reach the argument unchanged, with no
  // quotes added.
  const std::string file = "C:\\Users\\me\\Desktop\\诊断 包,1.zip";
  EXPECT_EQ(explorer_command("C:\\Windows", file, ExplorerAction::Open), (Argv{"C:\\Windows\\explorer.exe", file}));
  EXPECT_EQ(explorer_command("C:\\Windows", file, ExplorerAction::Select),
            (Argv{"C:\\Windows\\explorer.exe", "/select,", file}));
  EXPECT_EQ(explorer_command("C:\\Windows\\", file, ExplorerAction::SelectAsOneArgument),
            (Argv{"C:\\Windows\\explorer.exe", "/select," + file}));
}

}  // namespace
}  // namespace qel::platform
