#pragma once
// join_prepare: one preparation at a time, its join record, and the engine's first half
// (request checks, the site's join catalogue beside the launcher record, the chosen server's
// checks and the verification of its required mods), ending with the missing-mods answer.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/account.hpp"
#include "core/http.hpp"
#include "join/join_state.hpp"
#include "join/mod_verification.hpp"
#include "platform/result.hpp"

namespace qel::join {

inline constexpr std::string_view kJoinServersPath = "/api/downloader/join-servers";
inline constexpr std::size_t kCatalogueMaxBytes = 2000000;
inline constexpr std::size_t kMaxRequiredMods = 200;

struct PrepareArgs {
  std::string server_id;
  std::string request_id;
  bool allow_create = false;
  bool use_current_login = false;
};

// What a preparation has built when no mod is missing: the second half goes on from here.
struct FirstHalf {
  PrepareArgs args;
  StationAccount account;
  nlohmann::json config;  // the snapshot taken once
  Server server;
  nlohmann::json launcher;      // read_launcher_config's record
  nlohmann::json preparation;   // discoveryMs, totalMs, verificationMs
  nlohmann::json verification;  // elapsedMs, files, reused, workers
  std::chrono::steady_clock::time_point started;
};

struct PrepareEnv {
  std::shared_ptr<JoinShared> joins;
  std::shared_ptr<AccountState> account;
  // A copy of the whole configuration, taken under its lock.
  std::function<nlohmann::json()> config_snapshot;
  // A registered download whose cancel flag is still false.
  std::function<bool()> download_running;
  std::function<Result<std::shared_ptr<HttpClient>>()> client = shared_client;
  std::string catalogue_url = site_origin() + std::string(kJoinServersPath);
  // The launcher record (resourcesPath, workingDirectory, ...); never fails.
  std::function<nlohmann::json()> read_launcher_config;
  // `join:progress` and any other event of the join; failures ignored.
  std::function<void(std::string_view event, const nlohmann::json& payload)> emit;
  VerifyEnv verify;  // cancel flag, record and emit are filled in by the engine
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  // The engine's second half (the client's is hand_over_join); without one a preparation
  // with nothing missing ends with the unavailable sentence.
  std::function<Result<nlohmann::json>(FirstHalf&)> second_half;
};

// The four page arguments: a UUID text (hex digits in either case) and letters or digits.
bool is_join_request_id(std::string_view id);
bool is_join_server_id(std::string_view id);

// True when both texts resolve to the same real folder (in any letter case where names
// ignore it). Unlike the rule it replaces, two
// paths that both fail to resolve are not "the same" (an empty resources folder and a missing
// download folder would otherwise pass).
bool same_path(const std::optional<std::string>& a, const std::string& b);

// The command: the one-at-a-time flag, the new join record, the engine, the record's state
// from the outcome. Clears the flag on every way out.
Result<nlohmann::json> join_prepare(const PrepareArgs& args, const PrepareEnv& env);

// The engine alone (the front has taken the flag and started the record).
Result<nlohmann::json> run_join(const PrepareArgs& args, const PrepareEnv& env);

}  // namespace qel::join
