#include "core/fake_site_support.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <random>

#include "platform/test_env.hpp"
#include "qel/build_config.hpp"

namespace qel::test {
namespace {

std::string fake_site_program() {
  const char* dir = std::getenv("QEL_BINARY_DIR");
  std::string base = dir && *dir ? dir : QEL_BINARY_DIR;
  return base + "/tools/fake-site/qel-fake-site";
}

}  // namespace

#ifdef _WIN32
// Tests that need the site skip themselves first (QEL_SKIP_WITHOUT_FAKE_SITE); one that does
// not finds ok() false.
FakeSite::FakeSite(FakeSiteOptions) {}
FakeSite::~FakeSite() = default;
#else
FakeSite::FakeSite(FakeSiteOptions options) {
  // Loopback only: no proxy from the environment may take these connections elsewhere.
  testing::set_env("NO_PROXY", "*");
  testing::set_env("no_proxy", "*");
  if (options.user.empty()) {
    std::random_device rd;
    char buf[17];
    std::snprintf(buf, sizeof buf, "%08x%08x", rd(), rd());
    options.user = std::string("demo:") + buf;
  }
  auto colon = options.user.find(':');
  user_name_ = options.user.substr(0, colon);
  password_ = colon == std::string::npos ? "" : options.user.substr(colon + 1);

  std::vector<std::string> argv = {fake_site_program(), "--listen", "127.0.0.1:0", "--user",
                                   options.user, "--host", build::kSiteHost};
  if (options.rate) {
    argv.push_back("--rate");
    argv.push_back(std::to_string(*options.rate));
  }
  for (auto& a : options.extra_args) argv.push_back(a);

  int out[2];
  if (pipe(out) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  pid_t pid = fork();
  if (pid == 0) {
    // The site goes away with the test process, however that ends.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    execv(cargv[0], cargv.data());
    _exit(127);
  }
  close(out[1]);
  if (pid < 0) {
    close(out[0]);
    ADD_FAILURE() << "fork failed";
    return;
  }
  pid_ = pid;

  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[4096];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  close(out[0]);
  auto ready = nlohmann::json::parse(line.substr(0, line.find('\n')), nullptr, false);
  if (ready.is_discarded() || !ready.is_object()) {
    ADD_FAILURE() << "qel-fake-site did not start (" << fake_site_program() << "): " << line;
    return;
  }
  host_ = ready.value("host", "");
  ca_ = ready.value("ca", "");
  cert_ = ready.value("cert", "");
  if (ready.contains("pageProxy")) page_proxy_port_ = ready["pageProxy"]["port"].get<std::uint16_t>();
  for (const auto& m : ready["mods"])
    mods_.push_back({m["name"], m["url"], m["sha256"], m["size"].get<std::uint64_t>()});
  if (ready.contains("beammp")) {
    beammp_host_ = ready["beammp"].value("host", "");
    beammp_port_ = ready["beammp"]["port"].get<std::uint16_t>();
  }
  port_ = ready["port"].get<std::uint16_t>();
}

FakeSite::~FakeSite() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}
#endif

FakeSite& FakeSite::shared() {
  static FakeSite site;
  return site;
}

std::string FakeSite::connect_to() const { return "127.0.0.1:" + std::to_string(port_); }

std::string FakeSite::url(std::string_view path) const {
  return "https://" + host_ + std::string(path);
}

std::string FakeSite::foreign_url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void FakeSite::use_as_dev_site() const {
  testing::set_env("QEL_DEV_SITE_CONNECT", connect_to().c_str());
  testing::set_env("QEL_DEV_CA", ca_.c_str());
}

HttpClientConfig FakeSite::client_config(HttpClientConfig base) const {
  base.connect_to.push_back(host_ + ":443:" + connect_to());
  base.ca_file = ca_;
  return base;
}

nlohmann::json FakeSite::control(const std::string& method, const std::string& path,
                                 const nlohmann::json& body) const {
  HttpClientConfig cfg;
  cfg.total_timeout = std::chrono::seconds(10);
  auto client = HttpClient::create(client_config(cfg));
  if (!client) {
    ADD_FAILURE() << client.error();
    return nullptr;
  }
  HttpRequest req;
  req.method = method;
  req.url = url(path);
  if (!body.is_null()) {
    req.body = body.dump();
    req.headers.push_back({"Content-Type", "application/json"});
  }
  auto res = client.value()->fetch(req, 64 << 20);
  if (!res) {
    ADD_FAILURE() << "fake site control " << path << ": " << res.error().message;
    return nullptr;
  }
  return nlohmann::json::parse(res->body, nullptr, false);
}

void FakeSite::script(const nlohmann::json& rule) const { control("POST", "/__test/script", rule); }
void FakeSite::reset() const { control("POST", "/__test/reset", nlohmann::json::object()); }
nlohmann::json FakeSite::requests() const { return control("GET", "/__test/requests", nullptr); }

}  // namespace qel::test
