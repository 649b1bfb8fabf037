#include "game_directory/join_directory.hpp"

#include <algorithm>

#include "game_directory/candidates.hpp"
#include "game_directory/environment.hpp"
#include "game_directory/ledger.hpp"
#include "game_directory/ledger_lock.hpp"
#include "game_directory/paths.hpp"
#include "game_directory/probe_removal.hpp"
#include "platform/utf8_path.hpp"

namespace qel::game_directory {

namespace {

using nlohmann::json;

json probe_answer(const Probe& probe) { return json{{"probeId", probe.token}, {"state", "waiting"}}; }

std::string config_text(const json& config, const char* key) {
  if (!config.is_object()) return {};
  auto it = config.find(key);
  return it != config.end() && it->is_string() ? it->get<std::string>() : std::string();
}

path folder_text_without_trailing_slashes(std::string text) {
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return std::filesystem::u8path(text);
}

// Removes the probe read earlier when the record still holds it (same token) under the lock;
// a probe placed meanwhile stays. The record is written back either way.
Status remove_stale_probe(const path& data_dir, const std::string& token) {
  auto lock = LedgerLock::acquire(data_dir);
  if (!lock) return lock.take_error();
  auto ledger = read_probe_ledger(data_dir);
  if (!ledger) return ledger.take_error();
  if (ledger->probe && ledger->probe->token == token) {
    if (auto removed = remove_directory_probe(*ledger->probe); !removed) return removed.take_error();
    ledger->probe.reset();
  }
  return write_probe_ledger(data_dir, *ledger);
}

}  // namespace

void KeptRunProof::proven(const path& root, const std::string& fingerprint) {
  std::lock_guard lock(mutex_);
  proof_ = Proof{root, fingerprint, std::nullopt};
}

void KeptRunProof::keep(const path& root, std::uint64_t now_s) {
  std::lock_guard lock(mutex_);
  if (proof_ && !proof_->until && proof_->root == root) proof_->until = now_s + kKeptRunProofS;
}

std::optional<path> KeptRunProof::kept(const std::string& fingerprint, std::uint64_t now_s) const {
  std::lock_guard lock(mutex_);
  if (!proof_ || !proof_->until || now_s > *proof_->until || proof_->fingerprint != fingerprint) return std::nullopt;
  return proof_->root;
}

void KeptRunProof::drop() {
  std::lock_guard lock(mutex_);
  proof_.reset();
}

Result<json> check_join_directory(const JoinDirectoryEnv& env, const json& config) {
  auto environment =
      detect_game_environment(env.known_folders ? *env.known_folders : system_known_folders(env.lookup), env.walk);
  if (!environment) return environment.take_error();
  const UserFolderScan scan = collect_user_folder_candidates(*environment, config, env.lookup);

  const std::uint64_t now = env.now_s ? env.now_s() : unix_time_s();
  const std::string offline = config_text(config, "offlineModsPath");

  auto ledger = read_probe_ledger(env.data_dir);
  if (!ledger) return ledger.take_error();
  if (ledger->probe) {
    const Probe& probe = *ledger->probe;
    // The deadline second itself still counts; before 1970 only the installation decides.
    const bool in_time = now == 0 || now <= probe.deadline;
    if (in_time && probe.fingerprint == scan.fingerprint) {
      if (!env.account) return fail(std::string(kSignInFirstText));
      auto account = env.account->current_account();
      if (!account) return account.take_error();
      if (probe.owner_uid != account->uid) return fail(kOtherAccountProbeText);
      return json{{"canProbe", false},
                  {"directoryVerificationRequired", true},
                  {"message", kProbePendingMessage},
                  {"probe", probe_answer(probe)}};
    }
    if (auto st = remove_stale_probe(env.data_dir, probe.token); !st) return st.take_error();
    ledger = read_probe_ledger(env.data_dir);
    if (!ledger) return ledger.take_error();
  }

  bool verified_matches = false;
  if (ledger->verified && ledger->verified->fingerprint == scan.fingerprint) {
    for (const auto& c : scan.candidates)
      if (paths_equal(c.path, path(ledger->verified->root))) verified_matches = true;
  }
  // The running game's proof: noted while one game runs and settles a folder; once it is closed,
  // the proof kept through the close step stands for it while that folder is still a candidate
  // as it was and the configured folder, if any, is that one.
  std::optional<path> kept;
  if (env.run_proof) {
    if (scan.game_running) {
      if (environment->processes.size() == 1 && scan.selected) {
        env.run_proof->proven(*scan.selected, scan.fingerprint);
      } else {
        env.run_proof->drop();
      }
    } else if ((kept = env.run_proof->kept(scan.fingerprint, now))) {
      const bool listed = std::any_of(scan.candidates.begin(), scan.candidates.end(),
                                      [&](const UserFolderCandidate& c) { return c.path == *kept; });
      const bool agreed =
          offline.empty() || paths_equal(folder_text_without_trailing_slashes(offline).parent_path(), *kept);
      if (!listed || !agreed) {
        env.run_proof->drop();
        kept.reset();
      }
    }
  }
  std::optional<path> detected = kept ? kept : scan.selected;
  // A probe proved what a game read once; the player's launcher says which game they play now.
  if (!detected && verified_matches && !scan.game_running && !scan.open_game_first)
    detected = path(ledger->verified->root);

  if (!detected) {
    // Every folder there is belongs to another game than the one the player's launcher starts.
    if (scan.open_game_first) return fail(scan.message);
    const bool has_candidate = !scan.candidates.empty();
    json answer{{"canProbe", !scan.game_running && has_candidate},
                {"candidate", has_candidate ? json(utf8_text(scan.candidates.front().path / "mods")) : json(nullptr)},
                {"directoryVerificationRequired", true},
                {"maxAttempts", kMaxAttempts},
                {"message", scan.message},
                {"probe", ledger->probe ? probe_answer(*ledger->probe) : json(nullptr)}};
    // Folders of several installations compete: the player chooses among them.
    if (!scan.game_running && !scan.choices.empty()) {
      json choices = json::array();
      for (const auto& choice : scan.choices)
        choices.push_back(
            json{{"directory", utf8_text(choice.folder / "mods")}, {"installation", choice.installation}});
      answer["installationChoices"] = std::move(choices);
    }
    return answer;
  }

  if (!offline.empty()) {
    const path parent = folder_text_without_trailing_slashes(offline).parent_path();
    if (parent.empty() || !paths_equal(parent, *detected))
      return json{{"detectedDirectory", utf8_text(*detected / "mods")},
                  {"directorySelectionRequired", true},
                  {"message", kSelectionRequiredMessage}};
  }
  auto mods = validate_game_user_folder(*detected / "mods", env.lookup);
  if (!mods) return mods.take_error();
  const char* source = "启动器配置/current";
  if (environment->processes.size() == 1 || kept) source = "本次游戏运行证据";
  else if (verified_matches && paths_equal(path(ledger->verified->root), *detected)) source = "游戏探针已确认";
  return json{{"directory", utf8_text(*mods)}, {"source", source}};
}

}  // namespace qel::game_directory
