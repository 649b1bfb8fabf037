/*
 * Checks how a user folder proves that a running game uses it, and how the identity file behind
 * that proof is created. write_directory_identity either leaves a usable identity in the settings
 * folder or refuses with a sentence and changes nothing, which snapshots taken before and after
 * confirm. scan_probe_directories then gets a folder, a game process and a clock: a fresh
 * heartbeat that matches the identity is enough, otherwise the game's log has to show a matching
 * start time or image path and name the folder. Times are fixed through the passed clock and set
 * file times, so the results do not depend on when the tests run.
 */
#include "game_directory/run_evidence.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <functional>
#include <map>
#include <regex>

#include <gtest/gtest.h>

#include "game_folder_support.hpp"
#include "platform/local_time.hpp"

namespace qel::game_directory {
namespace {

namespace fs = std::filesystem;
using testing::mkdirs;
using testing::put;
using testing::read_file;
using testing::set_mtime;
using testing::TempDir;

const std::string kId = "0123456789abcdef0123456789abcdef";
// Same shape as the client writes it: no spaces, id before schema.
const std::string kIdentity = R"({"id":")" + kId + R"(","schema":1})";

// Every name under the folder with its bytes (folders and links by kind).
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const auto rel = fs::relative(e.path(), dir).string();
    // Has to come first, because is_regular_file follows links and would record a link to a file
    // as the file's bytes.
    if (e.is_symlink()) {
      out[rel] = "link:" + fs::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      out[rel] = read_file(e.path());
    } else {
      // Folders and FIFOs end up here and are not opened; reading a FIFO without a writer would
      // block.
      out[rel] = "other";
    }
  }
  return out;
}

TEST(DirectoryIdentity, CreatedOnceThenKept) {
  TempDir t;
  const auto settings = mkdirs(t / "settings");
  ASSERT_TRUE(write_directory_identity(settings));
  const std::string written = read_file(settings / kIdentityName);
  EXPECT_TRUE(std::regex_match(written, std::regex(R"(\{"id":"[0-9a-f]{32}","schema":1\})"))) << written;

  // A second call must accept the identity it finds and not draw a new id, since a heartbeat is
  // tied to the old one.
  ASSERT_TRUE(write_directory_identity(settings));
  EXPECT_EQ(read_file(settings / kIdentityName), written);

  // The text starts with seven characters before the id, so substr(7, 32) cuts out the 32 hex
  // digits; dump() puts the quotes back. A heartbeat with this id belongs to the folder and does
  // not hinder the call.
  put(settings / kHeartbeatName,
      R"({"at":5,"id":)" + nlohmann::json(written.substr(7, 32)).dump() + R"(,"schema":1,"startedAt":1})");
  const auto before = snapshot(t.path());
  ASSERT_TRUE(write_directory_identity(settings));
  EXPECT_EQ(snapshot(t.path()), before);
}

TEST(DirectoryIdentity, RefusesWhatIsNotOursAndWritesNothing) {
  using Setup = std::function<void(const fs::path& settings)>;
  // Well formed with its 32 hex digits, so it is refused for differing from the identity and not
  // for its shape.
  const std::string other_id = std::string(31, 'a') + "b";
  const struct {
    // The sentence separates three grounds: content that cannot be read as bounded JSON, JSON that
    // is not a valid identity or heartbeat of this folder, and an entry that is not a plain file.
    // The schema must be the integer 1, so 1.0 is refused. The oversized identity is valid JSON
    // padded with spaces, and its length alone rules it out.
    const char* what;
    Setup setup;
    const char* sentence;
  } cases[] = {
      {"heartbeat without identity",
       [](const fs::path& s) { put(s / kHeartbeatName, R"({"id":")" + kId + R"(","schema":1})"); },
       "目录心跳文件归属不明，未覆盖原文件"},
      {"heartbeat of another identity",
       [&](const fs::path& s) {
         put(s / kIdentityName, kIdentity);
         put(s / kHeartbeatName, R"({"id":")" + other_id + R"(","schema":1})");
       },
       "目录心跳文件归属不明，未覆盖原文件"},
      {"heartbeat of schema 2",
       [](const fs::path& s) {
         put(s / kIdentityName, kIdentity);
         put(s / kHeartbeatName, R"({"id":")" + kId + R"(","schema":2})");
       },
       "目录心跳文件归属不明，未覆盖原文件"},
      {"heartbeat not JSON",
       [](const fs::path& s) {
         put(s / kIdentityName, kIdentity);
         put(s / kHeartbeatName, "{\"id\":");
       },
       "目录心跳文件内容无效，未覆盖原文件"},
      {"identity of schema 2",
       [](const fs::path& s) { put(s / kIdentityName, R"({"id":")" + kId + R"(","schema":2})"); },
       "目录身份文件不属于当前辅助组件，未覆盖原文件"},
      {"identity of schema 1.0",
       [](const fs::path& s) { put(s / kIdentityName, R"({"id":")" + kId + R"(","schema":1.0})"); },
       "目录身份文件不属于当前辅助组件，未覆盖原文件"},
      {"identity id of 31 characters",
       [](const fs::path& s) { put(s / kIdentityName, R"({"id":")" + kId.substr(1) + R"(","schema":1})"); },
       "目录身份文件不属于当前辅助组件，未覆盖原文件"},
      {"half-written identity", [](const fs::path& s) { put(s / kIdentityName, kIdentity.substr(0, 20)); },
       "目录身份文件内容无效，未覆盖原文件"},
      {"identity nested too deep",
       [](const fs::path& s) { put(s / kIdentityName, std::string(5000, '[') + std::string(5000, ']')); },
       "目录身份文件内容无效，未覆盖原文件"},
      {"oversized identity",
       [](const fs::path& s) { put(s / kIdentityName, kIdentity + std::string(kBoundedJsonCap, ' ')); },
       "目录身份文件内容无效，未覆盖原文件"},
      {"identity with a second name",
       [](const fs::path& s) {
         put(s / kIdentityName, kIdentity);
         // A hard link is still a regular file, so the file type cannot reveal it; the number of
         // names has to be looked at.
         fs::create_hard_link(s / kIdentityName, s / "copy.json");
       },
       "探针路径出现链接，已停止清理"},
#ifndef _WIN32  // Wine cannot make links
      {"identity is a link",
       [](const fs::path& s) {
         // The link's target holds a valid identity, which shows that the content does not make up
         // for the link.
         put(s / "elsewhere.json", kIdentity);
         fs::create_symlink(s / "elsewhere.json", s / kIdentityName);
       },
       "目录身份文件不是普通文件，未覆盖原文件"},
      {"identity is a dangling link", [](const fs::path& s) { fs::create_symlink(s / "gone.json", s / kIdentityName); },
       "目录身份文件不是普通文件，未覆盖原文件"},
#endif
      {"identity is a folder", [](const fs::path& s) { mkdirs(s / kIdentityName); },
       "目录身份文件不是普通文件，未覆盖原文件"},
#ifndef _WIN32  // Wine has no FIFO and cannot make links
      {"identity is a FIFO", [](const fs::path& s) { ::mkfifo((s / kIdentityName).c_str(), 0600); },
       "目录身份文件不是普通文件，未覆盖原文件"},
      {"heartbeat is a link",
       [](const fs::path& s) {
         put(s / kIdentityName, kIdentity);
         // Read through the link, the heartbeat would show the right id and schema, so the refusal
         // has to come from the kind of entry.
         fs::create_symlink(s / kIdentityName, s / kHeartbeatName);
       },
       "目录身份文件不是普通文件，未覆盖原文件"},
#endif
  };
  for (const auto& c : cases) {
    TempDir t;
    const auto settings = mkdirs(t / "settings");
    c.setup(settings);
    // Taken after the setup and over the whole temporary folder, so a leftover temporary file
    // would show up as well as a changed one.
    const auto before = snapshot(t.path());
    auto result = write_directory_identity(settings);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), c.sentence) << c.what;
    EXPECT_EQ(snapshot(t.path()), before) << c.what;
  }
}

TEST(DirectoryIdentity, MissingSettingsFolderIsNotCreated) {
  TempDir t;
  auto result = write_directory_identity(t / "settings");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "无法新建目录身份文件，未覆盖已有文件");
  EXPECT_FALSE(fs::exists(t / "settings"));
}

// The clock handed to the scan. The game starts 100 s before it, which leaves room for file times
// inside and outside its run.
constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::int64_t kStarted = kNow - 100;

// Writes the UTC calendar time without a zone, so a caller can add an offset to the seconds and
// append the zone that cancels it. The result has to fit into 64 bytes with its terminator.
std::string utc_text(std::int64_t unix_s, const char* format = "%Y-%m-%d %H:%M:%S") {
  const std::time_t t = static_cast<std::time_t>(unix_s);
  const std::tm tm = platform::utc_time(t);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

class RunEvidence : public ::testing::Test {
 protected:
  GameProcess process() const { return GameProcess{t.path() / "Game/Bin64/BeamNG.drive.x64.exe", kStarted, 4242}; }
  bool scan() const {
    return scan_probe_directories(folder, process(), [] { return kNow; });
  }

  // The helper's files as a game that loaded it from `folder` leaves them.
  void write_heartbeat(std::int64_t at, std::int64_t started_at, std::int64_t written, const std::string& id = kId) {
    put(folder / "settings" / kOwnerMarkerName, std::string(kOwnerMarkerBytes));
    put(folder / "settings" / kIdentityName, kIdentity);
    const auto beat = folder / "settings" / kHeartbeatName;
    put(beat, nlohmann::json{{"schema", 1}, {"id", id}, {"at", at}, {"startedAt", started_at}}.dump());
    // Must follow the write, which would set the time to the real clock.
    set_mtime(beat, written);
  }

  // The user path line is added in both cases; without names_folder it points elsewhere, so the
  // log is complete but speaks of another folder.
  void write_log(const std::string& first_lines, std::int64_t written, bool names_folder = true) {
    const auto log = folder / "beamng.log";
    put(log, first_lines + "0.01|I|Init|User Path: " + (names_folder ? folder.string() : "/elsewhere") + "\n");
    set_mtime(log, written);
  }

  static std::string start_line(const std::string& stamp) {
    return "0.00|I|BeamNGPreInit|Log started - v 0.32.4.0 at " + stamp + "\n";
  }

  TempDir t;
  fs::path folder = mkdirs(t / "BeamNG.drive/current");
};

TEST_F(RunEvidence, FreshHeartbeat) {
  const struct {
    // Pairs of cases sit on both sides of a limit: 20 s of age passes and 21 fails, 5 s ahead
    // passes and 6 fails, 2 s before the game's start passes and 3 fails. The last two cases keep
    // good values in the JSON and spoil the file's own time.
    const char* what;
    std::int64_t at, started_at, written;
    bool evidence;
  } cases[] = {
      {"written 20 s ago", kNow - 20, kStarted, kNow - 20, true},
      {"written 21 s ago", kNow - 21, kStarted, kNow - 21, false},
      {"clock 5 s ahead", kNow + 5, kStarted, kNow, true},
      {"clock 6 s ahead", kNow + 6, kStarted, kNow, false},
      {"helper loaded 2 s before the game started", kNow, kStarted - 2, kNow, true},
      {"helper loaded 3 s before the game started", kNow, kStarted - 3, kNow, false},
      {"file older than the game", kNow, kStarted, kStarted - 3, false},
      {"file from the future", kNow, kStarted, kNow + 6, false},
  };
  for (const auto& c : cases) {
    // There is no log in this folder, so a refused heartbeat cannot be rescued by the fallback.
    write_heartbeat(c.at, c.started_at, c.written);
    EXPECT_EQ(scan(), c.evidence) << c.what;
  }
}

TEST_F(RunEvidence, HeartbeatThatDoesNotBelongFallsBackToTheLog) {
  using Spoil = std::function<void(const fs::path& settings)>;
  const Spoil spoils[] = {
      [](const fs::path& s) { put(s / kOwnerMarkerName, std::string(kOwnerMarkerBytes) + "\n"); },
      [](const fs::path& s) { fs::remove(s / kOwnerMarkerName); },
      [](const fs::path& s) { put(s / kIdentityName, R"({"id":"not-a-token","schema":1})"); },
      [](const fs::path& s) {
        // The schema is the text "1" and not the number. The times are good and the file time is
        // set again, so the type is the one flaw left.
        put(s / kHeartbeatName, nlohmann::json{{"schema", "1"}, {"id", kId}, {"at", kNow}, {"startedAt", kNow}}.dump());
        set_mtime(s / kHeartbeatName, kNow);
      },
  };
  for (const auto& spoil : spoils) {
    // Clears the log of the previous round, which would otherwise count as evidence after the next
    // spoil.
    fs::remove_all(folder);
    mkdirs(folder);
    write_heartbeat(kNow, kStarted, kNow);
    // Shows that the heartbeat counts before it is spoiled, so the change from true to false is
    // due to the spoil.
    ASSERT_TRUE(scan());
    spoil(folder / "settings");
    EXPECT_FALSE(scan());
    write_log(start_line(utc_text(kStarted) + " +0000"), kNow);
    EXPECT_TRUE(scan());
  }
  // Marker and identity are written anew and are in order, but the heartbeat's id differs. The log
  // of the last round has to go, or it would prove the run by itself.
  write_heartbeat(kNow, kStarted, kNow, std::string(32, 'f'));
  fs::remove(folder / "beamng.log");
  EXPECT_FALSE(scan());
}

TEST_F(RunEvidence, LogStartTimeAndUserPath) {
  const struct {
    const char* what;
    std::string lines;
    bool evidence;
  } cases[] = {
      {"UTC stamp on time", start_line(utc_text(kStarted) + " +0000"), true},
      {"2 s late", start_line(utc_text(kStarted + 2) + " +0000"), true},
      {"2 s early", start_line(utc_text(kStarted - 2) + " +0000"), true},
      {"3 s late", start_line(utc_text(kStarted + 3) + " +0000"), false},
      {"3 s early", start_line(utc_text(kStarted - 3) + " +0000"), false},
      {"eight hours east", start_line(utc_text(kStarted + 8 * 3600) + " +0800"), true},
      {"ninety minutes west", start_line(utc_text(kStarted - 90 * 60) + " -0130"), true},
      {"a zone with 60 minutes is no zone", start_line(utc_text(kStarted) + " +0060"), true},  // TZ=UTC
      {"no valid date", start_line("2024-02-30 10:00:00 +0000"), false},
      {"no time", start_line(utc_text(kStarted, "%Y-%m-%d")), false},
      {"before 1970", start_line("1969-12-31 23:59:59 +0000"), false},
      {"start line after line 12 and no image path", std::string(12, '\n') + start_line(utc_text(kStarted)), false},
      {"no start line and another image path", "Executable: /opt/BeamNG.drive.x64.exe\n", false},
  };
#ifndef _WIN32
  ::setenv("TZ", "UTC", 1);
  ::tzset();
#endif
  // The local zone was set to UTC above, because the case with the impossible zone is read as
  // local time.
  for (const auto& c : cases) {
    write_log(c.lines, kNow - 10);
    EXPECT_EQ(scan(), c.evidence) << c.what;
  }
  // The image path in any letter case and slash form stands in for the start line.
  std::string image = process().image_path.string();
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // non-ASCII byte in the path could give.
  for (char& ch : image) ch = ch == '/' ? '\\' : static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  write_log("Executable: " + image + "\n", kNow - 10);
  EXPECT_TRUE(scan());
  // The image path shows which game wrote the log, not which folder it used, so the user path is
  // still required.
  write_log("Executable: " + image + "\n", kNow - 10, /*names_folder=*/false);
  EXPECT_FALSE(scan());
  write_log(start_line(utc_text(kStarted) + " +0000"), kStarted - 3);  // written before the game ran
  EXPECT_FALSE(scan());

  EXPECT_FALSE(scan_probe_directories(folder, GameProcess{process().image_path, kStarted, 0}, [] { return kNow; }));
}

TEST_F(RunEvidence, StampWithoutZoneIsLocalTime) {
#ifdef _WIN32
  GTEST_SKIP() << "Linux only: it moves the local time zone through TZ, which Windows takes from its settings";
#else
  // The wall clock of a zone eight hours ahead at the moment the game started, written without its
  // zone.
  const std::string stamp = utc_text(kStarted + 8 * 3600);
  write_log(start_line(stamp), kNow - 10);
  const char* old = std::getenv("TZ");
  // Copied at once, since setenv may invalidate the pointer from getenv. Later old is just tested
  // for null, to tell an unset variable from an empty one.
  const std::string saved = old ? old : "";
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();
  EXPECT_TRUE(scan());
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // The same stamp read as UTC lies 28800 s after the start, far beyond the 2 s allowed.
  EXPECT_FALSE(scan());
  write_log(start_line(utc_text(kStarted)), kNow - 10);
  EXPECT_TRUE(scan());
  // The zone belongs to the whole process, so it is put back for the tests that follow. The checks
  // above are EXPECTs, so a failure still gets here.
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
#endif
}

TEST(BoundedJson, OnlySmallRegularFilesWithValidJson) {
  TempDir t;
  put(t / "ok.json", R"({"a":[1,2]})");
  // Two quotes and cap - 2 letters make exactly kBoundedJsonCap bytes, which is still accepted;
  // the next file is one byte longer and is not.
  put(t / "cap.json", "\"" + std::string(kBoundedJsonCap - 2, 'x') + "\"");
  put(t / "over.json", "\"" + std::string(kBoundedJsonCap - 1, 'x') + "\"");
  put(t / "trailing.json", "{} x");
  // The byte 0xff cannot occur in UTF-8, so the string is invalid although its quotes are closed.
  put(t / "utf8.json", "\"\xff\"");
#ifndef _WIN32  // Wine cannot make links
  fs::create_symlink(t / "ok.json", t / "link.json");
#endif
  EXPECT_EQ(read_bounded_json(t / "ok.json"), nlohmann::json::parse(R"({"a":[1,2]})"));
  EXPECT_TRUE(read_bounded_json(t / "cap.json"));
  // Where no link could be made, link.json does not exist and is refused as a missing file.
  for (const char* name : {"over.json", "trailing.json", "utf8.json", "link.json", "missing.json"})
    EXPECT_FALSE(read_bounded_json(t / name)) << name;
}

}  // namespace
}  // namespace qel::game_directory
