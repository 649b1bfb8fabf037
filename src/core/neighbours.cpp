#include "core/neighbours.hpp"

namespace qel {

namespace {

namespace fs = std::filesystem;

class NoAssistantTasks final : public AiService {
 public:
  void cancel_account_tasks() override {}
};

class NoShell final : public ShellControl {
 public:
  void set_autostart(bool) override {}
  bool startup_finished() const override { return false; }
  void clear_main_window_accent() override {}
  void enable_main_window_blur_accent() override {}
};

}  // namespace

Neighbours Neighbours::unbuilt() {
  Neighbours n;
  n.ai = std::make_shared<NoAssistantTasks>();
  n.shell = std::make_shared<NoShell>();
  return n;
}

}  // namespace qel
