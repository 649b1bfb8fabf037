#pragma once
// The final move of a finished download onto its target, with brief retries while another
// program (a virus scanner, the game) still holds the target.
#include <chrono>
#include <filesystem>
#include <functional>
#include <system_error>

#include "platform/result.hpp"

namespace qel {

// One move attempt; replaces an existing target in one step.
using MoveFn = std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)>;
using SleepFn = std::function<void(std::chrono::milliseconds)>;
std::error_code system_move(const std::filesystem::path& from, const std::filesystem::path& to);

// True for the error kinds a brief retry may clear: access denied, file busy, lock conflict.
bool is_transient_move_error(const std::error_code& ec);

// At most five attempts with waits of 80, 160, 320 and 640 ms between them.
std::error_code rename_with_retry(const std::filesystem::path& from, const std::filesystem::path& to,
                                  const MoveFn& move = system_move, const SleepFn& sleep = {});

// rename_with_retry; the error as its text.
Status replace_file_blocking(const std::filesystem::path& from, const std::filesystem::path& to,
                             const MoveFn& move = system_move, const SleepFn& sleep = {});

}  // namespace qel
