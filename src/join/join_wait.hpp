#pragma once
// A join that waits for the game: the page's polls (join_status) and the four endings:
// join_finish after the connection, cancel_join from every cancellation road (join_cancel
// included), and the expiry task at the deadline.
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/neighbours.hpp"
#include "join/join_state.hpp"
#include "platform/result.hpp"

namespace qel::join {

inline constexpr const char* kNoSuchJoinText = "没有对应的进服请求";
inline constexpr const char* kExpiredMessage = "等待超时，请重新发起进服";
inline constexpr const char* kJoiningMessage = "等待游戏确认目标服务器与地图，不以启动成功作为进服成功";
inline constexpr const char* kWaitingGameMessage =
    "正在等待游戏更新进服状态，请查看游戏内进度；如长时间没有提示，请确认辅助模块已更新。";
inline constexpr const char* kWaitingMessage = "等待游戏启动；请自行选择启动方式。";
inline constexpr const char* kCancelDispatchedMessage =
    "已请求取消游戏连接，请以游戏实际状态为准；接口不兼容时需在游戏内取消";
inline constexpr const char* kCancelMessage = "已取消自动进服";
inline constexpr const char* kCancelledRecordMessage = kJoinRecordCancelMessage.data();
inline constexpr const char* kExpiredRecordMessage = "等待超时；保留最后阶段供诊断。";

// JSON equality as the status check needs it: same type and value, an integer never equal to a
// number written with a fraction or an exponent.
bool same_json_value(const nlohmann::json& a, const nlohmann::json& b);

// The answer to one poll of the page; every outcome is recorded in the join record.
Result<nlohmann::json> join_status(JoinShared& joins, std::string_view request_id);

// Marks the request file finished and ends the live join; nothing to do without one.
void join_finish(JoinShared& joins);

// Ends the live join, if any: its channel stops, its request file is marked cancelled, the
// launcher's rotated key gets a last look, and a join record that has not ended yet says
// "cancelled".
void cancel_join(JoinShared& joins);

// {dispatched, message}: whether the helper had already asked the game to connect; then every
// cancellation runs through `cancel` (the directory probe's cancel, which ends the join).
nlohmann::json join_cancel(JoinShared& joins, GameDirectoryService& cancel);

// Watches the join `request_id` once a second until it is gone or replaced, or its deadline
// passes (then it is recorded as expired and cancelled). Runs as its own task.
void join_wait_expiry(JoinShared& joins, const std::string& request_id);
void start_join_wait_expiry(const std::shared_ptr<JoinShared>& joins, const std::string& request_id);

}  // namespace qel::join
