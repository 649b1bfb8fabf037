#pragma once
// BeamMP sign-in: the one exchange with the BeamMP authentication service, and the two page
// commands that produce a login from it (user name and password, or the launcher's key file).
// The password is never stored; neither it nor a key is ever logged.
#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/http.hpp"
#include "join_account/account_record.hpp"
#include "platform/result.hpp"

namespace qel {

inline constexpr std::size_t kBeammpLoginBodyMaxBytes = 32000;
inline constexpr std::size_t kLauncherKeyMaxBytes = 2048;
inline constexpr std::string_view kJoinBusyLoginText = "请先取消正在进行的进服，再更换账号";

// Where a login goes: the service's fixed https origin and the settings of the client made
// for each login (30 s in all, no redirects, no cookie).
struct BeammpAuthService {
  std::string origin;
  HttpClientConfig client;
};

// The build's BeamMP authentication host. Development builds (QEL_DEV_SITE=ON) also honour
// QEL_DEV_BEAMMP_AUTH_CONNECT (host:port to connect to instead), trusting QEL_DEV_CA like the
// site; certificate checks always stay on.
BeammpAuthService default_beammp_auth_service();

// POSTs `body` as compact JSON to /userlogin and answers the login it gives (scope empty,
// saved false), or one of the login sentences. Touches no file, lock or cache.
Result<BeamMpAuthorization> beammp_login(const BeammpAuthService& service, const nlohmann::json& body,
                                         const std::function<std::uint64_t()>& now_ms);

// What the sign-in commands need beside the account environment.
struct BeammpSignInEnv {
  BeammpAccountEnv account;
  BeammpAuthService service;
  // The launcher's working directory as the launcher configuration settles it (may be empty).
  std::function<Result<std::string>()> launcher_working_directory;
  // Whether at least one BeamMP launcher runs; a scan that could not see everything fails.
  std::function<Result<bool>()> launcher_running;
};

// Page commands (tasks); both answer the status object.
Result<nlohmann::json> join_account_login(const BeammpSignInEnv& env, const std::string& username,
                                          const std::string& password, bool remember);
Result<nlohmann::json> join_account_import(const BeammpSignInEnv& env);

}  // namespace qel
