#pragma once
// The assistant's answer stream: one model request of the agent posted to the site's AI
// service, each newline-terminated JSON record of the answer relayed to the pages as an
// `ai:stream` event while it arrives. One stream at a time in the whole process.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ai_support/ai_support.hpp"
#include "core/account.hpp"
#include "core/events.hpp"
#include "core/http.hpp"
#include "platform/result.hpp"

namespace qel {

inline constexpr std::size_t kAiBodyLimit = 180000;
inline constexpr std::size_t kAiPendingLimit = 240000;
inline constexpr std::size_t kAiAnswerLimit = 2000000;
inline constexpr std::string_view kAiChatPath = "/api/ai/chat";

namespace ai_text {
inline constexpr std::string_view kBadRequest = "AI 请求无效或内容过长";
inline constexpr std::string_view kSignIn = "请先登录";
inline constexpr std::string_view kBusy = "已有回答正在生成";
inline constexpr std::string_view kNoClient = "无法初始化 AI 连接";
inline constexpr std::string_view kStoppedBeforeHead = "已停止回答；如请求已经送达，用量可能等待核对";
inline constexpr std::string_view kNoConnection = "无法连接 AI 服务，请检查网络";
inline constexpr std::string_view kUnavailable = "AI 服务暂不可用";
inline constexpr std::string_view kBadType = "AI 服务响应格式不支持";
inline constexpr std::string_view kStoppedMidway = "已停止回答，当前内容已保留；用量可能等待核对";
inline constexpr std::string_view kBroken = "AI 连接中断，当前内容已保留";
inline constexpr std::string_view kTooLong = "AI 响应过长";
inline constexpr std::string_view kUnparsable = "AI 响应解析失败";
inline constexpr std::string_view kLineTooLong = "AI 响应片段过长";
inline constexpr std::string_view kUnfinished = "AI 回答未完整结束，用量可能等待核对";
}  // namespace ai_text

// The running stream's cancel signal by request id. Holds at most one entry: a stream is
// admitted only while the table is empty, and removes its own entry when it ends, also
// after an account switch raised its signal.
class AiStreamRequests {
 public:
  // Admits the stream when no other one is registered; the table keeps the sending side.
  bool try_admit(const std::string& request_id, CancelSignal::Sender signal);
  // Removes the admitted stream's entry (only it can hold `request_id` meanwhile).
  void remove(const std::string& request_id);
  // Raises the signal registered under `request_id`; any other id changes nothing.
  void cancel(std::string_view request_id);
  // Raises every registered signal; the entries stay until their streams end.
  void cancel_all();
  bool empty() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, CancelSignal::Sender, std::less<>> entries_;
};

// What one stream needs of the client.
struct AiStreamEnv {
  AccountState* account = nullptr;
  // The saved login token (empty when there is none), copied under the configuration lock.
  std::function<std::string()> auth_token;
  AiStreamRequests* requests = nullptr;
  EventSink* events = nullptr;
  // Settings under the stream's own client (tests add their route to the fake site).
  HttpClientConfig http_base;
};

// The body as it is sent: `requestId` checked, size checked, user and tool texts redacted,
// a missing `messages` or `previousMessages` set to null. Sentence: kBadRequest.
Result<nlohmann::json> prepare_ai_chat_body(const nlohmann::json& body);

// The whole command: checks, admission, the stream, removal of its entry.
Status ai_stream(const nlohmann::json& body, const AiStreamEnv& env);

// Posts the prepared body and relays the answer's records; ends with a sentence unless
// the answer ended properly.
Status stream_ai_chat(const StationAccount& captured, const std::string& token, const nlohmann::json& body,
                      const CancelSignal::Receiver& cancel, const std::string& request_id, const AiStreamEnv& env);

// Raises the signal of a running stream by its id.
void ai_cancel(AiStreamRequests& requests, std::string_view request_id);

}  // namespace qel
