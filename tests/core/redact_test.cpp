#include "core/redact.hpp"

#include <gtest/gtest.h>

namespace qel {
namespace {

const std::string kLine = "[敏感信息已隐藏]";
const std::string kId = "[长标识已隐藏]";
const std::string kHost = "[本机]";
const std::string kKey = "[密钥已隐藏]";

const RedactMachine kMachine{std::string("/home/player"), std::string("qel-desk")};

struct RedactCase {
  const char* what;
  std::string in;
  std::string out;
};

void run_table(const std::vector<RedactCase>& cases, const RedactMachine& machine = kMachine) {
  for (const auto& c : cases) EXPECT_EQ(redact_secrets(c.in, machine), c.out) << c.what;
}

TEST(Redact, LineSplitting) {
  run_table({
      {"empty", "", ""},
      {"one LF", "\n", "\n"},
      {"final LF added", "mods loaded", "mods loaded\n"},
      {"CRLF becomes LF", "a\r\nb\r\n", "a\nb\n"},
      {"lone CR stays", "a\rb", "a\rb\n"},
      {"empty line kept", "a\n\nb", "a\n\nb\n"},
  });
}

TEST(Redact, CredentialLines) {
  const std::string sig = std::string(64, 'a');
  run_table({
      {"authorization header", "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.x.y", kLine + "\n"},
      {"bearer inside a word", "xbearer abc", kLine + "\n"},
      {"bearer with tab is no phrase", "bearer\tabc", "bearer\tabc\n"},
      {"json password", "  \"password\": \"hunter2\",", kLine + "\n"},
      {"cookie header", "Cookie: auth_token=abc; theme=dark", kLine + "\n"},
      {"keyword ends a longer word", "x_auth_token=abc", kLine + "\n"},
      {"upper case keyword", "SECRET = v", kLine + "\n"},
      {"empty value still hides", "token  =", kLine + "\n"},
      {"second occurrence counts", "token is set; token: x", kLine + "\n"},
      {"Chinese keyword with ASCII colon", "验证码:123456", kLine + "\n"},
      {"Chinese keyword with equals", "密码=abc", kLine + "\n"},
      {"Kelvin sign lower-cases to k", "TO\u212AEN=1", kLine + "\n"},
      {"keyword then words", "Password is required", "Password is required\n"},
      {"keyword then letter", "max_tokens=2048", "max_tokens=2048\n"},
      {"full-width colon is no sign", "密码：abc", "密码：abc\n"},
      {"keyword at end of line", "token  \"'", "token  \"'\n"},
      {"word not in the list", "publickey: x", "publickey: x\n"},
      {"dotted capital I breaks a keyword", "APİKEY: x", "APİKEY: x\n"},
  });
}

TEST(Redact, IdentifiersKeysAndMachine) {
  const std::string hex64 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  run_table({
      {"25 chars with digits", "west_coast_usa_night_2024", kId + "\n"},
      {"exempt ending", "beamng_community_pack_2024_v12.zip", "beamng_community_pack_2024_v12.zip\n"},
      {"upper-case ending is not exempt", "beamng_community_pack_2024_v12.ZIP", kId + "\n"},
      {"letters only", "abcdefghijklmnopqrstuvwxyz", "abcdefghijklmnopqrstuvwxyz\n"},
      {"23 chars stay", "abcdefghij0123456789abc", "abcdefghij0123456789abc\n"},
      {"24 chars hide", "file abcdefghij0123456789abcd done", "file " + kId + " done\n"},
      {"digits and dots only", "1.2.3.4.5.6.7.8.9.10.11.12", "1.2.3.4.5.6.7.8.9.10.11.12\n"},
      {"digest beside the word", "SHA256 " + hex64, "SHA256 " + hex64 + "\n"},
      {"digest without the word", "digest " + hex64, "digest " + kId + "\n"},
      {"63 hex digits with the word", "sha256 " + hex64.substr(1), "sha256 " + kId + "\n"},
      {"same identifier twice", "a1b2c3d4e5f6a7b8c9d0e1f2 / a1b2c3d4e5f6a7b8c9d0e1f2", kId + " / " + kId + "\n"},
      {"surrounding Chinese text kept", "下载a1b2c3d4e5f6a7b8c9d0e1f2完成", "下载" + kId + "完成\n"},
      {"key prefix in a word", "disk-usage 40%", "di" + kKey + " 40%\n"},
      {"key run stops at a full stop", "task-7.log", "ta" + kKey + ".log\n"},
      {"openai-like key", "use sk-abc123 now", "use " + kKey + " now\n"},
      {"long key is an identifier", "sk-proj1234567890abcdefghijk", kId + "\n"},
      {"home folder", "/home/player/.config/QELDownloadStation/x.json", kHost + "/.config/QELDownloadStation/x.json\n"},
      {"home folder other case", "/HOME/PLAYER/x", "/HOME/PLAYER/x\n"},
      {"host name", "connected from qel-desk.", "connected from " + kHost + ".\n"},
  });
}

// Each hidden identifier replaces its text wherever earlier ones left it, inside longer
// runs too; a run longer than any file name that could hold one is hidden whole.
TEST(Redact, HiddenIdentifiersInsideOtherRuns) {
  const std::string id = "abcdefghijklmnopqrstuvw1";
  run_table({
      {"inside a later, longer run", id + " " + id + "xyz", kId + " " + kId + "xyz\n"},
      {"inside an exempt name before it", id + "_v2.zip then " + id, kId + "_v2.zip then " + kId + "\n"},
      {"inside a digest beside the word",
       "sha256 " + std::string(40, 'a') + "1bcdef0123456789abcdef01 1bcdef0123456789abcdef01",
       "sha256 " + std::string(40, 'a') + kId + " " + kId + "\n"},
      {"longest searched run", std::string(255, 'a') + "1", kId + "\n"},
      {"exempt run longer than a name", std::string(300, 'a') + "1.zip", std::string(300, 'a') + "1.zip\n"},
      {"same beside a hidden one", id + " " + std::string(300, 'a') + "1.zip", kId + " " + kId + "\n"},
      {"long run without a digit", std::string(300, 'a'), std::string(300, 'a') + "\n"},
  });
}

TEST(Redact, MachineValuesTooShortOrMissingChangeNothing) {
  run_table({{"short names", "ab pc xy", "ab pc xy\n"}}, RedactMachine{std::string("ab"), std::string("pc")});
  run_table({{"unset", "/home/player", "/home/player\n"}}, RedactMachine{});
  run_table({{"invalid UTF-8 value", "x\xff\xfey", "x\xff\xfey\n"}}, RedactMachine{std::string("\xff\xfe"), {}});
}

TEST(Redact, JsonStringsAtAnyDepth) {
  nlohmann::json v = {{"token", "plain words  "},
                      {"list", {"password: x", 5, nullptr, {{"k", "west_coast_usa_night_2024\n"}}}}};
  redact_json_strings(v);
  EXPECT_EQ(v["token"], "plain words");
  EXPECT_EQ(v["list"][0], kLine);
  EXPECT_EQ(v["list"][1], 5);
  EXPECT_TRUE(v["list"][2].is_null());
  EXPECT_EQ(v["list"][3]["k"], kId);
  nlohmann::json s = "a\u3000";
  redact_json_strings(s);
  EXPECT_EQ(s, "a");
}

}  // namespace
}  // namespace qel
