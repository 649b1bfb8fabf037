#pragma once
// What command handlers need: the data folder, the configuration, the site account, the
// async runtime, the event sink, the neighbouring subsystems' services and a typed slot
// bag for state that a subsystem owns (download sessions, shell facilities...).
#include <filesystem>
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

#include "core/account.hpp"
#include "core/config.hpp"
#include "core/events.hpp"
#include "core/neighbours.hpp"
#include "core/runtime.hpp"

namespace qel {

// Shared states registered by type at start-up and reached by type from handlers.
class StateSlots {
 public:
  template <class T>
  void put(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    slots_[std::type_index(typeid(T))] = std::move(value);
  }
  // Null when nothing of that type was registered.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto it = slots_.find(std::type_index(typeid(T)));
    return it == slots_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }
  // The registered state, or a default-made one registered now (once, whoever asks first).
  template <class T>
  std::shared_ptr<T> get_or_create() {
    std::lock_guard lock(mutex_);
    auto& slot = slots_[std::type_index(typeid(T))];
    if (!slot) slot = std::make_shared<T>();
    return std::static_pointer_cast<T>(slot);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> slots_;
};

// The services of the subsystems this build has, over `Neighbours::unbuilt()` for the rest.
Neighbours client_neighbours();

struct AppServices {
  std::filesystem::path data_dir;
  std::shared_ptr<ConfigStore> config;
  std::shared_ptr<AccountState> account;
  std::shared_ptr<AsyncRuntime> runtime;
  std::shared_ptr<EventSink> events;  // a ForwardingEventSink until the shell attaches
  Neighbours neighbours;
  StateSlots state;

  // Everything for `data_dir` with the real config storage, `client_neighbours()`
  // unless given, a fresh runtime and a ForwardingEventSink.
  static std::shared_ptr<AppServices> create(std::filesystem::path data_dir,
                                             Neighbours neighbours = client_neighbours());
};

}  // namespace qel
