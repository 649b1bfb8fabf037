#include "main/activation.hpp"

#include <fstream>
#include <system_error>

namespace qel {

void write_activation_signal(const std::filesystem::path& activation_path) {
  std::ofstream out(activation_path, std::ios::binary | std::ios::trunc);
  if (out) out << "activate";
}

bool run_activation_cycle(const std::filesystem::path& activation_path, MainWindowActivator& window) {
  std::error_code ec;
  if (!std::filesystem::remove(activation_path, ec) || ec) return false;
  if (!window.has_main()) return false;
  window.unminimize_main();
  window.show_main();
  window.focus_main();
  return true;
}

ActivationWatcher::ActivationWatcher(std::filesystem::path activation_path, std::shared_ptr<MainWindowActivator> window,
                                     std::chrono::milliseconds period)
    : path_(std::move(activation_path)), window_(std::move(window)), period_(period) {
  thread_ = std::thread([this] { loop(); });
}

ActivationWatcher::~ActivationWatcher() { stop(); }

void ActivationWatcher::stop() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ActivationWatcher::loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (wake_.wait_for(lock, period_, [this] { return stop_; })) return;
    lock.unlock();
    try {
      (void)run_activation_cycle(path_, *window_);
    } catch (...) {
      // A failed window request only ends this cycle.
    }
    lock.lock();
  }
}

void start_instance_activation_watcher(std::filesystem::path activation_path,
                                       std::shared_ptr<MainWindowActivator> window) {
  static std::once_flag once;
  std::call_once(once, [&] {
    // Lives until the process ends; never stopped or joined.
    static auto* watcher = new ActivationWatcher(std::move(activation_path), std::move(window));
    (void)watcher;
  });
}

}  // namespace qel
