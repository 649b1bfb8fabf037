#include "join/join_service.hpp"

#include "join/launcher_config.hpp"
#include "join/user_folder.hpp"

namespace qel::join {

namespace {

class JoinPathChecks final : public JoinService {
 public:
  JoinPathChecks(platform::EnvLookup env, platform::ProcessWalker walk)
      : env_(std::move(env)), walk_(std::move(walk)) {}

  Result<std::filesystem::path> resolve_game_user_folder(const nlohmann::json& cfg) override {
    return join::resolve_game_user_folder(cfg, env_, walk_);
  }
  Result<LauncherPaths> resolve_launcher_paths(const nlohmann::json& cfg, const std::string& fallback) override {
    return join::resolve_launcher_paths(cfg, fallback);
  }

 private:
  platform::EnvLookup env_;
  platform::ProcessWalker walk_;
};

}  // namespace

std::shared_ptr<JoinService> make_join_service(platform::EnvLookup env, platform::ProcessWalker walk) {
  return std::make_shared<JoinPathChecks>(std::move(env), std::move(walk));
}

}  // namespace qel::join
