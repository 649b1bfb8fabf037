// When QEL_STARTUP_CHILD is set, this test program acts as a client process before any
// test runs: start-up with a fake shell whose window records its activation. Used by the
// two-process single-instance test.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>

#include "main/activation.hpp"
#include "main/startup.hpp"

namespace {

struct MarkingWindow final : qel::MainWindowActivator {
  std::filesystem::path marks;
  std::promise<void> focused;
  std::string order;
  bool has_main() override { return true; }
  void unminimize_main() override { order += "unminimize,"; }
  void show_main() override { order += "show,"; }
  void focus_main() override {
    order += "focus";
    std::ofstream(marks / "activated") << order;
    focused.set_value();
  }
};

int run_as_client(const std::filesystem::path& marks) {
  qel::StartupHooks hooks;
  hooks.build_context = [] { return qel::Status{}; };
  hooks.run_shell = [&](qel::StartedApp& app) {
    std::ofstream(marks / ("primary-" + std::to_string(::getpid()))) << "primary";
    auto window = std::make_shared<MarkingWindow>();
    window->marks = marks;
    auto focused = window->focused.get_future();
    qel::ActivationWatcher watcher(app.activation_path, window);
    return focused.wait_for(std::chrono::seconds(20)) == std::future_status::ready ? 0 : 3;
  };
  return qel::run_client(hooks);
}

const bool child_mode = [] {
  const char* marks = std::getenv("QEL_STARTUP_CHILD");
  if (!marks) return false;
  int code = run_as_client(marks);
  std::fflush(nullptr);
  ::_exit(code);
}();

}  // namespace
