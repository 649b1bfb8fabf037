/*
 * Times a ranged request from before it is opened until enough of the body has arrived, so
 * connection set-up counts too.
 */
#include "downloads/speed_test.hpp"

#include <chrono>

namespace qel {

Result<nlohmann::json> speed_test(const HttpClient& client, const std::string& url, std::uint64_t bytes,
                                  const std::function<void(const std::string&)>& log) {
  // Zero becomes 1, because n - 1 below would otherwise wrap; 1000 asks for "bytes=0-999".
  const std::uint64_t n = bytes == 0 ? 1 : bytes;
  const auto start = std::chrono::steady_clock::now();
  HttpRequest request;
  request.url = url;
  request.headers.push_back({"Range", "bytes=0-" + std::to_string(n - 1)});
  auto opened = client.open(request);
  if (!opened) return fail(opened.error().message);
  HttpExchange& exchange = *opened.value();
  const int status = exchange.head().status;
  if (status != 200 && status != 206) {
    std::string text = "测速请求失败（HTTP " + std::to_string(status) + "）";
    if (log) log(text);
    return fail(text);
  }
  std::uint64_t counted = 0;
  // A server that ignores the range answers 200 with the full body, so the loop has to stop by
  // itself; the last piece may carry counted past n.
  while (counted < n) {
    auto piece = exchange.next_piece();
    if (!piece) return fail(piece.error().message);
    if (piece->end()) break;
    counted += piece->data.size();
  }
  auto elapsed = std::chrono::steady_clock::now() - start;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return nlohmann::json{{"status", status}, {"bytes", counted}, {"ms", static_cast<std::uint64_t>(ms < 0 ? 0 : ms)}};
}

}  // namespace qel
