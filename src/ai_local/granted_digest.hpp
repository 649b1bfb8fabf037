#pragma once
// The SHA-256 of a file under a grant of local access: what a check answers, what a proposal
// records and what a confirmation compares before it changes anything.
#include <cstdint>
#include <string>
#include <string_view>

#include "ai_local/local_authorization.hpp"
#include "ai_local/local_scope.hpp"
#include "platform/result.hpp"

namespace qel {

namespace digest_text {
inline constexpr std::string_view kTooLarge = "文件过大，请缩小检查范围";
inline constexpr std::string_view kReadBroken = "文件读取中断";
}  // namespace digest_text

// SHA-256 of a granted file in 64 KiB reads, the grant checked before each read.
Result<std::string> hash_granted_file(LocalOperationContext& ctx, const ResolvedTarget& file, std::string_view grant,
                                      std::uint64_t generation);

}  // namespace qel
