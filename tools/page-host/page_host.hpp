#pragma once
// HTTP on 127.0.0.1 for the embedded pages: static answers with the pages' headers, and the
// page API's two endpoints (POST /invoke, GET /events as server-sent events) guarded by a
// per-run token.
#include <asio.hpp>

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/events.hpp"
#include "main/dispatcher.hpp"

namespace qel::pagehost {

inline constexpr std::string_view kPageApiPath = "/.qel-page-host/page-api.js";

class Connection;

// Fans events out to every open /events stream, numbering them on the I/O thread. Replies
// are posted to the same thread, so a reply's count includes every event emitted before it.
class EventHub final : public EventSink, public std::enable_shared_from_this<EventHub> {
 public:
  explicit EventHub(asio::io_context& io) : io_(io) {}
  // False while no page has its event stream open.
  bool emit(std::string_view name, const nlohmann::json& payload) override;
  // Adds a stream; answers how many events were numbered before it.
  std::uint64_t add(const std::shared_ptr<Connection>& c);
  void remove(const Connection* c);
  std::uint64_t numbered() const;

 private:
  asio::io_context& io_;
  mutable std::mutex mutex_;
  std::set<std::shared_ptr<Connection>> streams_;
  std::uint64_t numbered_ = 0;
};

struct HostConfig {
  std::string token;
  unsigned short port = 0;
};

class Server {
 public:
  Server(asio::io_context& io, const asio::ip::tcp::endpoint& at, std::shared_ptr<Dispatcher> dispatcher,
         std::shared_ptr<EventHub> hub, std::string token);
  unsigned short port() const { return config_.port; }

 private:
  void accept();

  asio::io_context& io_;
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer backoff_;
  std::shared_ptr<Dispatcher> dispatcher_;
  std::shared_ptr<EventHub> hub_;
  HostConfig config_;
};

// The served HTML with the page API script placed before the page's own scripts.
std::string inject_page_api(std::string html);

}  // namespace qel::pagehost
