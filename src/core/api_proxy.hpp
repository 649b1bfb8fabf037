#pragma once
// The pages' only road to the community site's API: a fixed allow-list of methods and paths,
// the stored login sent as the cookie auth_token (the token never reaches the pages), capped
// request and answer bodies, and the site account kept in step with the sign-in paths.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/account.hpp"
#include "core/config.hpp"
#include "core/events.hpp"
#include "core/http.hpp"
#include "platform/result.hpp"

namespace qel {

inline constexpr std::string_view kApiUnsupportedText = "接口请求不受支持";
inline constexpr std::string_view kApiBodyInvalidText = "请求内容无效或过长";
inline constexpr std::string_view kApiTooLongText = "接口响应过长，已停止读取";
inline constexpr std::string_view kApiInterruptedText = "接口响应中断，请重试";
inline constexpr std::string_view kApiLoginChangedText = "登录状态已变化，请重试当前操作";
inline constexpr std::string_view kApiUnreachableText = "主站连接异常，请检查网络后重试";

inline constexpr std::size_t kApiMaxPathBytes = 1024;
inline constexpr std::size_t kApiMaxRequestBodyBytes = 16384;
inline constexpr std::uint64_t kApiMaxAnswerBytes = 8388608;

// Checks method and apiPath against every path rule and the allow-list; the failure is
// kApiUnsupportedText. `origin` is the site origin ("https://" + site host).
Status validate_api_request(std::string_view method, std::string_view api_path, std::string_view origin);

// The request body as sent: nothing for an absent or null body; compact JSON for POST.
// kApiBodyInvalidText for any body with GET and for a POST body above 16,384 bytes.
Result<std::optional<std::string>> api_request_body(std::string_view method, const std::optional<nlohmann::json>& body);

// The last auth_token that these set-cookie values set, if any (visible ASCII values only).
std::optional<std::string> auth_token_from_set_cookies(const std::vector<std::string>& values);

struct ApiProxy {
  ConfigStore& config;
  AccountState& account;
  EventSink& events;
  // The API client; the process-wide one unless a test supplies its own.
  std::function<Result<std::shared_ptr<HttpClient>>()> client = api_http_client;
  std::string origin = site_origin();
};

// `api_request`: resolves with {status, ok, data} or fails with one of the sentences above
// (or save_config's text when a new token cannot be saved).
// With `unchanged_since` (a tag, "" when the caller holds none) a successful answer also
// carries "tag", naming its text; when that equals `unchanged_since` the answer is not
// read into data at all: {status, ok, data: null, tag, unchanged: true}. A page that
// refreshes a large list holds on to what it has instead of receiving it again.
Result<nlohmann::json> api_request(const ApiProxy& proxy, std::string_view method, std::string_view api_path,
                                   const std::optional<nlohmann::json>& body,
                                   const std::optional<std::string>& unchanged_since = std::nullopt);

}  // namespace qel
