#include "diagnostics/join_record.hpp"

#include <gtest/gtest.h>

#include "core/file_helpers.hpp"
#include "platform/temp_dir_support.hpp"

namespace qel {
namespace {

using nlohmann::json;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

const RedactMachine kMachine{std::string("/home/player"), std::string("qel-desk")};
const std::string kOut = "[聊天或认证内容已排除]\n";

TEST(JoinLogFilter, ChatAndLoginLinesAreExcludedOthersRedacted) {
  struct Case {
    const char* what;
    std::string in, out;
  } cases[] = {
      {"password line then greeting over CR LF", "Password: x\r\nhello there", kOut + "hello there\n"},
      {"marker case ignored", "ChatBox opened", kOut},
      {"marker inside a word", "Tokenizer ready", kOut},
      {"each marker", "cookie\nauthEndpoint=x\nlogin packet sent\nKey Received\nsecret", kOut + kOut + kOut + kOut + kOut},
      {"plain lines redacted", "map /home/player/mods loaded\n", "map [本机]/mods loaded\n"},
      {"empty", "", ""},
      {"empty line kept", "a\n\nb", "a\n\nb\n"},
      {"lone CR stays inside a line", "a\rb", "a\rb\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_join_log_text(c.in, kMachine), c.out) << c.what;
}

TEST(JoinDiagnosticRecord, OnlyTheSigningAccountSeesItsRecord) {
  TempDir data;
  AccountState account;
  EXPECT_FALSE(account_storage_key(account));
  account.set_account("1001");
  const std::string key_a = account_storage_key(account).value();
  EXPECT_EQ(key_a, sha256_hex("1001"));
  const json record = {{"id", "r"}, {"owner", key_a}, {"schema", 1}};
  ASSERT_TRUE(save_join_diagnostic(data.path(), record));
  EXPECT_EQ(read_file(data / "join-diagnostic-latest.json"), record.dump());
  EXPECT_EQ(load_join_diagnostic(data.path(), account), record);

  account.set_account("2002");
  EXPECT_FALSE(load_join_diagnostic(data.path(), account)) << "account B";
  account.clear_account();
  EXPECT_FALSE(load_join_diagnostic(data.path(), account)) << "signed out";
  account.set_account("1001");
  EXPECT_EQ(load_join_diagnostic(data.path(), account), record) << "A again";

  for (const json& foreign : {json{{"owner", key_a}, {"schema", 2}}, json{{"owner", key_a}, {"schema", "1"}},
                              json{{"owner", key_a}, {"schema", 1.0}}, json{{"schema", 1}}, json::array()}) {
    write_file(data / "join-diagnostic-latest.json", foreign.dump());
    EXPECT_FALSE(load_join_diagnostic(data.path(), account)) << foreign.dump();
  }
}

TEST(JoinDiagnosticRecord, SaveRefusesMoreThan131072BytesAndKeepsTheFile) {
  TempDir data;
  const json small = {{"schema", 1}};
  ASSERT_TRUE(save_join_diagnostic(data.path(), small));
  const std::string frame = R"({"pad":""})";
  const json at_limit = {{"pad", std::string(131072 - frame.size(), 'p')}};
  EXPECT_TRUE(save_join_diagnostic(data.path(), at_limit));
  EXPECT_EQ(read_file(data / "join-diagnostic-latest.json").size(), 131072u);
  const json over = {{"pad", std::string(131073 - frame.size(), 'p')}};
  auto saved = save_join_diagnostic(data.path(), over);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "进服记录超过容量限制");
  EXPECT_EQ(read_file(data / "join-diagnostic-latest.json"), at_limit.dump());
}

}  // namespace
}  // namespace qel
