// qel-page-host: serves the embedded pages on 127.0.0.1 with the same headers as the desktop
// window and gives a browser page the real dispatcher. Prints one JSON line when ready:
// {"dataDir", "port", "token"}; the page is opened at http://127.0.0.1:<port>/#qel-token=<token>.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/app_dirs.hpp"
#include "dsh_runtime/embedded_payloads.hpp"
#include "main/headless_client.hpp"
#include "page_host.hpp"
#include "platform/env.hpp"
#include "platform/parent_watch.hpp"
#include "platform/random.hpp"
#include "shell/facilities.hpp"

namespace fs = std::filesystem;

namespace {

int usage(const char* why) {
  std::cerr << "qel-page-host: " << why << "\n"
            << "usage: qel-page-host --data DIR [--listen 127.0.0.1:PORT]\n"
            << "  --data DIR   folder standing in for the user's folders (config, data, home);\n"
            << "               the client's data folder is DIR/config/QELDownloadStation\n"
            << "  --listen     loopback address and port to serve on (port 0 picks a free one)\n"
            << "  --pick-launcher FILE  the launcher picker answers FILE's first line (empty: cancelled)\n";
  return 2;
}

bool random_hex(std::size_t bytes, std::string& out) {
  std::vector<std::uint8_t> raw(bytes);
  if (!qel::platform::system_random(raw.data(), raw.size())) return false;
  static constexpr char kHex[] = "0123456789abcdef";
  out.clear();
  for (auto b : raw) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // A test runner that dies without stopping us must not leave a listener behind.
  qel::platform::end_with_parent();
  std::string data_arg;
  std::string listen = "127.0.0.1:0";
  std::string launcher_answer;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--data" && i + 1 < argc) {
      data_arg = argv[++i];
    } else if (a == "--listen" && i + 1 < argc) {
      listen = argv[++i];
    } else if (a == "--pick-launcher" && i + 1 < argc) {
      launcher_answer = argv[++i];
    } else {
      return usage(("unknown argument " + a).c_str());
    }
  }
  if (data_arg.empty()) return usage("--data DIR is required (the user's own folders are never used)");
  const size_t colon = listen.rfind(':');
  if (colon == std::string::npos || listen.substr(0, colon) != "127.0.0.1") {
    return usage("--listen must be 127.0.0.1:PORT");
  }
  const std::string port_text = listen.substr(colon + 1);
  if (port_text.empty() || port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(port_text) > 65535) {
    return usage("--listen port must be a number up to 65535");
  }

  std::error_code ec;
  const fs::path root = fs::absolute(data_arg, ec);
  fs::create_directories(root / "config", ec);
  fs::create_directories(root / "data", ec);
  fs::create_directories(root / "home", ec);
  if (ec || !fs::is_directory(root)) {
    std::cerr << "qel-page-host: cannot create " << root << "\n";
    return 1;
  }
  // Every folder the client finds through the environment lies inside DIR (on Windows the
  // known folders are the shell's: there the data folder alone is DIR's).
  qel::platform::set_env("XDG_CONFIG_HOME", (root / "config").string());
  qel::platform::set_env("XDG_DATA_HOME", (root / "data").string());
  qel::platform::set_env("HOME", (root / "home").string());
  const fs::path data_dir = root / "config" / qel::kDataFolderName;
  fs::create_directories(data_dir, ec);

  std::string token;
  if (!random_hex(32, token)) {
    std::cerr << "qel-page-host: no system randomness\n";
    return 1;
  }

  // The desktop client's handlers, with a window that exists but shows nothing.
  qel::HeadlessClient client = qel::build_headless_client(data_dir);
  client.services->state.put(std::make_shared<qel::DshPayloads>(qel::embedded_dsh_payloads()));
  auto services = client.services;
  if (!launcher_answer.empty()) {
    if (auto facilities = services->state.get<qel::shell::ShellFacilities>())
      facilities->dialogs = std::make_shared<qel::shell::HeadlessDialogs>(fs::absolute(launcher_answer, ec));
  }
  auto dispatcher = client.dispatcher;

  asio::io_context io;
  auto hub = std::make_shared<qel::pagehost::EventHub>(io);
  if (auto forwarding = std::dynamic_pointer_cast<qel::ForwardingEventSink>(services->events)) {
    forwarding->attach(hub);
  } else {
    services->events = hub;
  }

  std::unique_ptr<qel::pagehost::Server> server;
  try {
    server = std::make_unique<qel::pagehost::Server>(
        io,
        asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                static_cast<unsigned short>(std::stoul(port_text))),
        dispatcher, hub, token);
  } catch (const std::exception& e) {
    std::cerr << "qel-page-host: cannot listen on " << listen << ": " << e.what() << "\n";
    return 1;
  }

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&io](std::error_code, int) { io.stop(); });

  const nlohmann::json ready = {{"dataDir", data_dir.string()}, {"port", server->port()}, {"token", token}};
  std::cout << ready.dump() << std::endl;

  io.run();
  // Let running commands end before the loop their answers are posted to goes away.
  services->runtime->shutdown();
  return 0;
}
