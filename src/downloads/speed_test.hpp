#pragma once
// speed_test: fetches the first n bytes of a file through the speed client and reports how
// many arrived and how long it took; the pages compute the speed themselves.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/http.hpp"
#include "platform/result.hpp"

namespace qel {

// {status, bytes, ms}, or the HTTP client's error text, or "测速请求失败（HTTP {}）" (which is
// also handed to `log`, normally a download.log line).
Result<nlohmann::json> speed_test(const HttpClient& client, const std::string& url, std::uint64_t bytes,
                                  const std::function<void(const std::string&)>& log);

}  // namespace qel
