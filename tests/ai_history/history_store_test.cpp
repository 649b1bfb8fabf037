// The protected chat history on real files in a temporary data folder, with its own
// protection key (and a foreign one standing for another user's).
#ifndef _WIN32
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai_history/history_store.hpp"
#include "core/foreign_protection_support.hpp"
#include "core/killed_save.hpp"
#include "platform/json_read.hpp"
#include "platform/temp_dir_support.hpp"

namespace qel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TempDir;

constexpr const char* kUid = "10001";

json envelope(json saved_at, std::vector<std::string> sessions, std::vector<std::string> trash = {}) {
  json e = {{"version", 1}, {"sessions", json::array()}, {"trash", json::array()}, {"activeId", "s1"}};
  if (!saved_at.is_null()) e["savedAt"] = saved_at;
  for (const auto& id : sessions) e["sessions"].push_back({{"id", id}, {"title", "对话 " + id}});
  for (const auto& id : trash) e["trash"].push_back({{"id", id}});
  return e;
}

class History : public ::testing::Test {
 public:
  void SetUp() override { account.set_account(kUid); }

  fs::path file(const std::string& name) const { return data / "ai-history" / name; }
  void put_raw(const std::string& name, const std::string& bytes) const {
    fs::create_directories(data / "ai-history");
    testing::write_file(file(name), bytes);
  }
  void put_sealed(const std::string& name, const std::string& plain) const {
    put_raw(name, protect_history(plain, env).value());
  }
  // The same file sealed with another user's key.
  void put_foreign(const std::string& name, const std::string& plain) const {
    json stored = json::parse(protect_history(plain, env).value());
    stored["payloadDpapi"] = testing::protect_for_other_user(base64_encode(plain), foreign_key);
    put_raw(name, stored.dump());
  }
  // The same file with another protection label, or none (null).
  void put_labelled(const std::string& name, const std::string& plain, const json& label) const {
    json stored = json::parse(protect_history(plain, env).value());
    if (label.is_null()) stored.erase("protection");
    else stored["protection"] = label;
    put_raw(name, stored.dump());
  }
  // The plain content a stored file holds, when it is in the protected form and opens.
  std::optional<std::string> opened(const std::string& name) const {
    auto parsed = json::parse(testing::read_file(file(name)), nullptr, false);
    if (!parsed.is_object() || !parsed.contains("payloadDpapi")) return std::nullopt;
    return unprotect_history(testing::read_file(file(name)), env);
  }
  std::optional<json> opened_json(const std::string& name) const {
    auto plain = opened(name);
    if (!plain) return std::nullopt;
    return json::parse(*plain);
  }
  // Every file of the folder with its bytes.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data / "ai-history", ec))
      out[e.path().filename().string()] = testing::read_file(e.path());
    return out;
  }
  std::vector<std::string> damaged(const std::string& uid = kUid) const {
    std::vector<std::string> out;
    for (const auto& [name, bytes] : files())
      if (name.rfind(uid + ".damaged-", 0) == 0) out.push_back(name);
    return out;
  }

  Result<json> load() { return ai_history_load(env, kUid); }
  Result<json> save(const json& e) { return ai_history_save(env, kUid, e); }

  TempDir tmp;
  fs::path data = tmp / "data";
  fs::path key = tmp / "user.key";
  fs::path foreign_key = tmp / "other-user.key";
  AccountState account;
  std::mutex lock;
  HistoryEnv env{data, &account, &lock, key};
};

std::string outcome(const Result<json>& r) { return r ? r->dump() : r.error(); }

TEST_F(History, StoredFilesAreProtectedAndOpenOnlyWithTheUsersKey) {
  const std::string plain = envelope(5, {"a"}).dump();
  auto sealed = protect_history(plain, env);
  ASSERT_TRUE(sealed);
  const json stored = json::parse(*sealed);
  EXPECT_EQ(*sealed, stored.dump());  // compact, members in order
  EXPECT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored["schema"], 2);
  // The label names what sealed it on this system.
  EXPECT_EQ(stored["protection"], platform::kOnWindows ? "Windows DPAPI CurrentUser" : "AES-256-GCM CurrentUser");
  EXPECT_EQ(sealed->find("\"a\""), std::string::npos);
  EXPECT_EQ(unprotect_history(*sealed, env), plain);
  json foreign = stored;
  foreign["payloadDpapi"] = testing::protect_for_other_user(base64_encode(plain), foreign_key);
  EXPECT_EQ(unprotect_history(foreign.dump(), env), std::nullopt);
  // A payload member given again counts with its later value, as anywhere in JSON; a later
  // empty one leaves the first.
  const std::string other_plain = envelope(6, {"b"}).dump();
  const auto other = json::parse(protect_history(other_plain, env).value())["payloadDpapi"].get<std::string>();
  std::string twice = *sealed;
  twice.insert(twice.size() - 1, R"(,"payloadDpapi":")" + other + "\"");
  EXPECT_EQ(unprotect_history(twice, env), other_plain);
  std::string later_empty = *sealed;
  later_empty.insert(later_empty.size() - 1, R"(,"payloadDpapi":"")");
  EXPECT_EQ(unprotect_history(later_empty, env), plain);
  // Plain JSON from before protection opens as it is; other bytes do not.
  EXPECT_EQ(unprotect_history("{\"version\":1}", env), "{\"version\":1}");
  EXPECT_EQ(unprotect_history("not json", env), std::nullopt);
}

TEST_F(History, LoadAnswersFromTheBestReadableCopyAndProtectsWhatItFinds) {
  const json good = envelope(10, {"a"}), older = envelope(5, {"b"});
  struct Case {
    const char* name;
    std::function<void(History&)> setup;
    json envelope;  // null: none
    bool recovered;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"no files", [](History&) {}, nullptr, false, ""},
      {"plain main file from before protection", [&](History& h) { h.put_raw("10001.json", good.dump()); }, good, false,
       ""},
      {"protected main file", [&](History& h) { h.put_sealed("10001.json", good.dump()); }, good, false, ""},
      // A label is only a label: files written on either system, or with none, open alike.
      {"labelled as written on Windows",
       [&](History& h) { h.put_labelled("10001.json", good.dump(), "Windows DPAPI CurrentUser"); }, good, false, ""},
      {"labelled as written on Linux",
       [&](History& h) { h.put_labelled("10001.json", good.dump(), "AES-256-GCM CurrentUser"); }, good, false, ""},
      {"without a label", [&](History& h) { h.put_labelled("10001.json", good.dump(), nullptr); }, good, false, ""},
      {"protected main file, plain backup",
       [&](History& h) {
         h.put_sealed("10001.json", good.dump());
         h.put_raw("10001.previous.json", older.dump());
       },
       good, false, ""},
      {"main file no JSON, backup good",
       [&](History& h) {
         h.put_raw("10001.json", "garbage");
         h.put_sealed("10001.previous.json", older.dump());
       },
       older, true, "已从上一份本机会话备份恢复"},
      {"main file no JSON, no backup", [](History& h) { h.put_raw("10001.json", "garbage"); }, nullptr, false,
       "本机会话文件无法读取，原文件已保留；将尝试浏览器副本"},
      {"version 1.0", [](History& h) { h.put_raw("10001.json", R"({"version":1.0,"sessions":[]})"); }, nullptr, false,
       "本机会话文件无法读取，原文件已保留；将尝试浏览器副本"},
      {"version 2", [](History& h) { h.put_raw("10001.json", R"({"version":2,"sessions":[]})"); }, nullptr, false,
       "本机会话文件无法读取，原文件已保留；将尝试浏览器副本"},
      {"sessions no array", [](History& h) { h.put_raw("10001.json", R"({"version":1,"sessions":{}})"); }, nullptr,
       false, "本机会话文件无法读取，原文件已保留；将尝试浏览器副本"},
      {"main file of another user, backup good",
       [&](History& h) {
         h.put_foreign("10001.json", good.dump());
         h.put_sealed("10001.previous.json", older.dump());
       },
       older, true, "已从上一份本机会话备份恢复"},
      {"nesting deeper than allowed",
       [](History& h) {
         h.put_raw("10001.json",
                   R"({"version":1,"sessions":[)" + std::string(100000, '[') + std::string(100000, ']') + "]}");
       },
       nullptr, false, "本机会话文件无法读取，原文件已保留；将尝试浏览器副本"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data);
    c.setup(*this);
    const auto before = files();
    auto answer = load();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["envelope"], c.envelope);
    EXPECT_EQ((*answer)["recovered"], c.recovered);
    EXPECT_EQ((*answer)["warning"], c.warning);
    // Every file is still there, in the protected form, holding what it held.
    EXPECT_EQ(files().size(), before.size());
    for (const auto& [name, bytes] : before) {
      auto parsed = json::parse(bytes, nullptr, false);
      if (parsed.is_object() && parsed.contains("payloadDpapi")) {
        EXPECT_EQ(files()[name], bytes) << name;
      } else {
        EXPECT_EQ(opened(name), bytes) << name;
      }
    }
  }
}

// A stored file in the protected form is read in pieces, its payload opened as it goes by; what
// load and save make of it is what they make of the whole file, whatever follows the payload.
TEST_F(History, FilesReadInPiecesCountAsTheWholeFile) {
  // Long enough for several pieces, multi-byte text across their edges.
  json big = envelope(10, {});
  for (int i = 0; i < 400; ++i)
    big["sessions"].push_back(
        {{"id", "s" + std::to_string(i)}, {"text", std::string(999, 'x') + "中文" + std::to_string(i)}});
  const json other = envelope(11, {"b"});
  const std::string sealed = protect_history(big.dump(), env).value();
  const std::string payload_of_other = json::parse(protect_history(other.dump(), env).value())["payloadDpapi"];
  const auto with_member = [&](const std::string& member) {
    return sealed.substr(0, sealed.size() - 1) + "," + member + "}";
  };
  const std::string cut = sealed.substr(0, sealed.size() / 2);
  std::string spaced = sealed;
  spaced[sealed.size() / 3] = ' ';  // still JSON, but no longer this store's base64
  struct Case {
    const char* name;
    std::string stored;
    json loaded;        // the envelope load offers; null: none
    bool rewrapped;     // load wraps the file's exact bytes (it was not in the protected form)
    std::string saved;  // what a newer save answers: empty for saved
    bool damaged;       // ... and whether the old bytes went into a damaged copy
  };
  const std::string unreadable = "本机会话文件无法读取，原文件已保留；将尝试浏览器副本";
  const std::vector<Case> cases = {
      {"several pieces", sealed, big, false, "", false},
      {"payload given again", with_member(R"("payloadDpapi":")" + payload_of_other + "\""), other, false, "", false},
      {"payload given again empty", with_member(R"("payloadDpapi":"")"), big, false, "", false},
      {"cut inside the payload", cut, nullptr, true, "", true},
      {"payload that is no base64", spaced, nullptr, false, "旧会话无法解密，未覆盖", false},
      {"payload taken back", with_member(R"("payloadDpapi":null)"), nullptr, true, "", true},
      {"rest that is no JSON", sealed.substr(0, sealed.size() - 1), nullptr, true, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data);
    put_raw("10001.json", c.stored);
    auto answer = load();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["envelope"], c.loaded);
    EXPECT_EQ((*answer)["warning"], c.loaded.is_null() ? unreadable : "");
    if (c.rewrapped) {
      EXPECT_EQ(opened("10001.json"), c.stored);
    } else {
      EXPECT_EQ(testing::read_file(file("10001.json")), c.stored);
    }

    // A newer save that removes nothing: the backup keeps what the file held.
    fs::remove_all(data);
    put_raw("10001.json", c.stored);
    json newer = c.loaded.is_null() ? envelope(20, {}) : c.loaded;
    newer["savedAt"] = 20;
    newer["sessions"].push_back({{"id", "n"}});
    const std::string saved = R"({"bytes":)" + std::to_string(newer.dump().size()) + R"(,"saved":true})";
    EXPECT_EQ(outcome(save(newer)), c.saved.empty() ? saved : c.saved);
    ASSERT_EQ(damaged().size(), c.damaged ? 1u : 0u);
    if (c.damaged) {
      EXPECT_EQ(opened(damaged()[0]), c.stored);
    }
    if (!c.loaded.is_null()) {
      EXPECT_EQ(opened_json("10001.previous.json"), c.loaded);
    }
  }
}

TEST_F(History, LoadProtectsThisAccountsDamagedCopiesOnly) {
  put_raw("10001.damaged-aa.json", "old bytes");
  put_raw("100012.damaged-bb.json", "someone else's");
  ASSERT_TRUE(load());
  EXPECT_EQ(opened("10001.damaged-aa.json"), "old bytes");
  EXPECT_EQ(testing::read_file(file("100012.damaged-bb.json")), "someone else's");
}

TEST_F(History, SaveKeepsABackupAndRefusesWhatWouldLoseData) {
  const std::string kNewer = "已有更新的会话记录，未覆盖；请重新连接";
  struct Case {
    const char* name;
    json stored;  // plain envelope in the main file; null: no main file
    json fresh;
    std::string result;  // "ok" or the sentence
    json backup;         // expected backup content; null: no backup file
  };
  const json base = envelope(100, {"a", "b"});
  const std::vector<Case> cases = {
      {"first save", nullptr, base, "ok", nullptr},
      {"same saved time", base, envelope(100, {"a", "b", "c"}), "ok", base},
      {"one millisecond older", base, envelope(99, {"a", "b"}), kNewer, nullptr},
      {"stored without saved time", envelope(nullptr, {"a"}), envelope(nullptr, {"a"}), "ok", envelope(nullptr, {"a"})},
      {"new without saved time", base, envelope(nullptr, {"a", "b"}), kNewer, nullptr},
      {"negative saved time counts as 0", envelope(-5, {"a"}), envelope(0, {"a"}), "ok", envelope(-5, {"a"})},
      {"only adds", base, envelope(101, {"a", "b", "c"}), "ok", base},
      {"moves one to the trash", base, envelope(101, {"a"}, {"b"}), "ok", base},
      {"deletes one for good", base, envelope(101, {"a"}), "ok", envelope(101, {"a"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data);
    if (!c.stored.is_null()) put_sealed("10001.json", c.stored.dump());
    const auto before = files();
    auto r = save(c.fresh);
    if (c.result == "ok") {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, (json{{"saved", true}, {"bytes", c.fresh.dump().size()}}));
      EXPECT_EQ(opened("10001.json"), c.fresh.dump());
      if (c.backup.is_null()) {
        EXPECT_FALSE(fs::exists(file("10001.previous.json")));
      } else {
        EXPECT_EQ(opened_json("10001.previous.json"), c.backup);
      }
    } else {
      EXPECT_EQ(outcome(r), c.result);
      EXPECT_EQ(files(), before);
    }
    for (const auto& [name, bytes] : files()) EXPECT_NE(name.rfind(".qel-write-", 0), 0u) << name;
  }

  // The backup that keeps the old main file is a file of its own, owner-only, and a later save
  // replaces the main file without touching it.
  fs::remove_all(data);
  put_sealed("10001.json", base.dump());
  ASSERT_TRUE(save(envelope(101, {"a", "b", "c"})));
  ASSERT_TRUE(save(envelope(102, {"a", "b", "c", "d"})));
  EXPECT_EQ(opened_json("10001.previous.json"), envelope(101, {"a", "b", "c"}));
  EXPECT_EQ(opened_json("10001.json"), envelope(102, {"a", "b", "c", "d"}));
#ifndef _WIN32
  EXPECT_EQ(fs::status(file("10001.previous.json")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // A link at the backup's name is refused, as at every save's target, and nothing changes.
  fs::remove(file("10001.previous.json"));
  fs::create_symlink(tmp / "elsewhere.json", file("10001.previous.json"));
  const auto before = files();
  EXPECT_EQ(outcome(save(envelope(103, {"a", "b", "c", "d"}))), "拒绝覆盖链接文件");
  EXPECT_EQ(files(), before);
  EXPECT_FALSE(fs::exists(tmp / "elsewhere.json"));
#endif
}

#ifdef _WIN32
// A virus scanner or an indexer reading the main file holds it open without sharing deletion,
// and Windows refuses to move it aside while it does: the save waits a moment for it to let go,
// and when it does not, refuses with both files as they were.
TEST_F(History, ASaveWaitsForAMainFileSomebodyHoldsOpenForAMoment) {
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> held_for;  // none: held until the save answers
    std::string result;                                 // "ok" or the sentence
  };
  const std::vector<Case> cases = {
      {"let go after a moment", std::chrono::milliseconds(300), "ok"},
      {"held past the wait", std::nullopt, "无法替换保存文件，原数据已保留，请检查权限或文件占用"},
  };
  const json stored = envelope(100, {"a", "b"});
  const json fresh = envelope(101, {"a", "b", "c"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data);
    put_sealed("10001.json", stored.dump());
    put_sealed("10001.previous.json", envelope(90, {"a"}).dump());
    const auto before = files();
    HANDLE held = ::CreateFileW(file("10001.json").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE) << ::GetLastError();
    std::thread holder;
    if (c.held_for)
      holder = std::thread([held, wait = *c.held_for] {
        std::this_thread::sleep_for(wait);
        ::CloseHandle(held);
      });
    const auto r = save(fresh);
    if (holder.joinable()) holder.join();
    else ::CloseHandle(held);
    if (c.result == "ok") {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(opened_json("10001.json"), fresh);
      EXPECT_EQ(opened_json("10001.previous.json"), stored);
    } else {
      EXPECT_EQ(outcome(r), c.result);
      EXPECT_EQ(files(), before);
    }
  }
}
#endif

// What the store offers and accepts after a save that was ended somewhere on its way: the
// history the user had (before or after the save), and the next save goes through.
class KilledSave : public History {
 public:
  // The next start: what ended saves left behind is swept, the page loads, then saves anew.
  void expect_usable_after_kill(const std::vector<json>& acceptable, std::uint64_t next_saved_at) {
    remove_save_leftovers(data / "ai-history");
    auto loaded = load();
    ASSERT_TRUE(loaded) << loaded.error();
    const json& offered = (*loaded)["envelope"];
    EXPECT_THAT(acceptable, ::testing::Contains(offered));
    if ((*loaded)["recovered"] == true) {
      EXPECT_EQ((*loaded)["warning"], "已从上一份本机会话备份恢复");
    } else if (offered.is_null()) {
      // Nothing stored yet, or the damaged main file the user had.
      EXPECT_TRUE(!fs::exists(file("10001.json")) || (*loaded)["warning"] == std::string(history_text::kUnreadable));
    } else {
      EXPECT_EQ((*loaded)["warning"], "");
    }
    json next = offered.is_null() ? envelope(0, {}) : offered;
    next["savedAt"] = next_saved_at;
    next["sessions"].push_back({{"id", "after-" + std::to_string(next_saved_at)}});
    auto saved = save(next);
    ASSERT_TRUE(saved) << saved.error();
    auto again = load();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ((*again)["envelope"], next);
    EXPECT_EQ((*again)["warning"], "");
  }
};

#ifndef _WIN32
TEST_F(KilledSave, EveryStepOfEverySaveLeavesAUsableStore) {
  const json base = envelope(100, {"a", "b"});
  struct Case {
    const char* name;
    std::function<void(History&)> setup;
    json before;  // what the user had; null: nothing
    json fresh;
  };
  const std::vector<Case> cases = {
      {"first save", [](History&) {}, nullptr, base},
      {"adds to a protected history, backup present",
       [&](History& h) {
         h.put_sealed("10001.json", base.dump());
         h.put_sealed("10001.previous.json", envelope(90, {"a"}).dump());
       },
       base, envelope(101, {"a", "b", "c"})},
      {"adds to a protected history, no backup", [&](History& h) { h.put_sealed("10001.json", base.dump()); }, base,
       envelope(101, {"a", "b", "c"})},
      {"deletes a conversation", [&](History& h) { h.put_sealed("10001.json", base.dump()); }, base,
       envelope(101, {"a"})},
      {"plain history from before protection", [&](History& h) { h.put_raw("10001.json", base.dump()); }, base,
       envelope(101, {"a", "b", "c"})},
      {"damaged main file", [](History& h) { h.put_raw("10001.json", "garbage"); }, nullptr, base},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int kills = 0;
    for (int step = 1;; ++step) {
      SCOPED_TRACE("killed at step " + std::to_string(step));
      fs::remove_all(data);
      c.setup(*this);
      if (!testing::kill_at_step_count(step, [&] { (void)save(c.fresh); })) break;
      ++kills;
      std::vector<json> acceptable = {c.fresh};
      if (!c.before.is_null()) acceptable.push_back(c.before);
      if (c.before.is_null()) acceptable.push_back(nullptr);
      expect_usable_after_kill(acceptable, 200);
    }
    // Every save steps through its temporary file, flush and rename at least.
    EXPECT_GE(kills, 4);
  }
}

// A large save ended from outside, as the task manager or a power cut ends it: just before the
// new main file takes its place, the moment the old main file has moved aside.
TEST_F(KilledSave, ALargeSaveKilledFromOutsideLeavesAUsableStore) {
  json big = envelope(100, {});
  for (int i = 0; i < 2000; ++i)
    big["sessions"].push_back({{"id", "s" + std::to_string(i)}, {"text", std::string(4000, 'x')}});
  put_sealed("10001.json", big.dump());
  json bigger = big;
  bigger["savedAt"] = 101;
  bigger["sessions"].push_back({{"id", "new"}});

  int steps[2];
  ASSERT_EQ(::pipe(steps), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(steps[0]);
    static int report = steps[1];
    detail::set_save_step_hook([](detail::SaveStep step) {
      const char byte = static_cast<char>(step);
      if (::write(report, &byte, 1) != 1) ::_exit(2);
      // Held here until killed: the main file's last step before the rename.
      if (step == detail::SaveStep::Rename)
        for (;;) ::pause();
    });
    (void)save(bigger);
    ::_exit(0);
  }
  ::close(steps[1]);
  bool at_rename = false;
  for (char byte = 0; !at_rename;) {
    pollfd fd{steps[0], POLLIN, 0};
    if (::poll(&fd, 1, 120000) != 1 || ::read(steps[0], &byte, 1) != 1) break;
    at_rename = byte == static_cast<char>(detail::SaveStep::Rename);
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  ::close(steps[0]);
  ASSERT_TRUE(at_rename) << "the save never reached its rename";
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  expect_usable_after_kill({big, bigger}, 200);
}
#endif

// A save of an earlier version that was ended between giving the old main file a second name and
// replacing it left one file under the main file's and the backup's names: both hold the same
// content, and the store reads and saves again.
TEST_F(KilledSave, AMainFileSharedWithTheBackupIsPartedAgain) {
  const json base = envelope(100, {"a", "b"});
  put_sealed("10001.json", base.dump());
  std::error_code ec;
  fs::create_hard_link(file("10001.json"), file("10001.previous.json"), ec);
  if (ec) GTEST_SKIP() << "no hard links here: " << ec.message();
  // Wine 8 reports one link for every file: the store sees no second name there either.
  if (fs::hard_link_count(file("10001.json")) != 2) GTEST_SKIP() << "the system reports no link counts";
  auto loaded = load();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ((*loaded)["envelope"], base);
  EXPECT_EQ(fs::hard_link_count(file("10001.json")), 1u);
  expect_usable_after_kill({base}, 200);

  // A backup that is a second name of some other file is no part of this: it stays as it is.
  fs::remove_all(data);
  put_sealed("10001.json", base.dump());
  put_sealed("elsewhere.json", envelope(5, {"x"}).dump());
  fs::create_hard_link(file("elsewhere.json"), file("10001.previous.json"));
  ASSERT_TRUE(load());
  EXPECT_EQ(fs::hard_link_count(file("elsewhere.json")), 2u);
}

// The rules a save reads from a stored envelope's text, without parsing all of it, are the rules
// of the parsed value, whatever the text holds.
TEST(EnvelopeFacts, TheTextGivesWhatTheParsedValueGives) {
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  const std::vector<std::string> texts = {
      R"({"version":1,"sessions":[{"id":"a"},{"id":"b"}],"trash":[{"id":"c"}],"savedAt":7})",
      R"({"version":1,"sessions":[]})",
      R"({"version":1.0,"sessions":[]})",
      R"({"version":"1","sessions":[]})",
      R"({"version":[1],"sessions":[]})",
      R"({"version":true,"sessions":[]})",
      R"({"version":-1,"sessions":[]})",
      R"({"version":1,"sessions":{}})",
      R"({"version":1,"sessions":"x"})",
      R"({"version":1,"sessions":null})",
      R"({"sessions":[]})",
      // A member given twice counts with its last value, at the root and in an item.
      R"({"version":2,"version":1,"sessions":[]})",
      R"({"version":1,"version":1.0,"sessions":[]})",
      R"({"version":1,"sessions":[{"id":"a"}],"sessions":[{"id":"b"}]})",
      R"({"version":1,"sessions":[{"id":"a"}],"sessions":5})",
      R"({"version":1,"sessions":[],"trash":[{"id":"a"}],"trash":{}})",
      R"({"version":1,"sessions":[{"id":"a","id":5}]})",
      R"({"version":1,"sessions":[{"id":5,"id":"a"}]})",
      R"({"version":1,"sessions":[{"id":"a","id":{"id":"b"}}]})",
      R"({"version":1,"sessions":[{"id":"a"}],"savedAt":1,"savedAt":"2"})",
      // Ids only of object items, directly in them.
      R"({"version":1,"sessions":[{"x":{"id":"a"}},[{"id":"b"}],"c",null,{"id":null},{"id":["d"]}]})",
      R"({"version":1,"sessions":[{"id":"a","x":{"id":"b","y":[{"id":"c"}]}}],"other":[{"id":"d"}]})",
      R"({"version":1,"sessions":[],"trash":"x","activeId":"a"})",
      R"({"version":1,"sessions":[{"id":""},{"id":"中文"},{"id":"a\u0000b"}]})",
      // Saved times: the integers of 0 or more only.
      R"({"version":1,"sessions":[],"savedAt":18446744073709551615})",
      R"({"version":1,"sessions":[],"savedAt":-5})",
      R"({"version":1,"sessions":[],"savedAt":5.5})",
      R"({"version":1,"sessions":[],"savedAt":1e3})",
      R"({"version":1,"sessions":[],"savedAt":[5]})",
      // Not an envelope, or not JSON at all.
      R"([{"version":1,"sessions":[]}])",
      R"("text")",
      "1",
      "",
      "garbage",
      R"({"version":1,"sessions":[]} trailing)",
      "\xEF\xBB\xBF"
      R"({"version":1,"sessions":[{"id":"bom"}]})",
      "{\"version\":1,\"sessions\":[{\"id\":\"\xC3\x28\"}]}",
      "{\"version\":1,\"sessions\":[],\"x\":\"\xFF\"}",
      R"({"version":1,"sessions":[)" + deep + "]}",
      R"({"version":1,"sessions":[{"id":"a","x":)" + std::string(250, '[') + std::string(250, ']') + "}]}",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text.size() > 200 ? text.substr(0, 200) + "…" : text);
    const auto parsed = read_json_value(text);
    const EnvelopeFacts expected = parsed ? envelope_facts(*parsed) : EnvelopeFacts{};
    const EnvelopeFacts got = envelope_facts(std::string_view(text));
    EXPECT_EQ(got.valid, expected.valid);
    EXPECT_EQ(got.saved_at, expected.saved_at);
    EXPECT_EQ(got.ids, expected.ids);
  }
  EXPECT_EQ(envelope_facts(std::string_view(texts[0])), (EnvelopeFacts{true, 7, std::set<std::string>{"a", "b", "c"}}));
}

TEST_F(History, UnreadableMainFilesMoveIntoDamagedCopiesAndDeletionsClearThem) {
  struct Case {
    const char* name;
    std::string main_bytes;
  };
  const std::vector<Case> cases = {
      {"empty file", ""},
      {"no JSON", "garbage"},
      {"version 2", R"({"version":2,"sessions":[]})"},
      {"sessions no array", R"({"version":1,"sessions":"x"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data);
    put_raw("10001.json", c.main_bytes);
    ASSERT_TRUE(save(envelope(1, {"a"})));
    ASSERT_EQ(damaged().size(), 1u);
    EXPECT_EQ(opened(damaged()[0]), c.main_bytes);
    EXPECT_EQ(opened("10001.json"), envelope(1, {"a"}).dump());
    EXPECT_FALSE(fs::exists(file("10001.previous.json")));
  }
  // A second damaged copy, and another account's (whose uid begins with this one).
  put_raw("10001.json", "again garbage");
  ASSERT_TRUE(save(envelope(2, {"a"})));
  put_raw("100012.damaged-xx.json", "keep");
  put_raw("100012.json", "keep too");
  ASSERT_EQ(damaged().size(), 2u);
  // Adding keeps them; removing a conversation for good clears them.
  ASSERT_TRUE(save(envelope(3, {"a", "b"})));
  EXPECT_EQ(damaged().size(), 2u);
  ASSERT_TRUE(save(envelope(4, {"b"})));
  EXPECT_TRUE(damaged().empty());
  EXPECT_EQ(testing::read_file(file("100012.damaged-xx.json")), "keep");
  EXPECT_EQ(testing::read_file(file("100012.json")), "keep too");
}

TEST_F(History, AStoredMemberGivenTwiceCountsWithItsLastValue) {
  struct Case {
    const char* name;
    std::string stored;
    bool damaged;        // moved into a damaged copy
    bool backup_is_old;  // nothing removed: the backup keeps the stored text
  };
  const std::vector<Case> cases = {
      {"version given twice", R"({"version":2,"version":1,"sessions":[]})", false, true},
      {"version given twice, last wrong", R"({"version":1,"version":1.0,"sessions":[]})", true, false},
      {"sessions given twice", R"({"version":1,"sessions":[{"id":"a"}],"sessions":[]})", false, true},
      {"id given twice", R"({"version":1,"sessions":[{"id":"a","id":5}]})", false, true},
      {"id nested deeper", R"({"version":1,"sessions":[{"x":{"id":"a"}},[{"id":"a"}]]})", false, true},
      {"trash counts", R"({"version":1,"sessions":[],"trash":[{"id":"a"}]})", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data);
    put_raw("10001.json", c.stored);
    ASSERT_TRUE(save(envelope(1, {"b"})));
    EXPECT_EQ(damaged().size(), c.damaged ? 1u : 0u);
    if (!c.damaged) {
      EXPECT_EQ(opened("10001.previous.json"), c.backup_is_old ? c.stored : envelope(1, {"b"}).dump());
    }
  }
}

TEST_F(History, FilesBeyondTheCapsAndForeignFilesAreLeftAlone) {
  // Another user's main file: nothing is written.
  put_foreign("10001.json", envelope(1, {"a"}).dump());
  auto before = files();
  EXPECT_EQ(outcome(save(envelope(2, {"a"}))), "旧会话无法解密，未覆盖");
  EXPECT_EQ(files(), before);

  // A main file above 64 MiB: save refuses, load refuses to rewrite it.
  fs::remove_all(data);
  put_raw("10001.json", "");
  fs::resize_file(file("10001.json"), kHistoryFileLimit + 1);
  EXPECT_EQ(outcome(save(envelope(2, {"a"}))), "旧会话文件超过限制，未覆盖；请先保留该文件并处理");
  EXPECT_EQ(outcome(load()), "旧会话文件过大，原文件保留");
  EXPECT_EQ(fs::file_size(file("10001.json")), kHistoryFileLimit + 1);
  EXPECT_EQ(files().size(), 1u);
}

TEST_F(History, TheEnvelopeIsCheckedBeforeAnythingIsRead) {
  struct Case {
    const char* name;
    json envelope;
    std::string result;
  };
  json limit = envelope(1, {"a"});
  limit["pad"] = "";
  limit["pad"] = std::string(kHistoryEnvelopeLimit - limit.dump().size(), 'p');
  json over = limit;
  over["pad"] = over["pad"].get<std::string>() + "p";
  const std::vector<Case> cases = {
      {"version 1.0", json::parse(R"({"version":1.0,"sessions":[]})"), "会话记录格式无效"},
      {"no sessions", {{"version", 1}}, "会话记录格式无效"},
      {"no object", json::array(), "会话记录格式无效"},
      {"32 MiB", limit, "ok"},
      {"32 MiB and one byte", over, "本机会话超过32MB，请导出备份后清理回收站；本次内容仍在窗口中"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data);
    auto r = save(c.envelope);
    EXPECT_EQ(r ? "ok" : r.error(), c.result);
    EXPECT_EQ(fs::exists(file("10001.json")), c.result == "ok");
  }
}

TEST_F(History, EveryCommandServesOnlyTheSignedInAccount) {
  put_raw("10002.json", envelope(1, {"x"}).dump());
  const json e = envelope(5, {"a"});
  bool asked = false;
  auto pick = [&]() -> std::optional<fs::path> {
    asked = true;
    return tmp / "export.json";
  };
  for (const std::string owner : {"10002", "../x", "", "10001 ", "1000"}) {
    SCOPED_TRACE(owner);
    EXPECT_EQ(outcome(ai_history_load(env, owner)), "会话所属账号已变化，未保存到其他账号");
    EXPECT_EQ(outcome(ai_history_save(env, owner, e)), "会话所属账号已变化，未保存到其他账号");
    EXPECT_EQ(outcome(ai_history_export(env, owner, e, pick)), "会话所属账号已变化，未保存到其他账号");
  }
  account.clear_account();
  EXPECT_EQ(outcome(load()), std::string(kSignInFirstText));
  EXPECT_EQ(outcome(save(e)), std::string(kSignInFirstText));
  EXPECT_FALSE(asked);
  EXPECT_EQ(files().size(), 1u);
  EXPECT_FALSE(fs::exists(tmp / "x"));
  EXPECT_FALSE(fs::exists(data / "x.json"));
}

TEST_F(History, ExportWritesIndentedPlainJsonWhereTheUserChose) {
  const json e = {{"version", 1}, {"sessions", {{{"z", 1}, {"id", "a"}}}}, {"activeId", "a"}};
  int asked = 0;
  std::optional<fs::path> choice;
  auto pick = [&] {
    ++asked;
    return choice;
  };
  // Invalid: refused before any dialog.
  EXPECT_EQ(outcome(ai_history_export(env, kUid, {{"version", 2}}, pick)), "会话记录无效");
  EXPECT_EQ(asked, 0);
  // Closed dialog.
  EXPECT_EQ(outcome(ai_history_export(env, kUid, e, pick)), R"({"cancelled":true,"saved":false})");
  // No local file, or no full path.
  choice = fs::path();
  EXPECT_EQ(outcome(ai_history_export(env, kUid, e, pick)), "导出位置无效");
  choice = fs::path("relative.json");
  EXPECT_EQ(outcome(ai_history_export(env, kUid, e, pick)), "导出位置无效");
  // Written.
  choice = tmp / "备份.json";
  EXPECT_EQ(outcome(ai_history_export(env, kUid, e, pick)), R"({"saved":true})");
  EXPECT_EQ(testing::read_file(*choice),
            "{\n  \"activeId\": \"a\",\n  \"sessions\": [\n    {\n      \"id\": \"a\",\n      \"z\": 1\n    }\n  ],\n"
            "  \"version\": 1\n}");
  // The account changed while the dialog was open: nothing is written.
  fs::remove(*choice);
  auto switching = [&]() -> std::optional<fs::path> {
    account.set_account("10002");
    account.set_account(kUid);
    return choice;
  };
  EXPECT_EQ(outcome(ai_history_export(env, kUid, e, switching)), std::string(kAccountChangedText));
  EXPECT_FALSE(fs::exists(*choice));
}

}  // namespace
}  // namespace qel
