/*
 * Pins the exact stored text of the probe ledger and the rules for reading it back. The helpers
 * build records that keep all bounds; the tests write or serialize them, change one detail and
 * check whether the reader accepts the result. A refusal carries one of three sentences, for a
 * file that may not be read, for text that does not parse into the record, and for values outside
 * the limits. A missing file is no error and gives a fresh record.
 */
#include "game_directory/ledger.hpp"

#include <gtest/gtest.h>

#include "core/file_helpers.hpp"
#include "game_folder_support.hpp"
#include "platform/mode_support.hpp"
#include "platform/os_text_support.hpp"

namespace qel::game_directory {
namespace {

namespace fs = std::filesystem;
using testing::mkdirs;
using testing::put;
using testing::read_file;
using testing::TempDir;

// Given for the file itself, whatever it holds: a folder, a link or too many bytes.
const char* const kNotSmallFile = "目录验证记录不是可读取的普通小文件；未自动清理任何游戏文件";
// Given when the text is no valid JSON, repeats a key, lacks a required one or holds a value of
// the wrong type or range for its field.
const char* const kDamaged = "目录验证记录损坏；未自动清理任何游戏文件";
// Given when the text parses into a record but a value breaks a rule, such as a token of the wrong
// length or a hash that does not match.
const char* const kOutOfBounds = "目录验证记录不符合安全边界；未自动删除文件";

// The hash is formed from the script text for this deadline and token, so the three agree in every
// probe built here. Changing the deadline, token or hash afterwards breaks that agreement.
Probe probe_with(const std::string& token, std::uint64_t created, std::uint64_t deadline) {
  Probe p;
  p.token = token;
  p.root = testing::kRootText + "home/u/.local/share/BeamNG/BeamNG.drive/current";
  p.hash = sha256_hex(probe_script_text(deadline, token));
  p.created = created;
  p.deadline = deadline;
  p.owner_pid = 4321;
  p.owner_started = 133'000'000'000'000'000ULL;
  p.owner_uid = "1024";
  p.fingerprint = std::string(64, 'e');
  return p;
}

// Fills every optional part, so a round trip covers them all. The quotes in the second path force
// JSON escaping, and the probe's deadline lies 1,200 seconds after its creation, the longest span
// the reader accepts.
Ledger full_ledger() {
  Ledger l;
  l.since = 1'700'000'000;
  l.attempted = {testing::kRootText + "a", testing::kRootText + "b \"quoted\""};
  l.probe = probe_with("0123456789abcdef0123456789abcdef", 1'700'000'100, 1'700'001'300);
  l.probe->file_id = "1:2:3:4:5";
  l.verified = Verified{testing::kRootText + "home/u/game", std::string(64, 'f')};
  return l;
}

// The reader forms this text again to check a probe's hash, so changing even one byte here would
// make records already on disk fail that check. The token goes in as given, with its upper-case
// letters kept.
TEST(ProbeScript, TwoExactLines) {
  EXPECT_EQ(probe_script_text(1700001300, "ABCDEF0123456789abcdef0123456789"),
            "-- QEL temporary directory probe v1; no commands, file access, or network.\n"
            "if type(log) == 'function' and type(os) == 'table' and type(os.time) == 'function' and os.time() <= "
            "1700001300 then log('I', 'qelDirectoryProbe', 'QEL_DIR_PROBE_V1:ABCDEF0123456789abcdef0123456789') end\n");
}

TEST(ProbeLedger, WrittenCompactlyInFixedOrderAndReadBack) {
  TempDir data;
  Ledger l = full_ledger();
  ASSERT_TRUE(write_probe_ledger(data.path(), l));
  // The expected text is put together by hand, not with the serializer, so a change in key order,
  // spacing or number form shows up here.
  const std::string p = R"({"token":"0123456789abcdef0123456789abcdef","root":")" + testing::kRootText +
                        R"(home/u/.local/share/BeamNG/BeamNG.drive/current","hash":")" + l.probe->hash +
                        R"(","file_id":"1:2:3:4:5","created":1700000100,"deadline":1700001300,"owner_pid":4321,)"
                        R"("owner_started":133000000000000000,"owner_uid":"1024","fingerprint":")" +
                        std::string(64, 'e') + "\"}";
  EXPECT_EQ(read_file(data / kLedgerFileName), R"({"schema":1,"since":1700000000,"attempted":[")" + testing::kRootText +
                                                   R"(a",")" + testing::kRootText + R"(b \"quoted\""],"probe":)" + p +
                                                   R"(,"verified":{"root":")" + testing::kRootText +
                                                   R"(home/u/game","fingerprint":")" + std::string(64, 'f') + "\"}}");
  // Only the owner may read or write the record.
  EXPECT_MODE(data / kLedgerFileName, 0600u);
  auto back = read_probe_ledger(data.path());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, l);

  Ledger empty = fresh_ledger(5);
  ASSERT_TRUE(write_probe_ledger(data.path(), empty));
  // Absent optional parts are written as null and an empty list as [], so the top-level keys are
  // present in every record.
  EXPECT_EQ(read_file(data / kLedgerFileName), R"({"schema":1,"since":5,"attempted":[],"probe":null,"verified":null})");
  EXPECT_EQ(read_probe_ledger(data.path()).value(), empty);

  l.probe->file_id.reset();
  ASSERT_TRUE(write_probe_ledger(data.path(), l));
  EXPECT_NE(read_file(data / kLedgerFileName).find(R"("file_id":null,)"), std::string::npos);
  EXPECT_EQ(read_probe_ledger(data.path()).value(), l);

  // The byte 0xff cannot occur in UTF-8, so this path has no JSON form and the write must report
  // failure.
  l.attempted.push_back(testing::kRootText + "bad\xff");
  auto refused = write_probe_ledger(data.path(), l);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "无法保存目录验证记录");
}

TEST(ProbeLedger, NoFileIsAFreshRecordAndNothingIsCreated) {
  TempDir data;
  // The fresh record takes its time from the clock, so since is checked against a reading before
  // the call and one after it.
  const std::uint64_t before = unix_time_s();
#ifndef _WIN32                                                     // Wine cannot make links
  fs::create_symlink(data / "gone.json", data / kLedgerFileName);  // a link to nothing is no file
#endif
  auto l = read_probe_ledger(data.path());
  ASSERT_TRUE(l) << l.error();
  EXPECT_EQ(l->schema, 1u);
  EXPECT_GE(l->since, before);
  EXPECT_LE(l->since, unix_time_s());
  EXPECT_TRUE(l->attempted.empty());
  EXPECT_FALSE(l->probe || l->verified);
  // Reading must not create a file through the dangling link.
  EXPECT_FALSE(fs::exists(data / "gone.json"));
}

TEST(ProbeLedger, OnlyASmallRegularFileIsRead) {
  // The size cases pad this valid record with trailing spaces, which JSON allows. Size is then the
  // only difference: exactly kLedgerMaxBytes is read, one byte more is refused.
  const std::string minimal = R"({"schema":1,"since":5,"attempted":[]})";
  const struct {
    const char* what;
    std::function<void(const fs::path&)> setup;
    bool readable;
  } cases[] = {
      {"16,384 bytes", [&](const fs::path& f) { put(f, minimal + std::string(kLedgerMaxBytes - minimal.size(), ' ')); },
       true},
      {"16,385 bytes",
       [&](const fs::path& f) { put(f, minimal + std::string(kLedgerMaxBytes + 1 - minimal.size(), ' ')); }, false},
      {"a folder", [](const fs::path& f) { mkdirs(f); }, false},
#ifndef _WIN32  // Wine cannot make links
      {"a link to a record",
       [&](const fs::path& f) {
         // The link's target is a valid record, so the refusal can come only from the link itself.
         put(f.parent_path() / "elsewhere.json", minimal);
         fs::create_symlink(f.parent_path() / "elsewhere.json", f);
       },
       false},
#endif
  };
  for (const auto& c : cases) {
    TempDir data;
    c.setup(data / kLedgerFileName);
    auto l = read_probe_ledger(data.path());
    EXPECT_EQ(l.ok(), c.readable) << c.what;
    if (!l.ok()) {
      EXPECT_EQ(l.error(), kNotSmallFile) << c.what;
    }
  }
}

TEST(ProbeLedger, DamagedAndOutOfBoundsRecords) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
  auto with_probe = [](const Probe& p, const std::string& extra = "") {
    Ledger l = fresh_ledger(5);
    l.probe = p;
    // Serializing does not apply the reader's bounds; that is how the bad probes below get into a
    // file at all.
    std::string text = serialize_probe_ledger(l).value();
    return text.substr(0, text.size() - 1) + extra + "}";
  };
  // Edits a valid probe after its hash was formed. The hash covers only the deadline and token, so
  // a bad owner_uid or root is refused for its own sake, while a deadline of 1299, within the time
  // limit, fails on the hash alone.
  auto probe_edit = [&](std::function<void(Probe&)> edit) {
    Probe p = probe_with(token, 100, 1300);
    edit(p);
    return with_probe(p);
  };
  const std::string ok_probe = with_probe(probe_with(token, 100, 1300));
  // Changes the first match only. The text must contain from, since find would otherwise return
  // npos and replace would throw.
  auto replace = [](std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
  };
  // The large numbers sit just past their types. 4294967297 is 2^32 + 1 and would wrap to a valid
  // schema of 1 in 32 bits, 4294967296 would wrap to pid 0, and 18446744073709551616 is 2^64, one
  // more than 64 bits hold. All must be refused, not cut down. For the time limit, 100 to 1300 is
  // 1,200 seconds and accepted, 100 to 1301 is one too many, and a deadline before the creation
  // time is refused as well.
  const struct {
    std::string text;
    // A missing file_id, probe or verified reads like null, whereas a missing owner_uid or
    // attempted is damage.
    const char* sentence;  // nullptr: accepted
  } cases[] = {
      {R"({"schema":1,"since":5,"attempted":[]})", nullptr},
      {R"({"schema":1,"since":5,"attempted":[],"probe":null,"verified":null,"extra":{"x":[1]}})", nullptr},
      // A key the record does not know may hold any number, negative or fractional.
      {R"({"schema":1,"since":5,"attempted":[],"extra":-1,"more":{"x":[-2.5e3]}})", nullptr},
      {replace(ok_probe, R"("owner_uid":"1024",)", R"("owner_uid":"1024","note":-7,)"), nullptr},
      {replace(ok_probe, R"("created":100)", R"("created":-100)"), kDamaged},
      {ok_probe, nullptr},
      {replace(ok_probe, R"("file_id":null,)", ""), nullptr},
      {with_probe(probe_with(upper, 100, 1300)), nullptr},
      // damaged
      {"", kDamaged},
      {"[]", kDamaged},
      {R"({"schema":1,"since":5,"attempted":[]} x)", kDamaged},
      {R"({"schema":1,"schema":1,"since":5,"attempted":[]})", kDamaged},
      {R"({"schema":1,"since":5.0,"attempted":[]})", kDamaged},
      {R"({"schema":1,"since":5e0,"attempted":[]})", kDamaged},
      {R"({"schema":1,"since":-5,"attempted":[]})", kDamaged},
      {R"({"schema":4294967297,"since":5,"attempted":[]})", kDamaged},
      {R"({"schema":1,"since":18446744073709551616,"attempted":[]})", kDamaged},
      {R"({"schema":1,"since":5})", kDamaged},
      {R"({"schema":1,"since":5,"attempted":[1]})", kDamaged},
      {R"({"schema":1,"since":"5","attempted":[]})", kDamaged},
      {R"({"schema":1,"since":5,"attempted":[],"probe":[]})", kDamaged},
      {R"({"schema":1,"since":5,"attempted":[],"verified":{"root":")" + testing::kRootText + R"(x"}})", kDamaged},
      {replace(ok_probe, R"("owner_pid":4321)", R"("owner_pid":4294967296)"), kDamaged},
      {replace(ok_probe, R"("owner_uid":"1024",)", ""), kDamaged},
      {replace(ok_probe, R"("file_id":null)", R"("file_id":7)"), kDamaged},
      // out of bounds
      {R"({"schema":2,"since":5,"attempted":[]})", kOutOfBounds},
      {R"({"schema":1,"since":5,"attempted":["a","b","c","d"]})", kOutOfBounds},
      {with_probe(probe_with(token.substr(1), 100, 1300)), kOutOfBounds},
      {with_probe(probe_with(token + "0", 100, 1300)), kOutOfBounds},
      {with_probe(probe_with(token.substr(1) + "g", 100, 1300)), kOutOfBounds},
      {with_probe(probe_with(token, 100, 1301)), kOutOfBounds},
      {with_probe(probe_with(token, 1300, 100)), kOutOfBounds},
      {probe_edit([](Probe& p) { p.owner_uid = ""; }), kOutOfBounds},
      {probe_edit([](Probe& p) { p.owner_uid = "12a"; }), kOutOfBounds},
      {probe_edit([](Probe& p) { p.root = "relative/folder"; }), kOutOfBounds},
      {probe_edit([](Probe& p) { p.hash[10] = p.hash[10] == '0' ? '1' : '0'; }), kOutOfBounds},
      {probe_edit([](Probe& p) { p.deadline = 1299; }), kOutOfBounds},  // hash formed for 1300
  };
  for (const auto& c : cases) {
    TempDir data;
    put(data / kLedgerFileName, c.text);
    const std::string before = read_file(data / kLedgerFileName);
    auto l = read_probe_ledger(data.path());
    if (c.sentence) {
      // Stops the test on a wrongly accepted record, because error() below needs a failed result.
      ASSERT_FALSE(l.ok()) << c.text;
      EXPECT_EQ(l.error(), c.sentence) << c.text;
    } else {
      EXPECT_TRUE(l.ok()) << c.text << " " << (l.ok() ? "" : l.error());
    }
    // Reading leaves the file byte for byte as it was, for refused records too, so a damaged one
    // is neither repaired nor replaced.
    EXPECT_EQ(read_file(data / kLedgerFileName), before);
  }
}

}  // namespace
}  // namespace qel::game_directory
