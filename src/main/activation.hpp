#pragma once
// Single-instance activation: a second start leaves "activate" in `instance-activate`;
// the running client's watcher deletes the file and brings "main" to the front.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

namespace qel {

inline constexpr const char* kActivationFileName = "instance-activate";
inline constexpr const char* kInstanceLockFileName = "instance.lock";
inline constexpr std::chrono::milliseconds kActivationPeriod{350};

// The window requests the watcher makes. The shell's implementation hands each request
// to the event loop (main thread) without waiting for it; failures are ignored.
class MainWindowActivator {
 public:
  virtual ~MainWindowActivator() = default;
  virtual bool has_main() = 0;
  virtual void unminimize_main() = 0;
  virtual void show_main() = 0;
  virtual void focus_main() = 0;
};

// The second start's signal: eight bytes "activate", created or truncated. Errors ignored.
void write_activation_signal(const std::filesystem::path& activation_path);

// One watcher cycle after its sleep: deletes the signal file; when it existed and "main"
// exists, asks to un-minimise, show and focus it (in that order). True when it activated.
bool run_activation_cycle(const std::filesystem::path& activation_path, MainWindowActivator& window);

// The watcher thread: one cycle every `period`, until stopped or destroyed. The running
// client starts it once from setup and never stops it.
class ActivationWatcher {
 public:
  ActivationWatcher(std::filesystem::path activation_path, std::shared_ptr<MainWindowActivator> window,
                    std::chrono::milliseconds period = kActivationPeriod);
  ~ActivationWatcher();
  ActivationWatcher(const ActivationWatcher&) = delete;
  ActivationWatcher& operator=(const ActivationWatcher&) = delete;
  void stop();

 private:
  void loop();

  std::filesystem::path path_;
  std::shared_ptr<MainWindowActivator> window_;
  std::chrono::milliseconds period_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

// Starts the process-lifetime watcher (setup calls this once). Later calls do nothing.
void start_instance_activation_watcher(std::filesystem::path activation_path,
                                       std::shared_ptr<MainWindowActivator> window);

}  // namespace qel
