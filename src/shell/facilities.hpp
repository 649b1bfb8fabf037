#pragma once
// What the desktop shell registers for the page-command handlers: the window, launcher and
// dialog ports, the start-up reveal, and a way to run a step on the main thread. A build
// without a desktop window (the page host) registers none.
#include <functional>
#include <memory>

#include "shell/page_commands.hpp"
#include "shell/shell_port.hpp"
#include "shell/startup_reveal.hpp"

namespace qel::shell {

// The short fixed text for a main-thread step that ended without delivering its result.
inline constexpr const char* kNoResultText = "main thread step ended without a result";

struct ShellFacilities {
  std::shared_ptr<WindowPort> windows;
  std::shared_ptr<Launcher> launcher;
  std::shared_ptr<Dialogs> dialogs;
  std::shared_ptr<FileClipboard> clipboard;
  std::shared_ptr<StartupReveal> reveal;
  // Runs `step` on the main thread and waits for it; false when it never ran. Runs it at
  // once when called on the main thread.
  std::function<bool(const std::function<void()>& step)> run_on_main;
  // Queues `step` for the main thread without waiting (run_posted_within bounds the wait).
  std::function<void(std::function<void()> step)> post_to_main;
  QuitHooks quit_hooks;
};

}  // namespace qel::shell
