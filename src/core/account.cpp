#include "core/account.hpp"

#include <algorithm>

namespace qel {

namespace {
bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
}  // namespace

AccountState::AccountState(Neighbours neighbours) : neighbours_(std::move(neighbours)) {}

Result<StationAccount> AccountState::current_account() const {
  StationAccount copy = snapshot();
  if (copy.uid.empty()) return Error{std::string(kSignInFirstText)};
  return copy;
}

Status AccountState::ensure_account_unchanged(const StationAccount& captured) const {
  auto now = current_account();
  if (!now) return now.take_error();
  if (now->generation != captured.generation || now->uid != captured.uid)
    return Error{std::string(kAccountChangedText)};
  return {};
}

bool AccountState::set_account(std::string_view uid) {
  const std::string next = all_digits(uid) ? std::string(uid) : std::string();
  {
    std::lock_guard lock(mutex_);
    if (account_.uid == next) return false;
    account_.uid = next;
    ++account_.generation;
  }
  run_switch_cleanups();
  return true;
}

void AccountState::clear_account() {
  {
    std::lock_guard lock(mutex_);
    account_.uid.clear();
    ++account_.generation;
  }
  run_switch_cleanups();
}

void AccountState::cancel_account_tasks() {
  if (neighbours_.ai) neighbours_.ai->cancel_account_tasks();
}

StationAccount AccountState::snapshot() const {
  std::lock_guard lock(mutex_);
  return account_;
}

void AccountState::run_switch_cleanups() {
  // Outside the account lock, in this order; each step takes only its owner's lock.
  // A clean-up never fails towards the switch: one that throws is skipped, the rest run.
  auto guarded = [](auto&& step) {
    try {
      step();
    } catch (...) {
    }
  };
  guarded([&] { cancel_account_tasks(); });
  guarded([&] {
    if (neighbours_.ai_local) (void)neighbours_.ai_local->set_local_authorization("", false, {}, "read");
  });
  guarded([&] {
    if (neighbours_.game_directory) neighbours_.game_directory->cancel_own_directory_probe();
  });
  guarded([&] {
    if (neighbours_.beammp) neighbours_.beammp->clear_beammp_auth_cache();
  });
  // A running download was asked for with the previous account's login, which it would go
  // on using: it stops and keeps its part, so the same account can resume it.
  guarded([&] {
    if (neighbours_.downloads) neighbours_.downloads->cancel_account_downloads();
  });
}

}  // namespace qel
