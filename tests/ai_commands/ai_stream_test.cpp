// The answer stream end to end against the fake community site over real TLS.
#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "ai_commands/ai_stream.hpp"
#include "core/fake_site_support.hpp"

namespace qel {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Drives ai_stream through a scripted server and judges each run by three things: the sentence it
// returns, the records it relays and the requests the server received. A test resets the shared
// site, scripts a rule for the chat path, then calls run on its own thread, or start when it must
// act while the answer is still open. The fixture's env joins the token, the account, the stream
// table and the event sink, so a test changes conditions by changing those members before a run.
// The last test works on the stream table alone, without the site.
constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kChat = "/api/ai/chat";
const json kNdjson = {{"content-type", "application/x-ndjson; charset=utf-8"}};

test::FakeSite& site() { return test::FakeSite::shared(); }

// Keeps the relayed records and lets a test wait for a number of them.
class Records final : public EventSink {
 public:
  // Called from the thread that runs ai_stream while the test thread may be waiting, hence the
  // lock. Events of other names are dropped but still wake the waiter, which then checks its count
  // again.
  bool emit(std::string_view name, const json& payload) override {
    std::lock_guard lock(mutex_);
    if (name == event::kAiStream) seen_.push_back(payload);
    cv_.notify_all();
    return true;
  }
  // Gives only the relayed records, without the envelope around them, as copies taken under the
  // lock. Each stored payload must have an "event" member, since operator[] on a const json does
  // not add a missing one.
  std::vector<json> events() const {
    std::lock_guard lock(mutex_);
    std::vector<json> out;
    for (const auto& p : seen_) out.push_back(p["event"]);
    return out;
  }
  std::vector<json> payloads() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Returns false after 20 seconds without n records, so a stream that relays nothing fails the
  // test instead of blocking it.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 20s, [&] { return seen_.size() >= n; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<json> seen_;
};

json chunk(std::string text, int delay_ms = 0) {
  json c = {{"text", std::move(text)}};
  if (delay_ms) c["delayMs"] = delay_ms;
  return c;
}

// Members of `extra` are added to the rule and replace those of the same name, so {"end": "drop"}
// changes how the answer ends and leaves the rest as it is.
json stream_rule(json chunks, json extra = json::object()) {
  json r = {{"path", kChat}, {"method", "POST"}, {"headers", kNdjson}, {"chunks", std::move(chunks)}};
  r.update(extra);
  return r;
}

// A record line of exactly `bytes` bytes, its line feed included.
std::string padded_line(std::size_t bytes) {
  // The frame takes 24 bytes in front and 3 behind, so `bytes` must be at least 27; below that the
  // unsigned subtraction would wrap around. For 40 bytes the text is 13 x's.
  const std::string head = R"({"type":"delta","text":")", tail = "\"}\n";
  return head + std::string(bytes - head.size() - tail.size(), 'x') + tail;
}

// What the account keeper reaches on a switch: the stream table alone.
class StreamsOnSwitch final : public AiService {
 public:
  // Cancelling raises the signals but frees no place in the table: each stream removes its own
  // entry when it ends.
  void cancel_account_tasks() override { streams_.cancel_all(); }
  AiStreamRequests& streams() { return streams_; }

 private:
  AiStreamRequests streams_;
};

// Each test gets its own account, table and sink, while the site is shared by them all and
// therefore reset in SetUp. The assistant is handed to the account before the first set_account,
// which is what lets a later switch of account reach the stream table.
class AiStream : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(site().ok());
    site().reset();
    Neighbours n;
    n.ai = assistant;
    account = std::make_unique<AccountState>(n);
    account->set_account("10001");
    env.account = account.get();
    // Reads the member at each call, so a test can change or clear `token` after SetUp.
    env.auth_token = [this] { return token; };
    env.requests = &assistant->streams();
    env.events = &records;
    env.http_base = site().client_config();
  }

  Status run(const json& body) { return ai_stream(body, env); }
  // The body is moved into the task, but env is used in place, so a test must not change env while
  // a started stream runs. A future from std::launch::async also waits for its task when it is
  // destroyed.
  std::future<Status> start(json body) {
    return std::async(std::launch::async, [this, body = std::move(body)] { return ai_stream(body, env); });
  }
  static json body(const std::string& id = kId) { return {{"requestId", id}, {"messages", json::array()}}; }

  // Filters by path, so requests to other addresses of the site do not disturb the counts.
  std::vector<json> chat_requests() const {
    std::vector<json> out;
    for (const auto& r : site().requests())
      if (r["path"] == kChat) out.push_back(r);
    return out;
  }
  // Waits until the site has received `n` chat requests.
  bool wait_for_requests(std::size_t n) {
    // Polls every 10 ms against a steady clock, which a change of the system time cannot move, and
    // gives up after 20 seconds.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (chat_requests().size() < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  std::shared_ptr<StreamsOnSwitch> assistant = std::make_shared<StreamsOnSwitch>();
  std::unique_ptr<AccountState> account;
  std::string token = "tok-1";
  Records records;
  // Declared last and so destroyed first, before the members its pointers refer to.
  AiStreamEnv env;
};

// Folds success and failure into one string, so a table needs a single expected value for both.
std::string sentence(const Status& s) { return s ? std::string("ok") : s.error(); }

TEST_F(AiStream, AnswersAreRelayedRecordByRecordAndJudgedAtTheirEnd) {
  const std::string done = "{\"type\":\"done\"}\n";
  struct Case {
    const char* name;
    json rule;
    std::string outcome;
    std::vector<json> relayed;
  };
  const json a = {{"type", "delta"}, {"text", "a"}}, b = {{"type", "delta"}, {"text", "b"}};
  const json d = {{"type", "done"}};
  // Chunk borders mean nothing; only a line feed completes a record. The pieces `{"type":"del`,
  // `ta","text":` and `"a"}` with its line feed give one delta. A done record without its line
  // feed is therefore neither relayed nor counted as the end. Records relayed before a failure
  // stay relayed, as the blank line case shows with its single a.
  const std::vector<Case> cases = {
      {"two records in one chunk",
       stream_rule({chunk("{\"type\":\"delta\",\"text\":\"a\"}\n{\"type\":\"delta\",\"text\":\"b\"}\n"), chunk(done)}),
       "ok",
       {a, b, d}},
      {"one record over three chunks",
       stream_rule({chunk("{\"type\":\"del"), chunk("ta\",\"text\":", 20), chunk("\"a\"}\n" + done, 20)}),
       "ok",
       {a, d}},
      {"carriage return before the line feed",
       stream_rule({chunk("{\"type\":\"delta\",\"text\":\"a\"}\r\n{\"type\":\"done\"}\r\n")}),
       "ok",
       {a, d}},
      {"an error record ends it too",
       stream_rule({chunk("{\"type\":\"error\",\"code\":\"X\"}\n")}),
       "ok",
       {{{"type", "error"}, {"code", "X"}}}},
      {"a record after done is relayed",
       stream_rule({chunk(done + "{\"type\":\"delta\",\"text\":\"b\"}\n")}),
       "ok",
       {d, b}},
      {"any JSON value is relayed", stream_rule({chunk("[1]\n\"s\"\n" + done)}), "ok", {json::array({1}), "s", d}},
      {"a blank line", stream_rule({chunk("{\"type\":\"delta\",\"text\":\"a\"}\n\n" + done)}), "AI 响应解析失败", {a}},
      {"a line that is no JSON", stream_rule({chunk("{\"type\":\n")}), "AI 响应解析失败", {}},
      {"done without its line feed",
       stream_rule({chunk("{\"type\":\"delta\",\"text\":\"a\"}\n{\"type\":\"done\"}")}),
       "AI 回答未完整结束，用量可能等待核对",
       {a}},
      {"no terminal record",
       stream_rule({chunk("{\"type\":\"delta\",\"text\":\"a\"}\n")}),
       "AI 回答未完整结束，用量可能等待核对",
       {a}},
      {"the connection drops",
       stream_rule({chunk("{\"type\":\"delta\",\"text\":\"a\"}\n")}, {{"end", "drop"}}),
       "AI 连接中断，当前内容已保留",
       {a}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    site().reset();
    site().script(c.rule);
    // A new sink for each case keeps the records of earlier cases out of the comparison.
    Records fresh;
    env.events = &fresh;
    EXPECT_EQ(sentence(run(body())), c.outcome);
    EXPECT_EQ(fresh.events(), c.relayed);
    for (const auto& p : fresh.payloads()) EXPECT_EQ(p["requestId"], kId);
    // The stream must have left the table by the time it returns; an entry left behind would make
    // the next case be refused as a second stream.
    EXPECT_TRUE(assistant->streams().empty());
  }
}

TEST_F(AiStream, SizeLimitsOfTheAnswer) {
  const std::string done = "{\"type\":\"done\"}\n";
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::string outcome;
  };
  // 240,000 bytes may wait for their line feed; 2,000,000 bytes may arrive in all.
  const std::string waiting = padded_line(240001).substr(0, 240000);
  // The done record comes first, and the answer still ends well because records after it are
  // accepted. It has 16 bytes; nine records of 200,000 bring the total to 1,800,016, and a last
  // one of 199,984 fills it to 2,000,000. Every record ends in a line feed and stays below 240,000
  // bytes, so only the limit on the whole answer is tested.
  std::vector<std::string> whole, over;
  std::size_t total = done.size();
  whole.push_back(done);
  while (total < 2000000) {
    const std::size_t n = std::min<std::size_t>(200000, 2000000 - total);
    // The lower bound of 40 keeps padded_line above the size of its frame. If it ever took effect
    // the total would overshoot, which the assertion below reports.
    whole.push_back(padded_line(std::max<std::size_t>(n, 40)));
    total += whole.back().size();
  }
  ASSERT_EQ(total, 2000000u);
  over = whole;
  // One more byte in the last record, 199,985 instead of 199,984, takes the sum just past the
  // limit.
  over.back() = padded_line(over.back().size() + 1);
  const std::vector<Case> cases = {
      {"240,000 bytes waiting", {waiting, "\n" + done}, "ok"},
      {"240,001 bytes waiting", {waiting + "x"}, "AI 响应片段过长"},
      {"2,000,000 bytes in all", whole, "ok"},
      {"2,000,001 bytes in all", over, "AI 响应过长"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    site().reset();
    json chunks = json::array();
    for (const auto& text : c.chunks) chunks.push_back(chunk(text));
    site().script(stream_rule(chunks));
    EXPECT_EQ(sentence(run(body())), c.outcome);
  }
}

TEST_F(AiStream, OnlyAnNdjsonAnswerIsRead) {
  struct Case {
    json headers;
    std::string outcome;
  };
  // The media type is compared with regard to case, and parameters after it are allowed. A missing
  // header is refused like a wrong one.
  const std::vector<Case> cases = {
      {{{"content-type", "application/x-ndjson"}}, "ok"},
      {{{"content-type", "application/x-ndjson; charset=utf-8"}}, "ok"},
      {{{"content-type", "application/json"}}, "AI 服务响应格式不支持"},
      {{{"content-type", "Application/x-ndjson"}}, "AI 服务响应格式不支持"},
      {{{"content-type", "application/X-NDJSON"}}, "AI 服务响应格式不支持"},
      {json::object(), "AI 服务响应格式不支持"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers.dump());
    site().reset();
    site().script({{"path", kChat}, {"headers", c.headers}, {"chunks", {chunk("{\"type\":\"done\"}\n")}}});
    EXPECT_EQ(sentence(run(body())), c.outcome);
  }
}

TEST_F(AiStream, RefusalsOfTheServiceBecomeSentences) {
  const std::string long_error(500, 'e');
  struct Case {
    const char* name;
    json rule;
    std::string outcome;
  };
  // A text in "error" is shown with the status behind it, even when empty, which leaves just
  // "（403）". QUOTA_EXHAUSTED is put in front in brackets and replaces the status; the other code
  // tried here is not shown. Without a text in "error" a general sentence with the status is used.
  const std::vector<Case> cases = {
      {"401 with an error text", {{"status", 401}, {"json", {{"error", "登录已过期"}}}}, "登录已过期（401）"},
      {"an empty error text", {{"status", 403}, {"json", {{"error", ""}}}}, "（403）"},
      {"quota exhausted",
       {{"status", 429}, {"json", {{"error", "额度已用完"}, {"code", "QUOTA_EXHAUSTED"}}}},
       "[QUOTA_EXHAUSTED] 额度已用完"},
      {"another code", {{"status", 429}, {"json", {{"error", "慢一点"}, {"code", "RATE"}}}}, "慢一点（429）"},
      {"502 that is no JSON", {{"status", 502}, {"body", "<html>bad gateway</html>"}}, "AI 服务暂不可用（502）"},
      {"error that is no text", {{"status", 500}, {"json", {{"error", 7}}}}, "AI 服务暂不可用（500）"},
      {"a redirect is not followed",
       {{"status", 302}, {"redirect", "/__test/echo"}, {"body", "moved"}},
       "AI 服务暂不可用（302）"},
      {"500 characters cut to 300",
       {{"status", 500}, {"json", {{"error", long_error}}}},
       std::string(300, 'e') + "（500）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    site().reset();
    json rule = c.rule;
    rule["path"] = kChat;
    site().script(rule);
    EXPECT_EQ(sentence(run(body())), c.outcome);
    EXPECT_TRUE(records.events().empty());
  }
  // The redirect's target was never asked for.
  for (const auto& r : site().requests()) EXPECT_NE(r["path"], "/__test/echo");
}

TEST_F(AiStream, TheBodyIsCheckedRedactedAndSentWithTheLoginCookie) {
  // Bodies measured as compact JSON: the limit itself passes.
  auto sized = [](std::size_t bytes) {
    // The empty pad measures the frame, here 61 bytes, and each p adds exactly one byte because it
    // needs no escaping. sized(180000) thus gets 179,939 of them.
    json b = {{"requestId", kId}, {"pad", ""}};
    b["pad"] = std::string(bytes - b.dump().size(), 'p');
    return b;
  };
  json upper = body("0F8FAD5B-D9CB-469F-A165-70867728950E");
  struct Case {
    const char* name;
    json body;
    bool accepted;
  };
  // The id with x in place of its hyphens keeps the right length of 36, so it fails on its form
  // alone.
  const std::vector<Case> cases = {
      {"180,000 bytes", sized(180000), true},
      {"180,001 bytes", sized(180001), false},
      {"upper-case id", upper, true},
      {"id in braces", body("{0f8fad5b-d9cb-469f-a165-70867728950}"), false},
      {"id without hyphens", body("0f8fad5bxd9cbx469fxa165x70867728950e"), false},
      {"id that is no text", {{"requestId", 7}}, false},
      {"no id", {{"messages", json::array()}}, false},
      {"body that is no object", json::array({kId}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    site().reset();
    site().script(stream_rule({chunk("{\"type\":\"done\"}\n")}));
    EXPECT_EQ(sentence(run(c.body)), c.accepted ? "ok" : "AI 请求无效或内容过长");
    // A refused body must not reach the site at all.
    EXPECT_EQ(chat_requests().size(), c.accepted ? 1u : 0u);
  }

  site().reset();
  site().script(stream_rule({chunk("{\"type\":\"done\"}\n")}));
  // The two trailing spaces matter: they are gone from contents that were redacted and still there
  // in contents that were passed through.
  const std::string secret = "first line\npassword=hunter2\nlast line  ";
  json b = {{"requestId", kId},
            {"messages",
             {{{"role", "user"}, {"content", secret}},
              {{"role", "tool"}, {"content", secret}},
              {{"role", "assistant"}, {"content", secret}},
              {{"role", "User"}, {"content", secret}},
              {{"role", "user"}, {"content", 5}}}},
            {"localTools", false}};
  ASSERT_EQ(sentence(run(b)), "ok");
  auto sent = chat_requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["cookie"], "auth_token=tok-1");
  EXPECT_EQ(sent[0]["headers"]["content-type"], "application/json");
  json got = json::parse(sent[0]["body"].get<std::string>());
  // Only the line with the password is replaced; its neighbours stay. This applies to the roles
  // "user" and "tool" exactly as written, so "assistant" and "User" keep their text, and a content
  // that is no text stays as it is.
  const std::string hidden = "first line\n[敏感信息已隐藏]\nlast line";
  EXPECT_EQ(got["messages"][0]["content"], hidden);
  EXPECT_EQ(got["messages"][1]["content"], hidden);
  EXPECT_EQ(got["messages"][2]["content"], secret);
  EXPECT_EQ(got["messages"][3]["content"], secret);
  EXPECT_EQ(got["messages"][4]["content"], 5);
  EXPECT_TRUE(got["previousMessages"].is_null());
  EXPECT_EQ(got["localTools"], false);
  EXPECT_EQ(got["requestId"], kId);

  site().reset();
  site().script(stream_rule({chunk("{\"type\":\"done\"}\n")}));
  ASSERT_EQ(sentence(run({{"requestId", kId}})), "ok");
  got = json::parse(chat_requests().at(0)["body"].get<std::string>());
  // Missing members are sent as explicit nulls. contains is asked first because operator[] on a
  // non-const json would itself add a missing key as null.
  EXPECT_TRUE(got.contains("messages") && got["messages"].is_null());
  EXPECT_TRUE(got.contains("previousMessages") && got["previousMessages"].is_null());
}

// Takes away one condition at a time, first the token and then the account, since each has its own
// sentence.
TEST_F(AiStream, NothingIsSentWithoutAccountOrLogin) {
  token.clear();
  EXPECT_EQ(sentence(run(body())), "请先登录");
  token = "tok-1";
  account->clear_account();
  EXPECT_EQ(sentence(run(body())), std::string(kSignInFirstText));
  EXPECT_TRUE(chat_requests().empty());
}

TEST_F(AiStream, OneStreamAtATimeAndEachStopHasItsSentence) {
  const json first = chunk("{\"type\":\"delta\",\"text\":\"a\"}\n");
  const std::string other = "11111111-2222-3333-4444-555555555555";

  // Cancelled mid-body; meanwhile a second stream is refused and a foreign cancel is ignored.
  site().script(stream_rule({first}, {{"end", "hang"}}));
  auto running = start(body());
  // Waiting for the relayed record makes sure the cancel falls after content has arrived, which
  // decides the sentence expected below.
  ASSERT_TRUE(records.wait_for(1));
  EXPECT_EQ(sentence(run(body(other))), "已有回答正在生成");
  ai_cancel(assistant->streams(), other);
  ai_cancel(assistant->streams(), "not a uuid");
  // The timeout is the wanted result: after 200 ms the stream is still running, so neither the
  // other id nor the malformed one has stopped it.
  EXPECT_EQ(running.wait_for(200ms), std::future_status::timeout);
  ai_cancel(assistant->streams(), kId);
  EXPECT_EQ(sentence(running.get()), "已停止回答，当前内容已保留；用量可能等待核对");

  // Once it has settled the next one runs.
  site().reset();
  site().script(stream_rule({chunk("{\"type\":\"done\"}\n")}));
  EXPECT_EQ(sentence(run(body(other))), "ok");

  // Cancelled before the answer's head.
  site().reset();
  site().script({{"path", kChat}, {"hang", true}});
  running = start(body());
  // The request's arrival shows that the stream is in the table. A cancel sent before that would
  // find no entry and be lost, and the stream would go on hanging.
  ASSERT_TRUE(wait_for_requests(1));
  ai_cancel(assistant->streams(), kId);
  EXPECT_EQ(sentence(running.get()), "已停止回答；如请求已经送达，用量可能等待核对");

  // An account switch mid-body stops it like a cancel.
  site().reset();
  // The fixture's sink already holds a record from the first part, so waiting for one there would
  // return at once; a new sink makes the wait mean this stream.
  Records fresh;
  env.events = &fresh;
  site().script(stream_rule({first}, {{"end", "hang"}}));
  running = start(body());
  ASSERT_TRUE(fresh.wait_for(1));
  // The new uid makes the account call cancel_account_tasks on the assistant, which raises the
  // signal of every stream in the table.
  account->set_account("10002");
  EXPECT_EQ(sentence(running.get()), "已停止回答，当前内容已保留；用量可能等待核对");
  EXPECT_TRUE(assistant->streams().empty());
}

// A sender goes into the table and its signal stays with the stream. cancel raises the signal only
// for a matching id, and the single place becomes free through remove, not through cancelling, so
// a new stream cannot overlap one that is still winding down.
TEST(AiStreamRequestsTable, AStoppedStreamKeepsItsPlaceUntilItRemovesItself) {
  AiStreamRequests table;
  auto [first_sender, first] = CancelSignal::create();
  ASSERT_TRUE(table.try_admit("a", std::move(first_sender)));
  table.cancel("b");
  EXPECT_FALSE(first.raised());
  table.cancel_all();  // an account switch
  EXPECT_TRUE(first.raised());
  auto [refused_sender, refused] = CancelSignal::create();
  // The refused sender was moved in and is dropped, which raises its signal just as removing an
  // entry does.
  EXPECT_FALSE(table.try_admit("b", std::move(refused_sender)));
  EXPECT_TRUE(refused.raised());  // a refused stream never runs
  table.remove("a");
  auto [second_sender, second] = CancelSignal::create();
  EXPECT_TRUE(table.try_admit("b", std::move(second_sender)));
  EXPECT_FALSE(second.raised());
  table.remove("b");
  EXPECT_TRUE(second.raised());  // a dropped entry closes its signal
}

}  // namespace
}  // namespace qel
