#include "dsh_runtime/dsh_tasks.hpp"

#include <cstring>

#include "core/ascii.hpp"
#include "platform/child_process.hpp"
#include "platform/json_read.hpp"
#include "platform/read_some.hpp"
#include "platform/utf8.hpp"
#include "platform/utf8_path.hpp"
#include "platform/wait_input.hpp"

namespace qel {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kStoppedInit = "已停止 DSH 初始化";
constexpr const char* kStoppedTask = "已停止 DSH 任务";
constexpr const char* kInvalidRequest = "DSH 请求无效";
constexpr std::size_t kReadBuffer = 8 * 1024;
constexpr std::size_t kMaxJsonDepth = 64;
constexpr std::size_t kMaxErrorScalars = 1000;

std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Parsed with a depth limit; nothing for bad JSON or a deeper value.
std::optional<json> parse_line(std::string_view text) { return read_json_value(text, JsonReadLimits{kMaxJsonDepth}); }

// Why a task ended: its result, or one sentence.
using Outcome = Result<json>;

// Reads the child's output one line at a time through an 8 KiB buffer. A line that grows
// past the cap is refused at its 220,001st byte, before the rest arrives.
class LineReader {
 public:
  explicit LineReader(const platform::FileHandle& input) : input_(input) {}

  enum class Step { Line, TooLong, End, Broken, NeedMore };

  // Takes what is buffered; `line` holds the line (without LF and a CR before it).
  Step next(std::string& line) {
    while (start_ < end_) {
      const char* data = buffer_ + start_;
      const void* lf = memchr(data, '\n', end_ - start_);
      std::size_t take = lf ? static_cast<const char*>(lf) - data : end_ - start_;
      current_.append(data, take);
      start_ += take + (lf ? 1 : 0);
      if (lf) {
        if (!current_.empty() && current_.back() == '\r') current_.pop_back();
        if (current_.size() > kMaxDshLineBytes) return Step::TooLong;
        line.swap(current_);
        current_.clear();
        return Step::Line;
      }
      // A CR may still be followed by its LF: it does not count yet.
      const std::size_t open = current_.size() - (!current_.empty() && current_.back() == '\r' ? 1 : 0);
      if (open > kMaxDshLineBytes) return Step::TooLong;
    }
    if (eof_) {
      if (current_.empty()) return Step::End;
      line.swap(current_);
      current_.clear();
      if (line.size() > kMaxDshLineBytes) return Step::TooLong;
      return Step::Line;
    }
    return Step::NeedMore;
  }

  // One read; false when reading failed.
  bool fill() {
    start_ = 0;
    end_ = 0;
    std::error_code ec;
    const std::size_t n = platform::read_some(input_, buffer_, sizeof buffer_, ec);
    if (n > 0) {
      end_ = n;
      return true;
    }
    if (!ec) {
      eof_ = true;
      return true;
    }
    return ec == std::errc::resource_unavailable_try_again || ec == std::errc::operation_would_block;
  }

 private:
  const platform::FileHandle& input_;
  char buffer_[kReadBuffer];
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
  std::string current_;
};

}  // namespace

DshTasks::DshTasks(DshClock clock) : clock_(std::move(clock)) {}

void DshTasks::remove_request(const std::string& request_id) {
  std::optional<DshRequest> dropped;
  {
    std::lock_guard lock(requests_.mutex);
    auto it = requests_.records.find(request_id);
    if (it != requests_.records.end()) {
      dropped.emplace(std::move(it->second));
      requests_.records.erase(it);
    }
  }
}

Result<json> DshTasks::run(const DshTaskEnv& env, const std::string& request_id, const json& messages,
                           const std::string& mode, const std::string& owner_uid) {
  // Admission: nothing is registered before the record goes in.
  auto account = env.account->current_account();
  if (!account) return account.take_error();
  const StationAccount captured = account.value();
  if (owner_uid != captured.uid) return fail("账号已变化，旧 DSH 请求未启动");
  if (!is_uuid_text(request_id)) return fail(kInvalidRequest);
  if (mode != "off" && mode != "read" && mode != "workspace" && mode != "full") return fail(kInvalidRequest);
  if (!messages.is_array() || compact(messages).size() > kMaxDshMessagesBytes) return fail(kInvalidRequest);
  auto [sender, cancel] = CancelSignal::create();
  {
    std::lock_guard lock(requests_.mutex);
    bool early = false;
    {
      std::lock_guard list_lock(cancelled_.mutex);
      early = cancelled_.entries.erase(request_id) > 0;
    }
    if (early) return fail("DSH 请求已取消");
    if (!requests_.records.empty()) return fail("已有 DSH 任务正在执行");
    requests_.records.emplace(request_id, DshRequest{captured, std::move(sender), {}, nullptr});
  }

  platform::StartedChild child;
  Outcome outcome = [&]() -> Outcome {
    // Runtime files, on a thread of their own; a cancel does not wait for them.
    struct Preparation {
      std::mutex mutex;
      std::optional<Result<DshRuntimePaths>> result;
      platform::Wakeup done;
    };
    auto preparation = std::make_shared<Preparation>();
    env.run_blocking([preparation, prepare = env.prepare] {
      Result<DshRuntimePaths> result = fail("无法准备内置 DSH");
      try {
        result = prepare();
      } catch (...) {
      }
      std::lock_guard lock(preparation->mutex);
      preparation->result.emplace(std::move(result));
      preparation->done.notify();
    });
    std::optional<Result<DshRuntimePaths>> prepared;
    for (;;) {
      if (cancel.raised()) return fail(kStoppedInit);
      {
        std::lock_guard lock(preparation->mutex);
        if (preparation->result) {
          prepared = std::move(preparation->result);
          break;
        }
      }
      platform::wait_for_input({preparation->done.fd(), cancel.wake_fd()}, std::nullopt);
    }
    if (!*prepared) return prepared->take_error();
    const DshRuntimePaths paths = prepared->value();
    if (auto st = env.account->ensure_account_unchanged(captured); !st) return st.take_error();
    if (cancel.value()) return fail(kStoppedInit);

    // The child: read permission on its own folder only, an empty environment. A young
    // generation that holds what loading the bundle allocates spares the collections that
    // would otherwise run before the first request.
    const auto folder = paths.runtime.parent_path();
    platform::StartOptions options;
    options.argv = {utf8_text(paths.node), "--permission", "--allow-fs-read=" + utf8_text(folder),
                    "--min-semi-space-size=8", utf8_text(paths.runtime)};
    options.working_dir = folder;
    platform::FileHandle output;
    std::shared_ptr<ChildInput> input;
    {
      std::lock_guard lock(requests_.mutex);
      auto it = requests_.records.find(request_id);
      if (it == requests_.records.end()) return fail("DSH 初始化已取消");
      if (cancel.value()) return fail(kStoppedInit);
      auto started = platform::StartedChild::start(options);
      if (!started) return fail("无法启动内置 DSH；请检查安全软件或运行权限");
      child = std::move(started.value());
      auto in = child.take_stdin();
      if (!in) return fail("DSH 输入不可用");
      input = std::make_shared<ChildInput>(std::move(in));
      output = child.take_stdout();
      if (!output) return fail("DSH 输出不可用");
      it->second.input = input;
    }

    json start = {{"input", {{"messages", messages}, {"mode", mode}, {"requestId", request_id}}}, {"type", "start"}};
    if (!input->write_line(compact(start) + "\n")) return fail("DSH 启动失败");

    LineReader reader(output);
    int requests_seen = 0;
    const auto deadline = Clock::now() + env.deadline;
    std::string line;
    for (;;) {
      // A cancel, a sign-out or an account switch stops the task with the same sentence, whoever
      // is signed in by the time the task sees it.
      if (cancel.raised()) return fail(kStoppedTask);
      if (Clock::now() >= deadline) return fail("DSH 任务等待已超时");
      auto step = reader.next(line);
      if (step == LineReader::Step::NeedMore) {
        if (!platform::wait_for_input({output.fd(), cancel.wake_fd()}, deadline)) return fail("DSH 任务等待已超时");
        if (cancel.raised()) return fail(kStoppedTask);
        if (!reader.fill()) return fail("DSH 运行时连接中断");
        continue;
      }
      if (step == LineReader::Step::End) return fail("DSH 提前结束，未确认任务完成");
      if (step == LineReader::Step::TooLong) return fail("DSH 输出过长");
      if (!is_valid_utf8(line)) return fail("DSH 运行时连接中断");

      if (auto st = env.account->ensure_account_unchanged(captured); !st) return st.take_error();
      auto parsed = parse_line(line);
      if (!parsed) return fail("DSH 输出无效");
      const json& value = *parsed;
      if (!value.is_object() || !value.contains("type") || !value["type"].is_string())
        return fail("DSH 输出类型不支持");
      const std::string type = value["type"].get<std::string>();
      if (type == "ready") {
        auto engine = value.find("engine");
        if (engine == value.end() || !engine->is_string() || engine->get<std::string>() != "DeepSeek Harness")
          return fail("DSH 身份不符");
      } else if (type == "request") {
        if (++requests_seen > kMaxDshRequests) return fail("本轮 DSH 工具步骤达到上限");
        auto call_id = value.find("callId");
        if (call_id == value.end() || !call_id->is_string()) return fail("DSH 调用缺少标识");
        if (!is_uuid_text(call_id->get<std::string>())) return fail("DSH 调用无效");
        auto kind = value.find("kind");
        if (kind == value.end() || !kind->is_string() ||
            (kind->get<std::string>() != "model" && kind->get<std::string>() != "tool"))
          return fail("DSH 调用无效");
        {
          std::lock_guard lock(requests_.mutex);
          auto it = requests_.records.find(request_id);
          if (it == requests_.records.end()) return fail("DSH 已停止");
          if (!it->second.pending_calls.empty()) return fail("DSH 并发调用未获支持");
          it->second.pending_calls.insert(call_id->get<std::string>());
        }
        if (!env.emit(json{{"event", value}, {"requestId", request_id}})) return fail("DSH 界面连接已关闭");
      } else if (type == "done") {
        auto result = value.find("result");
        return result == value.end() ? json(nullptr) : *result;
      } else if (type == "error") {
        auto message = value.find("message");
        std::string text =
            message != value.end() && message->is_string() ? message->get<std::string>() : "DSH 执行失败";
        return fail(first_utf8_chars(text, kMaxErrorScalars));
      } else {
        return fail("DSH 输出类型不支持");
      }
    }
  }();

  // Ending: the child is killed and reaped before the record goes.
  child.kill_and_reap();
  remove_request(request_id);
  return outcome;
}

Status DshTasks::reply(const AccountState& account, const std::string& request_id, const std::string& call_id,
                       const json& result, const std::optional<std::string>& error) {
  if (!is_uuid_text(request_id) || !is_uuid_text(call_id)) return fail("DSH 回复标识无效");
  std::string line;
  try {
    json reply = {
        {"callId", call_id}, {"error", error ? json(*error) : json(nullptr)}, {"result", result}, {"type", "reply"}};
    line = reply.dump();
  } catch (...) {
    return fail("DSH 回复无效");
  }
  if (line.size() > kMaxDshLineBytes) return fail("DSH 回复过长");
  std::shared_ptr<ChildInput> input;
  {
    std::lock_guard lock(requests_.mutex);
    auto it = requests_.records.find(request_id);
    if (it == requests_.records.end()) return fail("DSH 任务已结束");
    if (auto st = account.ensure_account_unchanged(it->second.account); !st) return st;
    if (it->second.pending_calls.erase(call_id) == 0) return fail("DSH 操作已过期");
    // From here on the call counts as answered.
    if (it->second.cancel.value()) return fail("DSH 已停止");
    input = it->second.input;
  }
  if (!input) return fail("DSH 尚未就绪");
  line.push_back('\n');
  if (!input->write_line(line)) return fail("DSH 连接已关闭");
  return {};
}

void DshTasks::cancel(const std::string& request_id) {
  if (!is_uuid_text(request_id)) return;
  std::lock_guard lock(requests_.mutex);
  if (auto it = requests_.records.find(request_id); it != requests_.records.end()) {
    it->second.cancel.set();
    return;
  }
  std::lock_guard list_lock(cancelled_.mutex);
  const auto now = clock_();
  auto& entries = cancelled_.entries;
  for (auto it = entries.begin(); it != entries.end();) {
    it = now - it->second >= kEarlyCancelLifetime ? entries.erase(it) : std::next(it);
  }
  if (entries.size() > kMaxEarlyCancels - 1) {
    auto oldest = entries.begin();
    for (auto it = entries.begin(); it != entries.end(); ++it)
      if (it->second < oldest->second) oldest = it;
    entries.erase(oldest);
  }
  entries[request_id] = now;
}

void DshTasks::cancel_all() {
  std::lock_guard lock(requests_.mutex);
  for (auto& [id, record] : requests_.records) record.cancel.set();
}

}  // namespace qel
