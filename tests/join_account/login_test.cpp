/*
 * Runs password login and key import against a fake authentication service on the loopback
 * address, from the HTTP answer to the record on disk. The environment built by sign_in() sends
 * the client to that service, so beammp_login can be tested alone for how it reads an answer, and
 * join_account_login and join_account_import for what they save, cache and refuse. One service is
 * shared by the whole process and logs its requests, so a test that counts logins must reset the
 * log after any login made only to prepare the case. The tests also pin the order of the checks,
 * by setting up two reasons for refusal at once and expecting the message of the first.
 */
#include "join_account/login.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <random>
#include <thread>

#include "core/fake_site_support.hpp"
#include "join_account/account_fixture.hpp"
#include "platform/env.hpp"
#include "platform/links_support.hpp"
#include "qel/build_config.hpp"

namespace qel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qel::testing::read_file;
using qel::testing::write_file;

// Expected whenever the service answers but does not grant the login: a wrong password, an unknown
// key, or a "success" that is not the boolean true. The messages are compared in full, so a change
// of wording has to be made here too.
const std::string kRefused =
    "BeamMP 登录未通过；请检查账号、密码或授权是否过期。需要验证码或交互验证时请使用官方登录页面。";
// Expected when "success" is true but the key is absent or unusable, for example only 7 characters
// long.
const std::string kNoReusableKey = "此 BeamMP 登录方式未返回可复用授权，请使用官方登录后导入";
// Covers answers with an unwanted HTTP status, such as 302 or 503; a connection that gives no
// answer at all has its own message.
const std::string kUnavailable = "BeamMP 官方认证服务暂不可用，请稍后重试";
const std::string kInvalidInput = "请填写有效的 BeamMP 账号和密码";

// The fake service's account, made up for this run.
const std::string& auth_password() {
  // Made once per process, because the service receives it on its command line while the tests
  // keep sending it; a second value would no longer match.
  static const std::string password = [] {
    std::random_device rd;
    return "pw-" + std::to_string(rd()) + std::to_string(rd());
  }();
  return password;
}

// One fake BeamMP authentication service per test process.
test::FakeSite& auth_site() {
  // Started on first use and kept until the process ends. Scripts and logged requests therefore
  // outlive a single test, which is why SetUp resets them.
  static test::FakeSite site([] {
    test::FakeSiteOptions o;
    o.extra_args = {"--beammp-user", "player:" + auth_password(), "--beammp-host", build::kBeammpAuthHost};
    return o;
  }());
  return site;
}

// The name is taken as json rather than text so that a case can put a number where the user name
// belongs.
std::string ok_body(const std::string& key, const json& name) {
  return json{{"success", true}, {"private_key", key}, {"username", name}}.dump();
}

// GoogleTest builds a new fixture object for each test, so the working directory and launcher flag
// start afresh, while the service behind the reference is the same one throughout.
class SignInTest : public test::AccountFixture {
 public:
  void SetUp() override {
    AccountFixture::SetUp();
    ASSERT_TRUE(site.ok());
    // sign_in() puts this port in its connection override, so without a listening port no test
    // body could reach the service; the fatal assertion stops the test here.
    ASSERT_NE(site.beammp_port(), 0);
    site.reset();
    working_directory = (tmp.path() / "work").string();
    fs::create_directories(working_directory);
  }

  BeammpSignInEnv sign_in() {
    BeammpSignInEnv e;
    e.account = env();
    e.service.origin = std::string("https://") + build::kBeammpAuthHost;
    e.service.client.total_timeout = std::chrono::seconds(30);
    // Host and port to match, then host and port to connect to. The URL keeps the real host name,
    // so the certificate is still checked against that name, with the fake service's CA, while the
    // connection goes to 127.0.0.1.
    e.service.client.connect_to.push_back(std::string(build::kBeammpAuthHost) +
                                          ":443:127.0.0.1:" + std::to_string(site.beammp_port()));
    e.service.client.ca_file = site.ca();
    // Both callbacks read the fixture's members when they are called, so a test steers them by
    // assigning working_directory or launcher_running.
    e.launcher_working_directory = [this]() -> Result<std::string> { return working_directory; };
    e.launcher_running = [this]() -> Result<bool> { return launcher_running; };
    return e;
  }

  // The login requests the fake service has seen so far.
  std::vector<json> logins() {
    std::vector<json> out;
    for (const auto& r : site.requests())
      if (r["path"] == "/userlogin") out.push_back(r);
    return out;
  }

  // Waits until the n-th login request has reached the service.
  void wait_for_logins(std::size_t n) {
    // Polls every 10 ms and gives up after 20 s, which is shorter than the client's total timeout
    // of 30 s, so a login held at a gate is still pending while this waits.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (logins().size() < n && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(logins().size(), n);
  }

  // A key the service gave out, as the launcher would have received it.
  std::string service_key() {
    // This is a real login and lands in the request log. Callers that count requests afterwards
    // reset the site first.
    auto login = beammp_login(sign_in().service, json{{"password", auth_password()}, {"username", "player"}}, {});
    EXPECT_TRUE(login) << (login ? "" : login.error());
    return login ? login->key : std::string();
  }

  Result<json> login(const std::string& name, const std::string& password, bool remember = true) {
    return join_account_login(sign_in(), name, password, remember);
  }

  test::FakeSite& site = auth_site();
  std::string working_directory;
  bool launcher_running = false;
};

TEST_F(SignInTest, ServiceAnswersDecideTheLogin) {
  const std::string key = "Fresh_key-0123456789";
  const std::string padded = ok_body(key, "player");
  struct Case {
    const char* what;
    json rule;
    std::string error;     // empty: a login
    std::string username;  // of the login
  };
  // The padding is trailing spaces, which JSON allows, so 32000 and 32001 bytes differ in size
  // alone and mark the limit. A name of 100 characters is cut to 80, and one that is no text
  // becomes empty without failing the login. "Abc12345=" has 9 characters, so it is the equals
  // sign that rules it out, not the length.
  const std::vector<Case> cases = {
      {"accepted", {{"body", ok_body(key, "player")}}, "", "player"},
      {"exactly 32000 bytes", {{"body", padded + std::string(32000 - padded.size(), ' ')}}, "", "player"},
      {"name of 100 characters", {{"body", ok_body(key, std::string(100, 'x'))}}, "", std::string(80, 'x')},
      {"name that is no text", {{"body", ok_body(key, 7)}}, "", ""},
      {"32001 bytes", {{"body", padded + std::string(32001 - padded.size(), ' ')}}, "BeamMP 登录响应异常", ""},
      {"redirect", {{"status", 302}, {"redirect", "/userlogin-elsewhere"}}, kUnavailable, ""},
      {"server error", {{"status", 503}, {"body", ok_body(key, "player")}}, kUnavailable, ""},
      {"no answer", {{"drop", true}}, "无法连接 BeamMP 官方认证服务，请稍后重试", ""},
      {"cut short", {{"body", padded}, {"cut", 20}}, "BeamMP 登录响应中断", ""},
      {"not JSON", {{"body", "<html>"}}, "BeamMP 登录响应格式异常", ""},
      {"success false", {{"json", {{"success", false}, {"private_key", key}}}}, kRefused, ""},
      {"success as text", {{"json", {{"success", "true"}, {"private_key", key}}}}, kRefused, ""},
      {"success as 1", {{"json", {{"success", 1}, {"private_key", key}}}}, kRefused, ""},
      {"no success", {{"json", {{"private_key", key}}}}, kRefused, ""},
      {"no key", {{"json", {{"success", true}}}}, kNoReusableKey, ""},
      {"key of 7 characters", {{"body", ok_body("Abc1234", "p")}}, kNoReusableKey, ""},
      {"key with equals sign", {{"body", ok_body("Abc12345=", "p")}}, kNoReusableKey, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json rule = c.rule;
    rule["path"] = "/userlogin";
    site.script(rule);
    // The fixed clock makes the whole result comparable: 99 must come back as the verification
    // time. The scope stays empty and the saved flag false, as beammp_login only reads the answer
    // and stores nothing.
    auto result = beammp_login(sign_in().service, json{{"pk", "Some_key_1"}}, [] { return std::uint64_t{99}; });
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(*result, (BeamMpAuthorization{key, c.username, "", 99, false}));
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
    }
  }
  for (const auto& r : site.requests()) EXPECT_NE(r["path"], "/userlogin-elsewhere") << "redirects are not followed";
}

// The name is typed with blanks and a tab around it, and the body must hold the trimmed "player".
TEST_F(SignInTest, LoginSendsTheExactBodyAndSavesTheKeyProtected) {
  auto status = login("  player \t", auth_password());
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(
      *status,
      (json{{"authorized", true}, {"gameRunning", false}, {"reason", ""}, {"saved", true}, {"username", "player"}}));

  auto sent = logins();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["method"], "POST");
  // The comparison is byte for byte. It does not depend on the order written here, since
  // nlohmann::json sorts object keys when it dumps them.
  EXPECT_EQ(sent[0]["body"], (json{{"password", auth_password()}, {"username", "player"}}.dump()));
  EXPECT_EQ(sent[0]["headers"]["content-type"], "application/json");
  EXPECT_FALSE(sent[0]["headers"].contains("cookie"));

  auto current = current_beammp_authorization(env());
  ASSERT_TRUE(current);
  EXPECT_TRUE(current->saved);
  EXPECT_MODE(record_path(), 0600u);
  EXPECT_EQ(current->verified_at_ms, 1700000000000u);

  // Neither the password nor the key is in clear in any file the client wrote.
  for (const auto& entry : fs::recursive_directory_iterator(tmp.path())) {
    if (!entry.is_regular_file()) continue;
    const std::string bytes = read_file(entry.path());
    EXPECT_EQ(bytes.find(auth_password()), std::string::npos) << entry.path();
    EXPECT_EQ(bytes.find(current->key), std::string::npos) << entry.path();
  }
}

// With an empty launcherPath the launcher has to be found by its place, first under the name
// without ".exe". The second half shows that an authorization already held does not let a login
// pass once the launcher is gone.
TEST_F(SignInTest, OnlyTheLinuxLauncherBesideTheDownloadFolderIsEnough) {
  // Never chosen in the settings: the launcher beside the download folder is found by either name.
  set_config("launcherPath", "");
  fs::rename(launcher_dir / "BeamMP-Launcher.exe", launcher_dir / "BeamMP-Launcher");
  auto status = login("player", auth_password());
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ((*status)["authorized"], true);
  EXPECT_EQ((*status)["reason"], "");
  EXPECT_TRUE(current_beammp_authorization(env()));

  // No launcher at all: the user is told none was found, naming this system's file.
  fs::remove(launcher_dir / "BeamMP-Launcher");
  auto none = login("player", auth_password());
  ASSERT_FALSE(none);
  // The suffix depends on the platform the test is built for, so the expected file name does too.
  EXPECT_EQ(none.error(),
            "未找到 BeamMP 启动器，请在设置中选择 BeamMP-Launcher" + std::string(platform::executable_suffix()));
}

TEST_F(SignInTest, InvalidInputIsRefusedWithoutARequest) {
  // The name is measured before trimming: 190 letters and 11 spaces make 201 bytes, over the limit
  // of 200, though 190 would remain. U+3000 is the ideographic space, so a name made only of it
  // and ASCII blanks counts as empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string(190, 'a') + std::string(11, ' '), "pw"},  // 201 bytes, shorter once trimmed
      {" \t\u3000 ", "pw"},
      {"player", ""},
      {"player", std::string(2049, 'p')},
  };
  for (const auto& [name, password] : cases) {
    SCOPED_TRACE(name.size());
    auto r = login(name, password);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kInvalidInput);
  }
  // 200 and 2048 bytes are the largest sizes let through. The service does not know this account,
  // so its refusal proves the request went out, and the total of one login proves the four cases
  // above sent none.
  auto longest = login(std::string(200, 'a'), std::string(2048, 'p'));
  ASSERT_FALSE(longest);
  EXPECT_EQ(longest.error(), kRefused) << "the longest allowed input is sent";
  EXPECT_EQ(logins().size(), 1u);

  join_running = true;
  // Empty fields would be refused as well, so getting the join message shows which check runs
  // first.
  auto busy = login("", "");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), "请先取消正在进行的进服，再更换账号") << "a join is checked before the input";
}

// The first login leaves a record to lose; the failed one must leave it byte for byte as it was.
TEST_F(SignInTest, WrongPasswordChangesNothing) {
  ASSERT_TRUE(login("player", auth_password()));
  const std::string saved = read_file(record_path());
  auto r = login("player", auth_password() + "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kRefused);
  EXPECT_EQ(read_file(record_path()), saved);
}

// The second login has to remove the record the first one saved, not merely skip saving. From then
// on the authorization lives in the cache alone, which is why clearing the cache ends it.
TEST_F(SignInTest, UntickedLoginDropsTheSavedRecordAndLastsForTheProcess) {
  ASSERT_TRUE(login("player", auth_password()));
  ASSERT_TRUE(fs::exists(record_path()));
  auto status = login("player", auth_password(), /*remember=*/false);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ((*status)["authorized"], true);
  EXPECT_EQ((*status)["saved"], false);
  EXPECT_FALSE(fs::exists(record_path()));
  EXPECT_TRUE(fs::exists(legacy_marker_path(record_path())));
  // A new process (an empty cache) has nothing.
  cache->clear_beammp_auth_cache();
  EXPECT_FALSE(current_beammp_authorization(env()));
}

TEST_F(SignInTest, ChangesDuringADelayedAnswerStopTheLogin) {
  struct Case {
    const char* what;
    std::function<void(SignInTest&)> change;
    std::string error;
  };
  // The second case ends on the same account id it began with, so comparing ids before and after
  // would miss it; the login has to notice that the account changed in between.
  const std::vector<Case> cases = {
      {"site account switched", [](SignInTest& t) { t.account->set_account("20002"); }, "账号已变化，原操作已停止"},
      {"signed out and in again",
       [](SignInTest& t) {
         t.account->clear_account();
         t.account->set_account("10001");
       },
       "账号已变化，原操作已停止"},
      {"launcher working directory changed",
       [](SignInTest& t) { t.set_config("launcherWorkingDir", t.tmp.path().string()); },
       "安装位置已变化，请重新登录 BeamMP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The previous case left another account or working directory behind, and its request in the
    // log; wait_for_logins(1) would return at once on that old request.
    account->set_account("10001");
    set_config("launcherWorkingDir", "");
    site.reset();
    // The service's answer is held until the change is made, however slow the machine.
    site.script({{"path", "/userlogin"}, {"gate", "login"}, {"body", ok_body("Delayed_key_123", "player")}});
    // The login blocks on the held answer, so it runs on its own thread. The change is made only
    // after the request has arrived, which puts it in the middle of the login, and the gate must
    // open before get() or the wait would last until the client times out.
    auto pending = std::async(std::launch::async, [this] { return login("player", "pw"); });
    wait_for_logins(1);
    c.change(*this);
    site.open("login");
    auto r = pending.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    // Put back before the checks, so that record_path() and env() refer to the account and
    // directory the login started with; under the changed ones, finding nothing would prove
    // little.
    account->set_account("10001");
    set_config("launcherWorkingDir", "");
    EXPECT_FALSE(fs::exists(record_path())) << "nothing saved";
    EXPECT_FALSE(current_beammp_authorization(env())) << "nothing cached";
  }
}

TEST_F(SignInTest, ImportReadsTheLauncherKeyAndStoresTheServicesKey) {
  const std::string file_key = service_key();
  const fs::path key_file = fs::path(working_directory) / "key";
  write_file(key_file, file_key + "\r\n");
  // Drops the login that service_key() made, leaving the import's own request as the only one
  // counted below.
  site.reset();

  auto status = join_account_import(sign_in());
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ((*status)["authorized"], true);
  EXPECT_EQ((*status)["saved"], true);
  auto sent = logins();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["body"], (json{{"pk", file_key}}.dump())) << "the line break is not sent";
  auto current = current_beammp_authorization(env());
  ASSERT_TRUE(current);
  EXPECT_NE(current->key, file_key) << "the key the service answered is kept";
  EXPECT_TRUE(fs::exists(record_path()));
  EXPECT_EQ(read_file(key_file), file_key + "\r\n") << "the launcher's file is only read";

  // A key the service does not accept changes nothing.
  const std::string saved = read_file(record_path());
  write_file(key_file, "Unknown_key_12345");
  auto refused = join_account_import(sign_in());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kRefused);
  EXPECT_EQ(read_file(record_path()), saved);
  // The refused key must leave the cached authorization alone too, not just the record on disk.
  EXPECT_EQ(current_beammp_authorization(env())->key, current->key);
}

TEST_F(SignInTest, ImportRefusesUnusableKeyFiles) {
  const std::string kFormat = "官方授权格式不受支持";
  struct Case {
    const char* what;
    std::optional<std::string> bytes;  // nothing: no file
    std::string error;
    bool sent;
  };
  // 2048 bytes pass the size and format checks and are refused only by the service, hence the one
  // request; 2049 fail on size, with a message of their own. "Abc1234\n" is 8 bytes but 7
  // characters without its line break, one too few. The plus and slash cases are 9 characters
  // long, so the character itself is what fails.
  const std::vector<Case> cases = {
      {"no key file", std::nullopt, "未发现官方启动器已有授权，请在这里登录，或先完成一次官方登录", false},
      {"2049 bytes", std::string(2049, 'k'), "官方授权文件格式不受支持", false},
      {"2048 bytes", std::string(2048, 'k'), kRefused, true},
      {"7 characters", std::string("Abc1234\n"), kFormat, false},
      {"a plus sign", std::string("Abc+12345"), kFormat, false},
      {"a slash", std::string("Abc/12345"), kFormat, false},
      {"not UTF-8", std::string("Abc12345\xff"), kFormat, false},
  };
  const fs::path key_file = fs::path(working_directory) / "key";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    site.reset();
    fs::remove(key_file);
    if (c.bytes) write_file(key_file, *c.bytes);
    auto r = join_account_import(sign_in());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(logins().size(), c.sent ? 1u : 0u);
  }
  EXPECT_FALSE(fs::exists(record_path()));

  // A link where the key file should be is not followed.
  fs::remove(key_file);
  // The link's target holds a key the service would accept, so the link is the only reason left
  // for the import to fail. It is reported just like a missing file.
  write_file(tmp.path() / "elsewhere", service_key());
  qel::testing::PlantedLinks links;
  // Where no link can be planted, this part is skipped and the cases above still count.
  if (qel::testing::plant_for_case(links, tmp.path() / "elsewhere", key_file)) {
    site.reset();
    auto linked = join_account_import(sign_in());
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error(), "未发现官方启动器已有授权，请在这里登录，或先完成一次官方登录");
    EXPECT_TRUE(logins().empty());
  }
}

TEST_F(SignInTest, ImportNeedsAConfirmedWorkingDirectoryWhileALauncherRuns) {
  // No key file at all: the refusal comes before anything is read.
  launcher_running = true;
  // With no key file present, a later check would report the missing authorization; the message
  // about the working directory shows that this check comes first.
  auto r = join_account_import(sign_in());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "请先在设置中确认外部启动器的工作目录，再导入授权");

  // Confirming the directory is enough: the import then succeeds although the launcher is still
  // running.
  set_config("launcherWorkingDirConfirmed", true);
  write_file(fs::path(working_directory) / "key", service_key());
  EXPECT_TRUE(join_account_import(sign_in()));

  launcher_running = false;
  working_directory.clear();
  r = join_account_import(sign_in());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "请先确认启动器工作目录");

  // The working directory is still empty from the step above, so the join message shows that a
  // running join is checked before the directory.
  join_running = true;
  r = join_account_import(sign_in());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "请先取消正在进行的进服，再更换账号");
}

}  // namespace
}  // namespace qel
