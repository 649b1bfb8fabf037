#pragma once
// Named events with a JSON payload, sent from the native side to every page.
// The desktop shell and the page host implement EventSink; subsystems only emit.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qel {

// The eight event names the pages listen to.
namespace event {
inline constexpr std::string_view kWinMaximized = "win:maximized";
inline constexpr std::string_view kMenuCheckUpdate = "menu:check-update";
inline constexpr std::string_view kDlProgress = "dl:progress";
inline constexpr std::string_view kJoinProgress = "join:progress";
inline constexpr std::string_view kAiStream = "ai:stream";
inline constexpr std::string_view kDshEvent = "dsh:event";
inline constexpr std::string_view kAccountChanged = "account:changed";
inline constexpr std::string_view kInstallationChanged = "installation:changed";
}  // namespace event

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Sends to all pages. Never throws; false when no page can be reached (callers that need
  // an answer, like the agent runtime's requests, act on it; the others ignore it).
  virtual bool emit(std::string_view name, const nlohmann::json& payload) = 0;
};

// Drops every event: for start-up before a shell exists and for code paths without pages.
class NullEventSink final : public EventSink {
 public:
  bool emit(std::string_view, const nlohmann::json&) override { return false; }
};

// Keeps every event in order; thread-safe. Used by tests and by headless runs.
class RecordingEventSink final : public EventSink {
 public:
  struct Event {
    std::string name;
    nlohmann::json payload;
  };
  bool emit(std::string_view name, const nlohmann::json& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(name), payload});
    return true;
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<Event> named(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<Event> out;
    for (const auto& e : events_)
      if (e.name == name) out.push_back(e);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

// Forwards to a sink attached later: start-up hands this to every subsystem before the
// shell (which owns the real sink) exists. Events sent while nothing is attached are
// dropped, like any failed emit.
class ForwardingEventSink final : public EventSink {
 public:
  void attach(std::shared_ptr<EventSink> target) {
    std::lock_guard lock(mutex_);
    target_ = std::move(target);
  }
  bool emit(std::string_view name, const nlohmann::json& payload) override {
    std::shared_ptr<EventSink> target;
    {
      std::lock_guard lock(mutex_);
      target = target_;
    }
    return target && target->emit(name, payload);
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<EventSink> target_;
};

}  // namespace qel
