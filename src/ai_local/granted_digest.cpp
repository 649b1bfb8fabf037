#include "ai_local/granted_digest.hpp"

#include <vector>

#include "core/file_helpers.hpp"
#include "platform/file_info.hpp"
#include "platform/read_some.hpp"

namespace qel {

namespace {

constexpr std::uint64_t kHashLimit = 17179869184ULL;  // 16 GiB
constexpr std::size_t kHashChunk = 65536;

}  // namespace

Result<std::string> hash_granted_file(LocalOperationContext& ctx, const ResolvedTarget& file, std::string_view grant,
                                      std::uint64_t generation) {
  auto opened = open_file_guarded(file);
  if (!opened) return opened.take_error();
  std::error_code ec;
  const platform::FileStatus st = platform::status_of_handle(*opened, ec);
  if (ec) return fail_with("无法读取文件信息");
  if (st.size > kHashLimit) return fail_with(digest_text::kTooLarge);
  Sha256 digest;
  std::vector<char> buffer(kHashChunk);
  for (;;) {
    if (auto ok = check_local_grant(ctx, grant, generation); !ok) return ok.take_error();
    const std::size_t n = platform::read_some(*opened, buffer.data(), buffer.size(), ec);
    if (ec) return fail_with(digest_text::kReadBroken);
    if (n == 0) break;
    digest.update(std::string_view(buffer.data(), n));
  }
  return digest.hex_digest();
}

}  // namespace qel
