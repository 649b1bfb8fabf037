/*
 * Checks the request path between the pages and the site, first as plain rules and then end to end
 * against a local fake site. A request passes the method and path list, then the body rules, and
 * only then is a client asked for and the stored token sent as a cookie. The answer comes back as
 * status, ok and data, and on the sign-in paths it may also replace the saved token and move the
 * account, which is announced as an event. The end-to-end tests share one fake site, so each
 * starts by resetting it, while the store, account, events and client are new for each test.
 */
#include "core/api_proxy.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/fake_site_support.hpp"
#include "qel/build_config.hpp"

namespace qel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeSite;

const std::string kOrigin = site_origin();

// Methods are matched by exact case and paths by exact text, so dot segments, percent escapes and
// a trailing slash are refused even where they would lead to a listed path. A bare "?" counts as
// no query. The server value is a listed letter and one to four digits without a leading zero:
// q9999 passes, while a0, a012, a12345 and d12 do not. The client value holds 1 to 64 characters,
// and neither "+" nor "%" is among those allowed.
TEST(ApiPathRules, AllowListPathsAndQueries) {
  struct Case {
    const char* method;
    std::string path;
    bool accepted;
  } cases[] = {
      {"GET", "/api/auth/me", true},
      {"get", "/api/auth/me", false},
      {"Get", "/api/auth/me", false},
      {"PUT", "/api/auth/me", false},
      {"POST", "/api/auth/me", false},
      {"GET", "/api/auth/me?", true},
      {"GET", "/api/auth/me?x=1", false},
      {"GET", "/api/auth/./me", false},
      {"GET", "/api/auth/../auth/me", false},
      {"GET", "/api/auth/me/.", false},
      {"GET", "/api/auth/%6De", false},
      {"GET", "/api/auth/me?x=%20", false},
      {"GET", "/api/auth/me#x", false},
      {"GET", "/api/auth\\me", false},
      {"GET", "//api/auth/me", false},
      {"GET", "/API/auth/me", false},
      {"GET", "/api/auth/me/", false},
      {"GET", "api/auth/me", false},
      {"GET", "", false},
      {"GET", "/api/auth/me x", false},
      {"GET", "/api/auth/me\t", false},
      {"GET", "/api/auth/me\x7f", false},
      {"GET", "/api/auth/m\xc3\xa9", false},
      {"GET", "/" + std::string(1024, 'a'), false},
      {"GET", "/api/downloader/join-servers", true},
      {"GET", "/api/downloader/join-servers?view=directory", true},
      {"GET", "/api/downloader/join-servers?view=list", false},
      {"GET", "/api/downloader/join-servers?view=directory&x=1", false},
      {"GET", "/api/downloader/join-servers?view=%64irectory", false},
      {"GET", "/api/web-map/server-state?server=a12", true},
      {"GET", "/api/web-map/server-state?server=q9999", true},
      {"GET", "/api/web-map/server-state?server=b1", true},
      {"GET", "/api/web-map/server-state?server=g7", true},
      {"GET", "/api/web-map/server-state?server=c30", true},
      {"GET", "/api/web-map/server-state?server=a0", false},
      {"GET", "/api/web-map/server-state?server=a012", false},
      {"GET", "/api/web-map/server-state?server=d12", false},
      {"GET", "/api/web-map/server-state?server=A12", false},
      {"GET", "/api/web-map/server-state?server=a", false},
      {"GET", "/api/web-map/server-state?server=a12345", false},
      {"GET", "/api/web-map/server-state", false},
      {"GET", "/api/web-map/server-state?server=a1&server=a2", false},
      {"GET", "/api/web-map/server-state?srv=a1", false},
      {"GET", "/api/downloader/agent-version?client=1.2.3-beta_4", true},
      {"GET", "/api/downloader/agent-version?client=" + std::string(64, 'v'), true},
      {"GET", "/api/downloader/agent-version?client=" + std::string(65, 'v'), false},
      {"GET", "/api/downloader/agent-version?client=1.0%2B1", false},
      {"GET", "/api/downloader/agent-version?client=1.0+1", false},
      {"GET", "/api/downloader/agent-version?client=", false},
      {"GET", "/api/downloader/agent-version", false},
      {"POST", "/api/auth/login", true},
      {"POST", "/api/auth/logout", true},
      {"POST", "/api/ai/allowance-requests", true},
      {"POST", "/api/downloader/agreement-accept", true},
      {"POST", "/api/downloader/speedtest-report", true},
      {"POST", "/api/downloader/speedtest-report?x", false},
      {"GET", "/api/downloader/speedtest-report", false},
      {"GET", "/downloads/version.json", true},
      {"GET", "/api/ai/quota", true},
      {"GET", "/api/web-map/servers", true},
      {"GET", "/api/downloader/files", true},
      {"GET", "/api/downloader/quota", true},
      {"GET", "/api/downloader/stats", true},
      {"GET", "/api/downloader/heartbeat", true},
      {"GET", "/api/downloader/agreement-status", true},
      {"GET", "/api/ai/chat", false},
      {"GET", "/api/downloader/download/x.zip", false},
  };
  for (const auto& c : cases) {
    auto r = validate_api_request(c.method, c.path, kOrigin);
    EXPECT_EQ(r.ok(), c.accepted) << c.method << " " << c.path;
    // Each refusal carries the same text, so the caller does not learn which rule the request
    // broke.
    if (!r.ok()) {
      EXPECT_EQ(r.error(), kApiUnsupportedText);
    }
  }
}

// The result has two layers: the outer one says whether the body is acceptable, the inner optional
// whether there is anything to send.
TEST(ApiPathRules, RequestBodies) {
  auto none = api_request_body("GET", std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none.value());
  // A JSON null counts as no body, which is why GET accepts it and POST then sends nothing.
  ASSERT_TRUE(api_request_body("GET", json(nullptr)));
  EXPECT_FALSE(api_request_body("POST", json(nullptr)).value());
  // On GET even an empty object is a body, and is refused rather than dropped.
  auto get_obj = api_request_body("GET", json::object());
  ASSERT_FALSE(get_obj);
  EXPECT_EQ(get_obj.error(), kApiBodyInvalidText);
  auto small = api_request_body("POST", json{{"bytes", 123}});
  ASSERT_TRUE(small);
  EXPECT_EQ(*small.value(), R"({"bytes":123})");
  // {"a":"xxx..."} is 8 bytes of frame around the text.
  auto fits = api_request_body("POST", json{{"a", std::string(16384 - 8, 'x')}});
  // The limit applies to the serialized text, not to the value inside: 16376 letters and the 8
  // byte frame make exactly 16384, which still passes. One letter more makes 16385 and is refused
  // below.
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits.value()->size(), 16384u);
  auto over = api_request_body("POST", json{{"a", std::string(16385 - 8, 'x')}});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), kApiBodyInvalidText);
}

// The value runs from the first "=" to the first ";", with blanks trimmed on both sides, so "a=b"
// followed by a tab gives "a=b". The name has to match in case. With several cookies the last
// usable one wins: a value with a control or non-ASCII character is skipped, leaving the earlier
// "a" in force. An empty value is a real result, the site blanking the token, and must stay
// distinct from nullopt, which means that no token was given.
TEST(ApiPathRules, AuthTokenFromSetCookie) {
  using V = std::vector<std::string>;
  EXPECT_EQ(auth_token_from_set_cookies({"auth_token=abc; Path=/; HttpOnly"}), "abc");
  EXPECT_EQ(auth_token_from_set_cookies({" auth_token = abc ;x"}), "abc");
  EXPECT_EQ(auth_token_from_set_cookies({"auth_token=; Max-Age=0"}), "");
  EXPECT_EQ(auth_token_from_set_cookies({"auth_token=a", "other=b", "auth_token=c"}), "c");
  EXPECT_EQ(auth_token_from_set_cookies({"auth_token=\xc3\xa9", "x=1"}), std::nullopt);
  EXPECT_EQ(auth_token_from_set_cookies({"auth_token=a", "auth_token=\x01"}), "a");
  EXPECT_EQ(auth_token_from_set_cookies({"auth_tokenabc", "AUTH_TOKEN=x"}), std::nullopt);
  EXPECT_EQ(auth_token_from_set_cookies(V{}), std::nullopt);
  EXPECT_EQ(auth_token_from_set_cookies({"auth_token=a=b\t"}), "a=b");
}

class ApiRequestAgainstFakeSite : public ::testing::Test {
 protected:
  // One site serves all the tests of this class, so its scripts and request log outlive a single
  // test unless they are reset.
  static FakeSite& site() { return FakeSite::shared(); }

  void SetUp() override {
    ASSERT_TRUE(site().ok());
    site().reset();
    // The process id and the test name keep test runs going on side by side from sharing a
    // config.json.
    dir_ = std::filesystem::temp_directory_path() / ("qel-api-test-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    ConfigEnv env;
    env.data_dir = dir_;
    env.user_config_folder_available = [] { return true; };
    // Protection hands the text back unchanged, so a test can recognise the plain token in the
    // saved file behind its prefix.
    env.protect = [](std::string_view p) { return Result<std::string>(std::string(p)); };
    env.unprotect = [](std::string_view p) { return Result<std::string>(std::string(p)); };
    // The flag is read at each write through the captured fixture, so a test can make saving fail
    // halfway through.
    env.write_file = [this](const std::filesystem::path& path, std::string_view text) -> Status {
      if (fail_saves_) return fail("配置无法保存");
      std::ofstream(path, std::ios::binary) << text;
      return {};
    };
    store_ = std::make_unique<ConfigStore>(env);
    HttpClientConfig cfg;
    cfg.total_timeout = 20s;
    client_ = HttpClient::create(site().client_config(cfg)).value();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Built anew for each request, but over the fixture's own store, account and events, so the
  // effects of one call are there for the next.
  ApiProxy proxy() {
    ApiProxy p{*store_, account_, events_};
    // The client is handed over as a function. That lets a test count how often one is asked for,
    // and lets it replace client_ between calls, since the member is read only when the function
    // runs.
    p.client = [this] {
      ++client_uses_;
      return Result<std::shared_ptr<HttpClient>>(client_);
    };
    return p;
  }
  // Passes no held tag, so answers obtained this way carry no "tag" key; the test about tags calls
  // api_request itself.
  Result<json> call(std::string method, std::string path, std::optional<json> body = std::nullopt) {
    return api_request(proxy(), method, path, body);
  }
  // Gives the payloads of the account events in order of arrival, leaving out events of other
  // names.
  std::vector<json> account_events() {
    std::vector<json> out;
    for (auto& e : events_.named(event::kAccountChanged)) out.push_back(e.payload);
    return out;
  }
  std::string token() { return store_->snapshot().value("authToken", ""); }
  // Writes the token straight into the locked configuration, as another login would. No request is
  // involved, so the account does not move and no account event appears.
  void set_token(const std::string& t) {
    auto locked = store_->lock();
    locked.value()["authToken"] = t;
  }
  // Null when nothing has reached the site. Indexing a null value yields null again, so a missing
  // request shows up as a failed comparison instead of an exception.
  json last_request() {
    auto all = site().requests();
    return all.empty() ? json() : all.back();
  }
  json sign_in() {
    auto r = call("POST", "/api/auth/login", json{{"account", site().user_name()}, {"password", site().password()}});
    EXPECT_TRUE(r) << (r ? "" : r.error());
    // The events of signing in are dropped so that a test sees only those it causes itself. The
    // site's request log is kept.
    events_.clear();
    return r ? r.value() : json();
  }

  std::filesystem::path dir_;
  std::unique_ptr<ConfigStore> store_;
  AccountState account_;
  RecordingEventSink events_;
  std::shared_ptr<HttpClient> client_;
  // Staying at zero proves that a request was refused before a client was even asked for.
  int client_uses_ = 0;
  bool fail_saves_ = false;
};

TEST_F(ApiRequestAgainstFakeSite, BadInputIsRefusedBeforeAnythingIsSent) {
  struct Case {
    const char* method;
    std::string path;
    std::optional<json> body;
    std::string_view sentence;
  } cases[] = {
      {"get", "/api/auth/me", std::nullopt, kApiUnsupportedText},
      {"GET", "/api/auth/me?x=1", std::nullopt, kApiUnsupportedText},
      {"GET", "/api/auth/./me", std::nullopt, kApiUnsupportedText},
      {"GET", "//api/auth/me", std::nullopt, kApiUnsupportedText},
      {"GET", "/api/auth/me%3F", std::nullopt, kApiUnsupportedText},
      {"GET", "/" + std::string(1024, 'a'), std::nullopt, kApiUnsupportedText},
      {"GET", "/api/auth/me", json::object(), kApiBodyInvalidText},
      {"GET", "/api/auth/me", json("text"), kApiBodyInvalidText},
      {"POST", "/api/downloader/speedtest-report", json{{"pad", std::string(16400, 'x')}}, kApiBodyInvalidText},
  };
  // The rows cover both gates, path and body. The last body is over the limit by its padding
  // alone, 16400 characters against 16384 for the whole text.
  for (const auto& c : cases) {
    auto r = call(c.method, c.path, c.body);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), c.sentence) << c.path;
  }
  EXPECT_EQ(client_uses_, 0);
  EXPECT_TRUE(site().requests().empty());
}

TEST_F(ApiRequestAgainstFakeSite, SignInAndSignOutMoveTheAccountWithEvents) {
  auto r = call("POST", "/api/auth/login", json{{"account", site().user_name()}, {"password", site().password()}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r.value()["status"], 200);
  EXPECT_EQ(r.value()["ok"], true);
  EXPECT_EQ(r.value()["data"]["success"], true);
  EXPECT_EQ(last_request()["headers"]["content-type"], "application/json");
  EXPECT_FALSE(last_request()["headers"].contains("cookie"));  // no token yet
  const std::string t = token();
  EXPECT_EQ(t.size(), 48u);
  // Read back from disk rather than from the store, to show that the token was really saved and
  // that it is stored behind its "dpapi:" prefix.
  EXPECT_EQ(json::parse(std::ifstream(dir_ / "config.json"))["authToken"], "dpapi:" + t);
  EXPECT_EQ(account_.snapshot().uid, "10001");
  EXPECT_EQ(account_events(), (std::vector<json>{{{"uid", "10001"}}}));

  // The token now travels as the cookie; the same member changes nothing.
  events_.clear();
  // The account was already 10001, so this answer confirms it without a change and without an
  // event.
  auto me = call("GET", "/api/auth/me");
  ASSERT_TRUE(me);
  EXPECT_EQ(me.value()["status"], 200);
  EXPECT_EQ(last_request()["headers"]["cookie"], "auth_token=" + t);
  EXPECT_TRUE(account_events().empty());
  // Taken just before signing out, because the check below counts the two clears from here.
  auto generation = account_.snapshot().generation;

  // Sign-out: the site blanks the cookie (a different token: the account is cleared), then
  // the logout itself clears again; the pages hear of it once.
  auto out = call("POST", "/api/auth/logout");
  ASSERT_TRUE(out);
  EXPECT_EQ(out.value()["status"], 200);
  EXPECT_EQ(token(), "");
  EXPECT_EQ(account_.snapshot().uid, "");
  EXPECT_EQ(account_.snapshot().generation, generation + 2);
  EXPECT_EQ(account_events(), (std::vector<json>{{{"uid", ""}}}));

  // Wrong password: 401 on a sign-in path clears (again) with an event.
  events_.clear();
  auto wrong = call("POST", "/api/auth/login", json{{"account", "x"}, {"password", "y"}});
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong.value()["status"], 401);
  EXPECT_EQ(wrong.value()["ok"], false);
  // Nobody was signed in any more, yet an event is sent: clearing counts as a change even when the
  // uid was already empty.
  EXPECT_EQ(account_events(), (std::vector<json>{{{"uid", ""}}}));
}

TEST_F(ApiRequestAgainstFakeSite, WhatTheSignInPathsAnswerDecidesTheAccount) {
  sign_in();
  const std::string t = token();
  struct Case {
    std::string path;
    json rule;
    std::string uid_after;
    std::vector<json> events;
  } cases[] = {
      // A uid given as a string changes nothing.
      {"/api/auth/me", {{"json", {{"success", true}, {"user", {{"uid", "12345"}}}}}}, "10001", {}},
      // success not exactly true changes nothing.
      {"/api/auth/me", {{"json", {{"success", 1}, {"user", {{"uid", 5}}}}}}, "10001", {}},
      // A 500 on a sign-in path changes nothing.
      {"/api/auth/me", {{"status", 500}, {"json", {{"success", false}}}}, "10001", {}},
      // A 401 on another path changes nothing; a set-cookie there is ignored.
      {"/api/downloader/files",
       {{"status", 401}, {"headers", {{"set-cookie", "auth_token=zzz"}}}, {"json", json::object()}},
       "10001",
       {}},
      // Another member on /api/auth/me switches.
      {"/api/auth/me", {{"json", {{"success", true}, {"user", {{"uid", 77}}}}}}, "77", {{{"uid", "77"}}}},
      // 403 on a sign-in path signs out.
      {"/api/auth/me", {{"status", 403}, {"json", json::object()}}, "", {{{"uid", ""}}}},
  };
  // The rows run on one account, so their order matters. The first four must leave 10001 as it is,
  // the fifth moves it to 77, and the last empties it.
  for (auto& c : cases) {
    events_.clear();
    json rule = c.rule;
    rule["path"] = c.path;
    site().script(rule);
    auto r = call("GET", c.path);
    ASSERT_TRUE(r) << c.path << " " << r.error();
    EXPECT_EQ(account_.snapshot().uid, c.uid_after) << rule.dump();
    EXPECT_EQ(account_events(), c.events) << rule.dump();
    // The token stays the same in every row. Even the 403, which signs the account out, leaves the
    // stored token alone, and the cookie sent on the path outside sign-in is not taken over.
    EXPECT_EQ(token(), t) << rule.dump();
  }
}

TEST_F(ApiRequestAgainstFakeSite, ANewTokenOnSignInClearsThenSetsAndIsSaved) {
  set_token("old-token");
  account_.set_account("10001");
  site().script({{"path", "/api/auth/login"},
                 {"headers", {{"set-cookie", "auth_token=new-token; Path=/; Secure"}}},
                 {"json", {{"success", true}, {"user", {{"uid", 12345}}}}}});
  auto r = call("POST", "/api/auth/login", json{{"account", "a"}, {"password", "b"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(token(), "new-token");
  // The request left before the answer brought the new token, so it still carried the old one.
  EXPECT_EQ(last_request()["headers"]["cookie"], "auth_token=old-token");
  EXPECT_EQ(account_.snapshot().uid, "12345");
  // The clear caused by the new token and the sign-in that follows reach the pages as a single
  // event with the final uid; no event with an empty uid comes in between.
  EXPECT_EQ(account_events(), (std::vector<json>{{{"uid", "12345"}}}));

  // A save that fails: the error text, the old token kept in memory, the account cleared.
  fail_saves_ = true;
  events_.clear();
  site().script({{"path", "/api/auth/me"},
                 {"headers", {{"set-cookie", "auth_token=third"}}},
                 {"json", {{"success", true}, {"user", {{"uid", 12345}}}}}});
  auto failed = call("GET", "/api/auth/me");
  // The site did answer, but a token that cannot be saved turns the whole call into an error.
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "配置无法保存");
  EXPECT_EQ(token(), "new-token");
  // The answer named 12345, but it is not applied once the save has failed.
  EXPECT_EQ(account_.snapshot().uid, "");
  EXPECT_EQ(account_events(), (std::vector<json>{{{"uid", ""}}}));
}

TEST_F(ApiRequestAgainstFakeSite, ALoginChangedInFlightDropsTheAnswer) {
  sign_in();
  // Without this the log would still hold the sign-in request, and the wait below would end before
  // the new request arrives.
  site().reset();  // an empty request log; the scripted answer needs no session
  site().script(
      {{"path", "/api/auth/me"}, {"gate", "login-changed"}, {"json", {{"success", true}, {"user", {{"uid", 99}}}}}});
  // Needs a thread of its own, because the call below blocks until the gate is opened. If no
  // request turns up within 60 seconds, the gate is opened anyway and the thread can end.
  std::thread t([&] {
    // Once the site holds the request, another login replaces the stored one; only then does
    // the site answer.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (site().requests().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    // The token has to change before the gate opens; the other way round, the answer could be
    // handled while the stored token still matched.
    set_token("someone-else");
    site().open("login-changed");
  });
  auto r = call("GET", "/api/auth/me");
  // Joined before the first ASSERT, since an early return with a joinable thread would terminate
  // the whole test program.
  t.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kApiLoginChangedText);
  // The answer named 99 and is dropped whole, so the account from signing in remains.
  EXPECT_EQ(account_.snapshot().uid, "10001");
  EXPECT_TRUE(account_events().empty());
}

// A redirect is handed back instead of followed, and 302 still counts as ok, whereas 404 and 500
// do not. Data is the parsed body, or null when the body is empty or cannot be read as JSON, and
// that leaves status and ok untouched. A site that cannot be reached is an ordinary answer with
// status 0. Nesting of 256 levels is still parsed.
TEST_F(ApiRequestAgainstFakeSite, AnswersAsTheyCome) {
  struct Case {
    json rule;
    int status;
    bool ok;
    json data;
  } cases[] = {
      {{{"status", 302}, {"redirect", "/api/auth/me"}}, 302, true, nullptr},
      {{{"status", 500}, {"body", "<html>oops</html>"}}, 500, false, nullptr},
      {{{"status", 404}, {"json", {{"error", "x"}}}}, 404, false, {{"error", "x"}}},
      {{{"status", 200}, {"body", ""}}, 200, true, nullptr},
      {{{"status", 204}}, 204, true, nullptr},
      {{{"json", {1, 2, 3}}}, 200, true, {1, 2, 3}},
      // Every attempt dropped (libcurl retries once on a reused connection).
      {{{"drop", true}, {"times", 0}}, 0, false, {{"error", std::string(kApiUnreachableText)}}},
      {{{"bytes", 8388608}}, 200, true, nullptr},  // exactly the cap: read, not JSON
      // Nested a million levels: read like an unreadable answer, never walked.
      {{{"body", std::string(1000000, '[') + std::string(1000000, ']')}}, 200, true, nullptr},
      {{{"body", std::string(256, '[') + std::string(256, ']')}},
       200,
       true,
       json::parse(std::string(256, '[') + std::string(256, ']'))},
  };
  for (auto& c : cases) {
    // The dropping rule applies to every attempt, so without a reset it would spoil the rows after
    // it.
    site().reset();
    json rule = c.rule;
    rule["path"] = "/api/downloader/stats";
    site().script(rule);
    auto r = call("GET", "/api/downloader/stats");
    ASSERT_TRUE(r) << rule.dump() << r.error();
    // The whole object is compared, so an additional key would fail the row too.
    EXPECT_EQ(r.value(), (json{{"status", c.status}, {"ok", c.ok}, {"data", c.data}})) << rule.dump();
  }
}

TEST_F(ApiRequestAgainstFakeSite, AnAnswerStillOfTheHeldTagComesBackWithoutItsData) {
  // Sends one request with the tag the caller holds: nullopt asks for no tags at all, while an
  // empty string asks for one without holding any yet.
  const auto answer = [&](const json& rule, std::optional<std::string> since) {
    site().reset();
    json r = rule;
    r["path"] = "/api/downloader/files";
    site().script(r);
    auto got = api_request(proxy(), "GET", "/api/downloader/files", std::nullopt, since);
    EXPECT_TRUE(got) << r.dump();
    return got ? got.value() : json();
  };
  const json files{{"json", {{"success", true}, {"data", {{"files", {1, 2}}}}}}};
  const json first = answer(files, "");
  ASSERT_TRUE(first.contains("tag"));
  const std::string tag = first["tag"];
  EXPECT_EQ(tag.size(), 64u);
  EXPECT_EQ(first["data"]["data"]["files"], (json{1, 2}));
  EXPECT_FALSE(first.contains("unchanged"));

  // The same content under the held tag keeps its status, ok and tag, and only the data gives way
  // to null.
  EXPECT_EQ(answer(files, tag),
            (json{{"status", 200}, {"ok", true}, {"data", nullptr}, {"tag", tag}, {"unchanged", true}}));

  const json changed = answer({{"json", {{"success", true}, {"data", {{"files", {1, 2, 3}}}}}}}, tag);
  // The held tag is the fallback value, so an answer without any tag fails here as well as one
  // with the old tag.
  EXPECT_NE(changed.value("tag", tag), tag);
  EXPECT_EQ(changed["data"]["data"]["files"], (json{1, 2, 3}));
  EXPECT_FALSE(changed.contains("unchanged"));

  // Failed answers and callers that hold nothing get no tag.
  EXPECT_FALSE(answer({{"status", 500}, {"body", "oops"}}, tag).contains("tag"));
  EXPECT_FALSE(answer(files, std::nullopt).contains("tag"));
}

// The cap is 8388608 bytes, and the sizes here are one byte above it. With no announced length the
// excess is noticed only while reading. The last row announces 100000 bytes and stops after 1000.
// All of these are errors, unlike an unreachable site, which gives an answer with status 0.
TEST_F(ApiRequestAgainstFakeSite, OversizeAndBrokenAnswersAreRefused) {
  struct Case {
    json rule;
    std::string_view sentence;
  } cases[] = {
      {{{"declare", 8388609}, {"bytes", 10}}, kApiTooLongText},       // refused on the announcement
      {{{"declare", nullptr}, {"bytes", 8388609}}, kApiTooLongText},  // refused while reading
      {{{"bytes", 8388609}}, kApiTooLongText},
      {{{"bytes", 100000}, {"cut", 1000}}, kApiInterruptedText},
  };
  for (auto& c : cases) {
    json rule = c.rule;
    rule["path"] = "/api/downloader/files";
    site().script(rule);
    auto r = call("GET", "/api/downloader/files");
    ASSERT_FALSE(r) << rule.dump();
    EXPECT_EQ(r.error(), c.sentence) << rule.dump();
  }
}

TEST_F(ApiRequestAgainstFakeSite, UnreachableSiteGivesStatusZero) {
  HttpClientConfig cfg;
  // Sends connections meant for the site's host to port 1 of the local machine, where the test
  // expects nothing to listen.
  cfg.connect_to.push_back(std::string(build::kSiteHost) + ":443:127.0.0.1:1");
  // The next call picks this client up, because the proxy's client function reads the member each
  // time.
  client_ = HttpClient::create(cfg).value();
  auto r = call("GET", "/api/auth/me");
  ASSERT_TRUE(r);
  EXPECT_EQ(r.value(), (json{{"status", 0}, {"ok", false}, {"data", {{"error", std::string(kApiUnreachableText)}}}}));
}

TEST_F(ApiRequestAgainstFakeSite, PostBodiesAndTheDevSiteRoute) {
  sign_in();
  auto r = call("POST", "/api/downloader/speedtest-report", json{{"bytes", 123}});
  ASSERT_TRUE(r);
  auto sent = last_request();
  EXPECT_EQ(sent["body"], R"({"bytes":123})");
  EXPECT_EQ(sent["headers"]["content-type"], "application/json");
  EXPECT_EQ(sent["headers"]["cookie"], "auth_token=" + token());
  // No compression is offered to the site.
  EXPECT_FALSE(sent["headers"].contains("accept-encoding"));

  // A development build reaches the fake site through QEL_DEV_SITE_CONNECT and QEL_DEV_CA.
  if (!build::kDevSite) GTEST_SKIP() << "release build: no development site route";
  // Has to come before the client is created: the empty configuration below names no route, so the
  // client must find the development one while it is being built.
  site().use_as_dev_site();
  client_ = HttpClient::create({}).value();
  auto me = call("GET", "/api/auth/me");
  ASSERT_TRUE(me);
  // The session from signing in above still holds, so a 200 shows both that the route works and
  // that the cookie went along.
  EXPECT_EQ(me.value()["status"], 200);
}

}  // namespace
}  // namespace qel
