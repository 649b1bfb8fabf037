#include "core/neighbours.hpp"

#include <algorithm>
#include <cctype>
#include <system_error>

namespace qel {

namespace {

namespace fs = std::filesystem;

class NoDirectoryProbe final : public GameDirectoryService {
 public:
  void cancel_own_directory_probe() override {}
};

// Until the join subsystem arrives: the chosen folders must at least exist.
class BasicPathChecks final : public JoinService {
 public:
  Result<fs::path> resolve_game_user_folder(const nlohmann::json& cfg) override {
    const auto* v = cfg.is_object() && cfg.contains("offlineModsPath") ? &cfg["offlineModsPath"] : nullptr;
    if (!v || !v->is_string() || v->get<std::string>().empty())
      return Error{"未找到游戏用户目录，请在设置中选择线下模组目录"};
    std::error_code ec;
    fs::path folder = fs::u8path(v->get<std::string>());
    if (!folder.is_absolute() || !fs::is_directory(folder, ec)) return Error{"游戏用户目录无效"};
    return folder;
  }

  Result<LauncherPaths> resolve_launcher_paths(const nlohmann::json& cfg,
                                               const std::string& fallback) override {
    auto text = [&](const char* key) {
      return cfg.is_object() && cfg.contains(key) && cfg[key].is_string() ? cfg[key].get<std::string>()
                                                                          : std::string();
    };
    std::string launcher = text("launcherPath");
    if (launcher.empty()) launcher = fallback;
    std::error_code ec;
    fs::path path = fs::u8path(launcher);
    std::string name = path.filename().string();
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (launcher.empty() || !path.is_absolute() || !fs::is_regular_file(path, ec) ||
        (name != "beammp-launcher.exe" && name != "beammp-launcher"))
      return Error{"启动器路径已失效，请在设置中选择 BeamMP-Launcher.exe"};
    LauncherPaths out{path, path.parent_path()};
    std::string work = text("launcherWorkingDir");
    if (!work.empty()) {
      fs::path dir = fs::u8path(work);
      if (!dir.is_absolute() || !fs::is_directory(dir, ec))
        return Error{"启动器工作目录已失效，请在设置中重新选择"};
      out.working_dir = dir;
    }
    return out;
  }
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
  n.join = std::make_shared<BasicPathChecks>();
  n.ai = std::make_shared<NoAssistantTasks>();
  n.ai_local = std::make_shared<LocalAccessOff>();
  n.shell = std::make_shared<NoShell>();
  return n;
}

}  // namespace qel
