#include "core/neighbours.hpp"

namespace qel {

namespace {

namespace fs = std::filesystem;

class NoDirectoryProbe final : public GameDirectoryService {
 public:
  void cancel_own_directory_probe() override {}
};

class NoAssistantTasks final : public AiService {
 public:
  void cancel_account_tasks() override {}
};

// Local access that can never be switched on in this build.
class LocalAccessOff final : public AiLocalService {
 public:
  Result<nlohmann::json> set_local_authorization(std::string_view, bool enabled,
                                                 const std::map<std::string, fs::path>&,
                                                 std::string_view) override {
    if (enabled) return Error{"此功能在当前版本中尚不可用"};
    return nlohmann::json{{"enabled", false}, {"grant", ""}, {"generation", 0},
                          {"roots", nlohmann::json::object()}, {"mode", "read"}};
  }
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
  n.game_directory = std::make_shared<NoDirectoryProbe>();
  n.ai = std::make_shared<NoAssistantTasks>();
  n.ai_local = std::make_shared<LocalAccessOff>();
  n.shell = std::make_shared<NoShell>();
  return n;
}

}  // namespace qel
