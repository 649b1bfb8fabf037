#pragma once
// The client's native side without a desktop window, for the page host: the same shared
// states and command handlers as the desktop client, with the headless shell standing in
// for the window, the launcher and the dialogs.
#include <filesystem>
#include <memory>

#include "main/dispatcher.hpp"
#include "main/services.hpp"
#include "shell/headless_shell.hpp"

namespace qel {

struct HeadlessClient {
  std::shared_ptr<AppServices> services;  // events: a ForwardingEventSink for the host to attach
  std::shared_ptr<Dispatcher> dispatcher;
  std::shared_ptr<shell::HeadlessWindow> window;
  std::shared_ptr<shell::HeadlessLauncher> launcher;
  std::shared_ptr<shell::HeadlessShellControl> control;
};

// Services for `data_dir` with config.json loaded, the download sessions, the headless shell
// facilities and the dispatcher with every handler the client registers.
HeadlessClient build_headless_client(const std::filesystem::path& data_dir);

}  // namespace qel
