/*
 * Checks the JSON report built from the settings, the running downloads and the download folder.
 * Values that cannot be had are null in it, and a folder that cannot be listed gives an error text
 * instead of ending the report. The folder scan is tested with real files and, through
 * scan_partial_files, with a made-up listing that can fail at chosen places. Both lists in the
 * report stop at 50 items, and the scan also stops after 2,000 examined entries.
 */
#include "diagnostics/download_stats.hpp"

#include <gtest/gtest.h>

#include "platform/os_text_support.hpp"
#include "platform/temp_dir_support.hpp"

namespace qel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::not_found_text;
using testing::TempDir;
using testing::write_file;

TEST(DownloadDirectoryStats, WithoutAFolderOnlyTheProcessIsDescribed) {
  DlSessions sessions;
  // No path, an empty path and a path of the wrong type are all treated as no folder.
  for (const json& cfg : {json::object(), json{{"dlPath", ""}}, json{{"dlPath", 7}}}) {
    const json s = download_directory_stats(cfg, sessions, "9.9.9");
    EXPECT_EQ(s["download_path"], "");
    EXPECT_EQ(s["download_directory"], nullptr);
    EXPECT_EQ(s["free_bytes"], nullptr);
    EXPECT_EQ(s["partial_files"], json::array());
    EXPECT_EQ(s["partial_scan_truncated"], false);
    EXPECT_EQ(s["partial_scan_error"], nullptr);
    EXPECT_EQ(s["app_version"], "9.9.9");
#ifdef _WIN32
    EXPECT_EQ(s["os"], "windows");
#else
    EXPECT_EQ(s["os"], "linux");
#endif
    EXPECT_EQ(s["pending_count"], 0);
    EXPECT_TRUE(s["exe_path"].is_string());
    EXPECT_GE(s["cpu_threads"].get<int>(), 1);
  }
}

TEST(DownloadDirectoryStats, AMissingFolderGivesItsListingFailure) {
  TempDir t;
  DlSessions sessions;
  const json s = download_directory_stats({{"dlPath", (t / "gone").string()}}, sessions, "v");
  EXPECT_EQ(s["download_directory"]["exists"], false);
  EXPECT_EQ(s["partial_scan_error"], not_found_text());
}

TEST(DownloadDirectoryStats, ListsUnfinishedDownloadsWithTheirDigests) {
  TempDir t;
  // Sixty-four characters, the length of a SHA-256 in hex; the report gives it back in upper case
  // as stored.
  const std::string digest(64, 'A');
  write_file(t / "a.part", "x");
  write_file(t / "a.part.meta", json{{"sha256", digest}, {"size", 1}}.dump());
  write_file(t / "b.part", "x");
  // An empty digest is kept as an empty string, whereas one of the wrong length, as for c.part
  // below, becomes null.
  write_file(t / "b.part.meta", json{{"sha256", ""}, {"size", 1}}.dump());
  write_file(t / "c.part", "x");
  write_file(t / "c.part.meta", json{{"sha256", "short"}}.dump());
  // The suffix is matched with its case, so this is not listed. Where file names ignore case it
  // rewrites a.part with the same content, and the count of four holds either way.
  write_file(t / "A.PART", "x");
  // A folder with the suffix is listed too, marked as not being a file.
  fs::create_directory(t / "x.part");
  DlSessions sessions;
  const json s = download_directory_stats({{"dlPath", t.path().string()}}, sessions, "v");
  // Keyed by name because a folder is listed in no fixed order.
  std::map<std::string, json> by_name;
  for (const auto& e : s["partial_files"]) by_name[e["name"]] = e;
  ASSERT_EQ(by_name.size(), 4u) << s["partial_files"].dump();
  EXPECT_EQ(by_name["a.part"]["expected_sha256"], digest);
  EXPECT_EQ(by_name["b.part"]["expected_sha256"], "");
  EXPECT_EQ(by_name["c.part"]["expected_sha256"], nullptr);
  EXPECT_EQ(by_name["x.part"]["file"]["is_file"], false);
  EXPECT_EQ(s["download_directory"]["exists"], true);
  EXPECT_TRUE(s["free_bytes"].is_number_unsigned());
  EXPECT_EQ(s["partial_scan_truncated"], false);

  // With the four from above this makes 51, one more than the report lists.
  for (int i = 0; i < 47; ++i) write_file(t / ("more" + std::to_string(i) + ".part"), "x");
  const json full = download_directory_stats({{"dlPath", t.path().string()}}, sessions, "v");
  EXPECT_EQ(full["partial_files"].size(), 50u);
  EXPECT_EQ(full["partial_scan_truncated"], true);
}

TEST(DownloadDirectoryStats, AnEntryThatFailsToListIsPassedOverAndCounted) {
  TempDir t;
  write_file(t / "a.part", "x");
  write_file(t / "b.part", "x");
  const std::string eio = "Input/output error (os error 5)";
  const ListedEntry failed{"", eio};
  // Builds a listing of the head, then the given number of failures, then the tail. With 1,999
  // failures a.part is entry 2,000 and still examined; with 2,000 it is entry 2,001 and never
  // reached.
  auto entries = [&](std::vector<ListedEntry> head, std::size_t failures, std::vector<ListedEntry> tail) {
    for (std::size_t i = 0; i < failures; ++i) head.push_back(failed);
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  struct Case {
    const char* what;
    std::vector<ListedEntry> listing;
    std::vector<std::string> listed;
    bool truncated;
  } cases[] = {
      {"a failure between two matches", entries({{"a.part", {}}}, 1, {{"b.part", {}}}), {"a.part", "b.part"}, false},
      {"failures count as examined: 2,000 in all", entries({}, 1999, {{"a.part", {}}}), {"a.part"}, false},
      {"a folder that keeps failing ends at the bound", entries({}, 2000, {{"a.part", {}}}), {}, true},
  };
  for (const auto& c : cases) {
    std::size_t at = 0;
    // Hands out one entry per call; an empty optional ends the listing, while an entry with an
    // error text is a failure that the scan goes past.
    const json scan = scan_partial_files(t.path(), [&]() -> std::optional<ListedEntry> {
      if (at == c.listing.size()) return std::nullopt;
      return c.listing[at++];
    });
    std::vector<std::string> names;
    for (const auto& e : scan["partial_files"]) {
      names.push_back(e["name"]);
      // The made-up names exist in the folder, so looking them up on disk succeeds.
      EXPECT_EQ(e["file"]["is_file"], true) << c.what;
    }
    EXPECT_EQ(names, c.listed) << c.what;
    EXPECT_EQ(scan["partial_scan_truncated"], c.truncated) << c.what;
    // The error stays in the report even when files after the failure were listed.
    EXPECT_EQ(scan["partial_scan_error"], eio) << c.what;
  }
}

TEST(DownloadDirectoryStats, SettingsAndRunningDownloads) {
  struct Case {
    // Only a whole number that is not negative is passed on; anything else gives null.
    json threads, expected;
  } cases[] = {{4, 4}, {-1, nullptr}, {2.5, nullptr}, {"4", nullptr}};
  DlSessions none;
  for (const auto& c : cases)
    EXPECT_EQ(download_directory_stats({{"dlThreads", c.threads}}, none, "v")["configured_parallel"], c.expected)
        << c.threads;
  EXPECT_EQ(download_directory_stats({{"pendingTasks", {1, 2, 3}}}, none, "v")["pending_count"], 3);
  // Anything but an array counts as no pending tasks.
  EXPECT_EQ(download_directory_stats({{"pendingTasks", "x"}}, none, "v")["pending_count"], 0);

  TempDir t;
  DlSessions sessions;
  // Holds all sixty guards until the report is taken. Declared after sessions, so the guards are
  // destroyed before it.
  std::vector<DownloadLockGuard> running;
  for (int i = 0; i < 60; ++i) {
    auto guard = acquire_download_lock(sessions, "https://h/x?a|b|mod" + std::to_string(i) + ".zip",
                                       t / ("mod" + std::to_string(i) + ".zip"));
    ASSERT_TRUE(guard) << guard.error();
    running.push_back(std::move(guard.value()));
  }
  const json s = download_directory_stats(json::object(), sessions, "v");
  // The total counts every running download, though the list below is cut at 50.
  EXPECT_EQ(s["active_total"], 60);
  ASSERT_EQ(s["active_tasks"].size(), 50u);
  for (const auto& e : s["active_tasks"]) {
    // Searching backwards from position 0 can only match at the start, so this tests the prefix.
    EXPECT_EQ(e["name"].get<std::string>().rfind("mod", 0), 0u) << e;
    EXPECT_EQ(e["cancel_requested"], false);
  }
}

}  // namespace
}  // namespace qel
