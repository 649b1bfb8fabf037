#pragma once
// The current site account: which community member the client acts for, with a
// generation counter that moves on every switch. Long operations capture it at their
// start and check it again before they commit anything for the member.
//
// Lock rule: the account lock is a leaf. It is held only to copy or replace the two
// fields, never across I/O, the switch clean-ups or another lock. Callers may hold the
// configuration lock around set_account / clear_account (lock order: configuration,
// then account).
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "core/neighbours.hpp"
#include "platform/result.hpp"

namespace qel {

struct StationAccount {
  std::string uid;  // decimal digits; empty while signed out
  std::uint64_t generation = 0;
  bool operator==(const StationAccount&) const = default;
};

inline constexpr std::string_view kSignInFirstText = "请先确认下载站登录状态，再使用授权功能";
inline constexpr std::string_view kAccountChangedText = "账号已变化，原操作已停止";

class AccountState {
 public:
  // `neighbours` supplies the switch clean-ups; null members are skipped.
  explicit AccountState(Neighbours neighbours = {});

  // The signed-in account, or kSignInFirstText when nobody is signed in.
  Result<StationAccount> current_account() const;
  // Fails with current_account's text, or kAccountChangedText when the generation or the
  // uid differs from `captured`.
  Status ensure_account_unchanged(const StationAccount& captured) const;
  // A uid with any non-digit byte counts as empty. True when the account changed (the
  // generation moved and the clean-ups ran), false when it already held this uid.
  bool set_account(std::string_view uid);
  // Signs out; always a change (generation + 1, clean-ups), also when already signed out.
  void clear_account();
  // Raises every running assistant task's cancel signal (agent runtime first).
  void cancel_account_tasks();

  // The raw pair, also while signed out (logs, tests).
  StationAccount snapshot() const;

 private:
  void run_switch_cleanups();

  Neighbours neighbours_;
  mutable std::mutex mutex_;
  StationAccount account_;
};

}  // namespace qel
