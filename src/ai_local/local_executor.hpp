#pragma once
// Carries out one local operation the assistant asked for: the request rules, the grant and
// mode checks, and the six read-only operations; the modifying ones become proposals that only
// the user's confirmation carries out.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ai_local/local_authorization.hpp"
#include "ai_local/local_request.hpp"
#include "ai_local/local_scope.hpp"
#include "platform/result.hpp"

namespace qel {

namespace executor_text {
inline constexpr std::string_view kActionMisplaced = "只有环境操作可指定 action";
inline constexpr std::string_view kQueryMisplaced = "只有日志读取可指定搜索或读取位置";
inline constexpr std::string_view kReadMode = "当前为仅可查看模式，未修改文件；需要你切换权限模式";
inline constexpr std::string_view kFullModeOnly = "只有完全权限模式可执行游戏相关环境命令";
inline constexpr std::string_view kUnsupported = "不支持此本机操作；不能执行任意命令或修改系统设置";
inline constexpr std::string_view kNotTextFile = "仅读取相关日志和文本配置文件";
inline constexpr std::string_view kBadQuery = "请指定不超过200字节的日志搜索文本";
inline constexpr std::string_view kNotZip = "仅支持校验ZIP模组文件";
}  // namespace executor_text

// One request under the presented grant: a JSON answer or one sentence for the assistant.
Result<nlohmann::json> execute_local_operation(LocalOperationContext& ctx, std::string_view grant,
                                               const LocalOperationRequest& request);

}  // namespace qel
