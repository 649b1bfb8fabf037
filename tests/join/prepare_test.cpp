/*
 * Runs join_prepare from the request check to the recorded outcome, against a fake site that
 * answers over HTTP. The fixture signs in for a real token, and its environment reads the
 * fixture's fields at call time, so a test changes a field and simply calls prepare again. A
 * preparation that passes every check ends in the fixed error for a feature not yet available,
 * which the tests take as the sign of having got that far. Missing mods give a normal answer
 * instead. The fake site is shared between tests and is reset in SetUp.
 */
#include "join/prepare.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/fake_site_support.hpp"
#include "core/file_helpers.hpp"
#include "join/join_diagnostic.hpp"
#include "platform/env.hpp"
#include "platform/links_support.hpp"
#include "platform/temp_dir_support.hpp"

namespace qel::join {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qel::testing::write_file;

// 36 characters with dashes at 8, 13, 18 and 23; the malformed ids below are cut from it.
const std::string kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
test::FakeSite& site() { return test::FakeSite::shared(); }

// The demo server of the fake site requires two archives; the download folder starts empty
// and the launcher's resources folder is the same folder.
class Prepare : public ::testing::Test {
 public:
  // The table tests also call this by hand before each case, so it has to put back whatever a case
  // may change: the token, the folders, the download flag and the join state. The verification
  // cache and the temporary folder carry over.
  void SetUp() override {
    ASSERT_TRUE(site().ok());
    // Without this, requests of an earlier test or case would count in catalogue_requests.
    site().reset();
    download_running = false;
    events.clear();
    account->set_account("1001");
    JoinEnv je;
    je.data_dir = tmp.path() / "data";
    je.account = account;
    je.now_s = [] { return std::uint64_t{1'700'000'000}; };
    je.log_startup = [](std::string_view) {};
    fs::create_directories(je.data_dir);
    joins = std::make_shared<JoinShared>(std::move(je));
    fs::create_directories(downloads);
    HttpClientConfig base;
    base.total_timeout = std::chrono::seconds(20);
    auto made = HttpClient::create(site().client_config(base));
    ASSERT_TRUE(made);
    // sign_in sends its request through this client, so the client has to be in place first.
    client = made.value();
    token = sign_in();
    // The launcher's folder equals the download folder by default; the preparation refuses to go
    // on when the two differ.
    resources = downloads.string();
  }

  std::string sign_in() {
    HttpRequest r;
    r.method = "POST";
    r.url = site().url("/api/auth/login");
    r.headers = {{"Content-Type", "application/json"}};
    r.body = json{{"account", site().user_name()}, {"password", site().password()}}.dump();
    auto answer = client->fetch(r, 1 << 20);
    EXPECT_TRUE(answer);
    const std::string cookie = answer ? answer->head.header("set-cookie").value_or("") : "";
    // "auth_token=" has 11 characters. For "auth_token=abc; Path=/" the value starts at 11 and the
    // semicolon is at 14, so three characters are taken. With no semicolon the count is huge and
    // substr takes the rest.
    const auto start = cookie.find("auth_token=") + 11;
    return cookie.substr(start, cookie.find(';', start) - start);
  }

  PrepareEnv env() {
    PrepareEnv e;
    e.joins = joins;
    e.account = account;
    // Reads token and downloads when it is called, so a change made after env() was built still
    // takes effect.
    e.config_snapshot = [this] { return json{{"authToken", token}, {"dlPath", downloads.string()}}; };
    e.download_running = [this] { return download_running.load(); };
    e.client = [this]() -> Result<std::shared_ptr<HttpClient>> { return client; };
    e.catalogue_url = site().url(kJoinServersPath);
    // An unset value gives an object without the key, while an empty string gives the key with
    // empty text. These are different inputs to the folder check.
    e.read_launcher_config = [this] { return resources ? json{{"resourcesPath", *resources}} : json::object(); };
    e.emit = [this](std::string_view event, const json& payload) {
      std::lock_guard lock(mutex);
      events.push_back({std::string(event), payload});
    };
    // The cache belongs to the fixture and not to the call, which lets a later prepare reuse files
    // proven by an earlier one.
    e.verify.cache = &cache;
    e.verify.choose_workers = [](const fs::path&, const std::vector<ModFile>&) { return 1; };
    return e;
  }
  Result<json> prepare(const std::string& server = "a1", const std::string& id = kId) {
    return join_prepare(PrepareArgs{server, id, false, false}, env());
  }
  // Keeps only catalogue calls; the sign-in and the archive downloads go to the same site and
  // would spoil the counts.
  std::vector<json> catalogue_requests() {
    std::vector<json> out;
    for (const auto& r : site().requests())
      if (r["path"] == std::string(kJoinServersPath)) out.push_back(r);
    return out;
  }
  // The next catalogue answer.
  void script_catalogue(json rule) {
    rule["path"] = std::string(kJoinServersPath);
    site().script(rule);
  }
  static json catalogue_with(json server) {
    json base{{"id", "s1"},
              {"name", "Test"},
              {"host", "47.100.20.31"},
              {"port", 30814},
              {"serverDownloads", false},
              {"available", true},
              {"requiredMods", json::array()}};
    // The given keys replace those of the base entry, so a case lists only what it is about. The
    // id has to be set to a1 for the default prepare call to find the server.
    for (auto& [k, v] : server.items()) base[k] = v;
    return json{{"success", true}, {"data", {{"servers", json::array({base})}}}};
  }
  // With nothing recorded this is a null value, and a comparison of its state then fails as a
  // normal test failure.
  json recorded() { return load_join_diagnostic(joins->env().data_dir, *account).value_or(json()); }

  qel::testing::TempDir tmp;
  fs::path downloads = tmp.path() / "Resources";
  // Three cases matter: unset, empty and a path.
  std::optional<std::string> resources;
  std::shared_ptr<AccountState> account = std::make_shared<AccountState>();
  std::shared_ptr<JoinShared> joins;
  std::shared_ptr<HttpClient> client;
  std::string token;
  std::atomic<bool> download_running{false};
  VerifiedFileCache cache;
  std::mutex mutex;
  std::vector<std::pair<std::string, json>> events;
};

TEST_F(Prepare, MissingModsAnswerThenTheDownloadedFilesPassVerification) {
  auto answer = prepare();
  ASSERT_TRUE(answer) << answer.error();
  // The four keys are ready, server, missing and preparation. The exact count catches a field
  // added by accident.
  EXPECT_EQ(answer->size(), 4u);
  EXPECT_EQ((*answer)["ready"], false);
  EXPECT_EQ((*answer)["server"]["id"], "a1");
  EXPECT_FALSE(answer->contains("message"));
  std::vector<std::string> keys;
  for (auto& [k, v] : (*answer)["preparation"].items()) keys.push_back(k);
  // JSON objects list their keys in alphabetical order, so this order does not depend on how the
  // answer was built.
  EXPECT_EQ(keys, (std::vector<std::string>{"discoveryMs", "totalMs", "verificationMs"}));
  const json missing = (*answer)["missing"];
  ASSERT_EQ(missing.size(), 2u);
  EXPECT_EQ(recorded()["state"], "missing");
  ASSERT_EQ(catalogue_requests().size(), 1u);
  EXPECT_EQ(catalogue_requests()[0]["headers"]["cookie"], "auth_token=" + token);

  // start, one per file, end
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].first, "join:progress");
  // The start event already carries the first file's name with nothing checked, so the page has
  // something to show before the first result.
  EXPECT_EQ(events[0].second, (json{{"checked", 0}, {"name", missing[0]["name"]}, {"requestId", kId}, {"total", 2}}));
  EXPECT_EQ(events[1].second["checked"], 1);
  EXPECT_EQ(events[2].second["checked"], 2);
  // The closing event repeats the last count and adds the verification summary.
  EXPECT_EQ(events[3].second["checked"], 2);
  EXPECT_EQ(events[3].second["verification"]["files"], 2);
  EXPECT_EQ(events[3].second["verification"]["workers"], 1);

  // The page downloads them; the same call now passes the verification and meets the part of
  // the join that is not built yet.
  for (const auto& mod : site().mods()) {
    bool wanted = false;
    // Only what the answer lists as missing is downloaded, as the site may offer other archives
    // too.
    for (const auto& m : missing) wanted = wanted || m["name"] == mod.name;
    if (!wanted) continue;
    HttpRequest r;
    r.url = mod.url;
    r.headers = {{"Cookie", "auth_token=" + token}};
    auto body = client->fetch(r, 1 << 26);
    ASSERT_TRUE(body);
    write_file(downloads / mod.name, body->body);
  }
  events.clear();
  answer = prepare();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "此功能在当前版本中尚不可用");
  EXPECT_EQ(recorded()["state"], "error");
  ASSERT_EQ(events.size(), 4u);
  // The first call found no files and so proved none; this call has to hash both.
  EXPECT_EQ(events[3].second["verification"]["reused"], 0);
  // Proven files are not read again within 900 s.
  events.clear();
  (void)prepare();
  // Both proofs come from the call just before, through the fixture's cache.
  EXPECT_EQ(events.back().second["verification"]["reused"], 2);
}

TEST_F(Prepare, RequestChecksAndTheOneAtATimeFlag) {
  struct Case {
    const char* what;
    std::string server;
    std::string id;
    // An empty text stands for a normal answer without an error.
    std::string error;
  };
  std::string upper = kId;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string no_dash_23 = kId;
  // Index 23 is the last dash. The length stays 36, so the refusal has to come from looking at
  // that position.
  no_dash_23[23] = 'a';
  const std::vector<Case> cases = {
      {"upper-case UUID", "a1", upper, ""},
      {"braces", "a1", "{" + kId.substr(1, 34) + "}", "进服请求无效"},
      {"dash missing at 23", "a1", no_dash_23, "进服请求无效"},
      {"35 characters", "a1", kId.substr(1), "进服请求无效"},
      {"dash in the server id", "a-1", kId, "进服请求无效"},
      {"underscore in the server id", "a_1", kId, "进服请求无效"},
      {"empty server id", "", kId, "服务器已移除，请刷新列表"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto answer = prepare(c.server, c.id);
    EXPECT_EQ(answer ? std::string() : answer.error(), c.error);
    // The flag must be clear after an answer and after a refusal alike; left set, it would refuse
    // every later join.
    EXPECT_FALSE(joins->join_check_running.load());
  }

  // Signed out: refused before anything runs, and the flag is clear again.
  account->clear_account();
  // Empties the request log, so the check at the end proves that a signed-out call never reached
  // the site.
  site().reset();
  auto answer = prepare();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "未登录");
  EXPECT_FALSE(joins->join_check_running.load());
  EXPECT_TRUE(catalogue_requests().empty());
}

TEST_F(Prepare, AHungCatalogueIsCancelledAndASecondCallIsRefusedMeanwhile) {
  // The site takes the request and does not answer, which keeps the first preparation waiting
  // until it is cancelled.
  script_catalogue(json{{"hang", true}});
  auto first = std::async(std::launch::async, [this] { return prepare(); });
  // Wait until the site has the request: the preparation is then inside the wait.
  while (catalogue_requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Returns at once on this thread. The two calls have separate environments but share the same
  // join state, whose flag turns the second one away.
  auto second = prepare();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "已有进服检查正在进行");
  // What cancel_own_directory_probe does to a running preparation.
  joins->request_cancel();
  // The wait ends through the cancellation, and the error text shows that it was not the client's
  // 20 s limit.
  auto answer = first.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "已取消进服");
  EXPECT_EQ(recorded()["state"], "error");
  EXPECT_FALSE(joins->join_check_running.load());
  // A cancellation left over from before does not stop the next preparation.
  joins->request_cancel();
  // Succeeds only if a new preparation clears the old cancel request before it begins to look for
  // one.
  EXPECT_TRUE(prepare());
}

TEST_F(Prepare, CatalogueAnswersAndLocalRefusals) {
  // A valid catalogue padded with spaces to an exact size.
  auto padded = [](std::size_t size) {
    std::string body = catalogue_with(json{{"id", "a1"}, {"serverDownloads", true}}).dump();
    // Spaces after a JSON document are legal, so the body stays valid at any size and only the
    // size limit can reject it.
    body.append(size - body.size(), ' ');
    return body;
  };
  struct Case {
    const char* what;
    // Runs after SetUp and changes the one thing the case is about, either on the site or in the
    // fixture.
    std::function<void(Prepare&)> arrange;
    std::string error;  // "" = an answer
    // Tells the local refusals, made before a request is sent, from those that need the catalogue
    // first. The folder comparison belongs to the second kind.
    bool reaches_site;
  };
  const std::vector<Case> cases = {
      {"exactly 2,000,000 bytes",
       [&](Prepare& t) {
         // The entry needs no mods and offers server downloads, so the preparation passes and
         // reaches the fixed final error. One byte more, in the next case, is refused for its
         // size.
         t.script_catalogue({{"body", padded(2000000)}});
       },
       "此功能在当前版本中尚不可用", true},
      {"2,000,001 bytes",
       [&](Prepare& t) {
         t.script_catalogue({{"body", padded(2000001)}});
       },
       "清单过大", true},
      {"a redirect is not followed",
       [](Prepare& t) {
         // The redirect target exists on the site, but the answer is the same as for a server
         // error, and the log shows a single catalogue request.
         t.script_catalogue({{"status", 302}, {"redirect", "/api/downloader/files"}});
       },
       "进服服务尚未启用或清单已过期，请联系管理员", true},
      {"server error",
       [](Prepare& t) {
         t.script_catalogue({{"status", 500}});
       },
       "进服服务尚未启用或清单已过期，请联系管理员", true},
      {"aborted mid-body",
       [](Prepare& t) {
         t.script_catalogue({{"bytes", 100000}, {"cut", 5000}});
       },
       "读取进服清单中断", true},
      {"not JSON",
       [](Prepare& t) {
         t.script_catalogue({{"body", "{nope"}});
       },
       "进服清单格式异常", true},
      {"data not an object",
       [](Prepare& t) {
         t.script_catalogue({{"json", {{"data", 5}}}});
       },
       "进服清单格式异常", true},
      {"no servers key",
       [](Prepare& t) {
         t.script_catalogue({{"json", {{"data", json::object()}}}});
       },
       "进服清单格式异常", true},
      {"empty servers",
       [](Prepare& t) {
         t.script_catalogue({{"json", {{"data", {{"servers", json::array()}}}}}});
       },
       "服务器已移除，请刷新列表", true},
      {"a download still runs", [](Prepare& t) { t.download_running = true; }, "请先完成或暂停下载任务", false},
      {"no site login", [](Prepare& t) { t.token.clear(); }, "请先登录", false},
      {"a token with a line break", [](Prepare& t) { t.token += "\r\nX-Injected: 1"; }, "请先登录", false},
      {"empty resources folder, missing download folder",
       [](Prepare& t) {
         // Neither side resolves to a folder here, and two unresolved paths must not count as the
         // same one.
         t.resources = "";
         fs::remove_all(t.downloads);
       },
       "下载目录与当前 BeamMP 缓存目录不一致，请在新人教程中确认目录后再进服", true},
      {"resources elsewhere", [](Prepare& t) { t.resources = t.tmp.path().string(); },
       "下载目录与当前 BeamMP 缓存目录不一致，请在新人教程中确认目录后再进服", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The order matters: SetUp would undo the arrangement if it ran second.
    SetUp();
    c.arrange(*this);
    auto answer = prepare();
    EXPECT_EQ(answer ? std::string() : answer.error(), c.error);
    EXPECT_EQ(catalogue_requests().size(), c.reaches_site ? 1u : 0u);
  }
}

TEST_F(Prepare, ServerEntryChecks) {
  json two_hundred = json::array();
  for (int i = 0; i < 201; ++i)
    two_hundred.push_back({{"name", "m" + std::to_string(i) + ".zip"}, {"size", 1}, {"sha256", std::string(64, 'a')}});
  json exactly_200 = two_hundred;
  // Index 200 is the last of the 201 entries. Removing it leaves 200, the largest list that is
  // accepted.
  exactly_200.erase(200);
  const std::string invalid = "服务器配置无效或当前客户端不支持此地址，请刷新清单或联系管理员";
  struct Case {
    const char* what;
    // Laid over the base entry, which has no mods and no server downloads and would be refused as
    // it stands.
    json server;
    std::string error;  // "" = the missing-mods answer
  };
  const std::vector<Case> cases = {
      {"under maintenance", {{"available", false}}, "该服务器正在更新或尚未确认运行中的模组索引，请稍后重试"},
      {"available null", {{"available", nullptr}, {"serverDownloads", true}}, "此功能在当前版本中尚不可用"},
      {"private address", {{"host", "192.168.1.5"}}, invalid},
      {"port 0", {{"port", 0}}, invalid},
      {"201 mods", {{"requiredMods", two_hundred}}, invalid},
      {"200 mods", {{"requiredMods", exactly_200}}, ""},
      {"no mods and no server downloads", {{"serverDownloads", false}}, invalid},
      {"a name that leaves the folder",
       {{"requiredMods", {{{"name", "../x.zip"}, {"size", 1}, {"sha256", std::string(64, 'a')}}}}},
       "模组清单包含非法文件名或摘要"},
      {"a short digest",
       {{"requiredMods", {{{"name", "x.zip"}, {"size", 1}, {"sha256", std::string(63, 'a')}}}}},
       "模组清单包含非法文件名或摘要"},
      {"an upper-case digest",
       {{"requiredMods", {{{"name", "x.zip"}, {"size", 1}, {"sha256", std::string(64, 'A')}}}}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    json server = c.server;
    // Gives every case the id that prepare asks for; otherwise the server would not be found and
    // the entry's own checks would not run.
    server["id"] = "a1";
    script_catalogue({{"json", catalogue_with(server)}});
    auto answer = prepare();
    if (c.error.empty()) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_TRUE((*answer)["missing"].is_array());
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), c.error);
    }
  }
  // No required mods: no start event, an end event with nothing checked.
  SetUp();
  script_catalogue({{"json", catalogue_with({{"id", "a1"}, {"serverDownloads", true}})}});
  (void)prepare();
  // Only the closing event is sent, as there is no first file for a start event to name.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second["checked"], 0);
  EXPECT_EQ(events[0].second["verification"]["files"], 0);
}

TEST(SamePath, BothSidesMustResolveToTheSameFolder) {
  qel::testing::TempDir tmp;
  fs::create_directories(tmp.path() / "a");
  const std::string a = (tmp.path() / "a").string();
  qel::testing::PlantedLinks links;
  // Skipped where links cannot be made; the remaining checks need none.
  if (qel::testing::plant_for_case(links, tmp.path() / "a", tmp.path() / "link")) {
    EXPECT_TRUE(same_path(a, (tmp.path() / "link").string()));
  }
  // The texts differ but name the same folder, so a plain string comparison would not do.
  EXPECT_TRUE(same_path(a + "/.", a));
  // Windows names one folder in any letter case; here A is another, missing folder.
  EXPECT_EQ(same_path(a, (tmp.path() / "A").string()), platform::file_names_ignore_case());
  EXPECT_FALSE(same_path(std::nullopt, a));
  // One side resolves and the other does not, which counts as different.
  EXPECT_FALSE(same_path(a, (tmp.path() / "missing").string()));
  EXPECT_FALSE(same_path(std::string(), (tmp.path() / "missing").string())) << "neither resolves";
}

}  // namespace
}  // namespace qel::join
