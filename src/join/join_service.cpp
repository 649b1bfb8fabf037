#include "join/join_service.hpp"

#include "join/launcher_config.hpp"

namespace qel::join {

namespace {

class JoinPathChecks final : public JoinService {
 public:
  explicit JoinPathChecks(std::shared_ptr<JoinService> game_folder) : game_folder_(std::move(game_folder)) {}

  Result<std::filesystem::path> resolve_game_user_folder(const nlohmann::json& cfg) override {
    return game_folder_->resolve_game_user_folder(cfg);
  }
  Result<LauncherPaths> resolve_launcher_paths(const nlohmann::json& cfg, const std::string& fallback) override {
    return join::resolve_launcher_paths(cfg, fallback);
  }

 private:
  std::shared_ptr<JoinService> game_folder_;
};

}  // namespace

std::shared_ptr<JoinService> make_join_service(std::shared_ptr<JoinService> game_folder) {
  return std::make_shared<JoinPathChecks>(std::move(game_folder));
}

}  // namespace qel::join
