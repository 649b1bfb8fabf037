#pragma once
// One page command call as the shell hands it over: name, arguments, calling window and
// the resolver that settles the page's promise exactly once.
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"

namespace qel {

// Settles a call once, with a JSON value or an error sentence. Move-only; settling
// consumes it (call on an rvalue: `std::move(r).resolve(v)`). A resolver dropped without
// settling (a handler fault) rejects with kUnsettledText so no promise hangs forever.
class Resolver {
 public:
  using Callback = std::function<void(Result<nlohmann::json>)>;

  Resolver() = default;
  explicit Resolver(Callback cb) : cb_(std::move(cb)) {}
  Resolver(Resolver&& o) noexcept : cb_(std::exchange(o.cb_, nullptr)) {}
  Resolver& operator=(Resolver&& o) noexcept {
    if (this != &o) {
      abandon();
      cb_ = std::exchange(o.cb_, nullptr);
    }
    return *this;
  }
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;
  ~Resolver() { abandon(); }

  void settle(Result<nlohmann::json> outcome) && {
    if (auto cb = std::exchange(cb_, nullptr)) cb(std::move(outcome));
  }
  void resolve(nlohmann::json value) && { std::move(*this).settle(std::move(value)); }
  void reject(std::string sentence) && { std::move(*this).settle(Error{std::move(sentence)}); }

  // True until settled (or moved from).
  bool pending() const { return static_cast<bool>(cb_); }

  static constexpr std::string_view kUnsettledText = "命令未能完成，请重试";

 private:
  void abandon() {
    if (auto cb = std::exchange(cb_, nullptr)) cb(Error{std::string(kUnsettledText)});
  }
  Callback cb_;
};

struct Invocation {
  std::string command;                             // compared as raw bytes
  nlohmann::json args = nlohmann::json::object();  // one member per argument
  bool raw_payload = false;                        // raw bytes instead of JSON: no command accepts them
  std::string window = "main";                     // label of the calling webview window
  Resolver resolver;
};

}  // namespace qel
