#pragma once
// guide_apply_path: points the download folder at the BeamMP launcher's resources folder the
// guide showed, after checking that nothing moved since (no download running, the launcher
// still reports that folder, the folder exists, the download folder is the one shown).
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/config.hpp"
#include "core/neighbours.hpp"
#include "platform/result.hpp"

namespace qel::game_directory {

inline constexpr const char* kDownloadRunningText = "当前有下载任务，请等待完成后再切换目录";
inline constexpr const char* kDetectionChangedText = "识别结果已变化，请重新检查目录";
inline constexpr const char* kTargetMissingText = "目标目录不存在";
inline constexpr const char* kCurrentChangedText = "当前目录已变化，请重新确认";
inline constexpr const char* kConfigNotWrittenText = "配置未能写入，请检查目录权限";

struct ApplyPathEnv {
  // True while any download's cancel flag is not set.
  std::function<bool()> download_running;
  // The launcher configuration (its `resourcesPath`), or its sentence.
  std::function<Result<nlohmann::json>()> read_launcher_config;
};

// The page copy of the updated configuration, or the first check's sentence. The clean-ups
// run inside the configuration lock once the save succeeded, also when the proof then fails.
Result<nlohmann::json> guide_apply_path(const std::string& path, const std::string& expected_current,
                                        ConfigStore& store, const Neighbours& neighbours, const ApplyPathEnv& env);

}  // namespace qel::game_directory
