/*
 * Runs the fake site as a separate process and gives tests the addresses, credentials and control
 * calls to use it. The constructor builds the command line, starts the program and waits for one
 * line of JSON, from which read_ready() fills the fields that the address helpers and
 * client_config() depend on. Under Windows the line comes through a file and a lease file keeps
 * the site running; elsewhere a pipe carries the line and a signal ends the process. Scripting and
 * request inspection go through control(), an ordinary HTTPS request to the site itself, so they
 * need a site that started.
 */
#include "core/fake_site_support.hpp"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "platform/child_process.hpp"
#include "platform/test_env.hpp"
#include "qel/build_config.hpp"

namespace qel::test {
namespace {

#ifdef _WIN32
// The site is a Node program of the native build; Wine starts it as a Unix program.
std::string fake_site_program() { return QEL_HOST_BINARY_DIR "/tools/fake-site/qel-fake-site"; }

// A Unix path as this process names it: the whole Unix tree is drive Z: under Wine.
std::string windows_path(const std::string& unix_path) {
  // For example "/tmp/run" becomes "Z:\tmp\run".
  std::string out = "Z:" + unix_path;
  for (char& c : out)
    if (c == '/') c = '\\';
  return out;
}
#else
// QEL_BINARY_DIR from the environment wins over the compiled-in folder; an unset or empty variable
// falls back to it.
std::string fake_site_program() {
  const char* dir = std::getenv("QEL_BINARY_DIR");
  std::string base = dir && *dir ? dir : QEL_BINARY_DIR;
  return base + "/tools/fake-site/qel-fake-site";
}
#endif

// Changes its arguments: a made-up user is written back to options.user, and the two strings
// receive the credentials the tests log in with. The program path is element 0, which the Windows
// constructor relies on when it rewrites it.
std::vector<std::string> site_argv(FakeSiteOptions& options, std::string& user_name, std::string& password) {
  // Loopback only: no proxy from the environment may take these connections elsewhere.
  testing::set_env("NO_PROXY", "*");
  // Clients differ in which spelling they look up, so both are set.
  testing::set_env("no_proxy", "*");
  if (options.user.empty()) {
    std::random_device rd;
    // Two numbers of eight hex digits each plus the closing zero make 17 characters.
    char buf[17];
    std::snprintf(buf, sizeof buf, "%08x%08x", rd(), rd());
    options.user = std::string("demo:") + buf;
  }
  // Only the first colon separates, so "demo:a:b" gives the name "demo" and the password "a:b".
  // Without a colon the whole text is the name and the password is empty.
  auto colon = options.user.find(':');
  user_name = options.user.substr(0, colon);
  password = colon == std::string::npos ? "" : options.user.substr(colon + 1);

  // Port 0 lets the system pick a free port, so sites running side by side do not collide; the
  // real number comes back in the ready line.
  std::vector<std::string> argv = {fake_site_program(), "--listen", "127.0.0.1:0",   "--user",
                                   options.user,        "--host",   build::kSiteHost};
  if (options.rate) {
    argv.push_back("--rate");
    argv.push_back(std::to_string(*options.rate));
  }
  for (auto& a : options.extra_args) argv.push_back(a);
  return argv;
}

}  // namespace

// Both constructors end here, also after a timeout. An empty or broken line then records a test
// failure and leaves port_ at 0, so ok() stays false.
bool FakeSite::read_ready(const std::string& line) {
  // Only the first line counts, and parsing with exceptions off turns bad text into a discarded
  // value that the next check catches.
  auto ready = nlohmann::json::parse(line.substr(0, line.find('\n')), nullptr, false);
  if (ready.is_discarded() || !ready.is_object() || !ready.contains("port")) {
    ADD_FAILURE() << "qel-fake-site did not start (" << fake_site_program() << "): " << line;
    return false;
  }
  host_ = ready.value("host", "");
  ca_ = ready.value("ca", "");
  cert_ = ready.value("cert", "");
#ifdef _WIN32
  // An absent path stays empty; converting it would yield "Z:", which no longer looks absent.
  if (!ca_.empty()) ca_ = windows_path(ca_);
  if (!cert_.empty()) cert_ = windows_path(cert_);
#endif
  if (ready.contains("pageProxy")) page_proxy_port_ = ready["pageProxy"]["port"].get<std::uint16_t>();
  for (const auto& m : ready["mods"])
    mods_.push_back({m["name"], m["url"], m["sha256"], m["size"].get<std::uint64_t>()});
  if (ready.contains("beammp")) {
    beammp_host_ = ready["beammp"].value("host", "");
    beammp_port_ = ready["beammp"]["port"].get<std::uint16_t>();
  }
  // Assigned after the other fields, so ok() becomes true only once they have been read.
  port_ = ready["port"].get<std::uint16_t>();
  return true;
}

#ifdef _WIN32
// A Unix program started from Wine shares no pipe and no process tree with this one: it writes
// its ready line to a file and stops once the lease file is gone. The lease is deleted when its
// handle closes, so also when this process is killed.
FakeSite::FakeSite(FakeSiteOptions options) {
  auto argv = site_argv(options, user_name_, password_);
  std::random_device rd;
  char name[32];
  std::snprintf(name, sizeof name, "/fake-site-%08x%08x", rd(), rd());
  const std::string run = std::string(QEL_BINARY_DIR) + name;  // a Unix path, seen by the site
  std::error_code ec;
  run_dir_ = windows_path(run);
  std::filesystem::create_directories(run_dir_, ec);
  const std::wstring lease = std::filesystem::path(windows_path(run + "/lease")).wstring();
  // The lease has to exist before the site starts, because the site takes its absence as the sign
  // to stop. Sharing for reading and deletion lets others open the file while this handle is held.
  lease_ = ::CreateFileW(lease.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                         FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (lease_ == INVALID_HANDLE_VALUE) {
    // The destructor tests for null only, so the invalid handle value must not remain here.
    lease_ = nullptr;
    ADD_FAILURE() << "cannot create " << run << "/lease: Windows error " << ::GetLastError();
    return;
  }
  // Only the program path is converted, since this process launches it. The paths in the arguments
  // stay in Unix form because the site opens them.
  argv[0] = windows_path(argv[0]);
  argv.insert(argv.end(), {"--ready-file", run + "/ready.json", "--while-file", run + "/lease"});
  if (auto started = platform::start_detached(argv); !started) {
    ADD_FAILURE() << "qel-fake-site did not start (" << argv[0] << "): " << started.error();
    return;
  }
  const std::string ready_file = windows_path(run + "/ready.json");
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::ifstream in(ready_file, std::ios::binary); in) {
      std::ostringstream text;
      text << in.rdbuf();
      line = text.str();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  read_ready(line);
}

FakeSite::~FakeSite() {
  // Closing the handle deletes the lease and so tells the site to stop. Errors of the folder
  // removal go into ec, since an exception leaving a destructor would end the test program.
  if (lease_) ::CloseHandle(lease_);
  std::error_code ec;
  if (!run_dir_.empty()) std::filesystem::remove_all(run_dir_, ec);
}
#else
FakeSite::FakeSite(FakeSiteOptions options) {
  auto argv = site_argv(options, user_name_, password_);

  int out[2];
  if (pipe(out) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  pid_t pid = fork();
  if (pid == 0) {
    // The site goes away with the test process, however that ends.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The copy on standard output stays open across execv, so the two original descriptors are no
    // longer needed in the child.
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    execv(cargv[0], cargv.data());
    // Reached only if execv fails. _exit skips the exit handlers and buffered output inherited
    // from the test process; the pipe closes and the parent's read loop ends.
    _exit(127);
  }
  // While the parent kept its own write end open, read() could not report end of file after the
  // child died.
  close(out[1]);
  if (pid < 0) {
    close(out[0]);
    ADD_FAILURE() << "fork failed";
    return;
  }
  // Stored before the wait, so the destructor also stops a site that never became ready.
  pid_ = pid;

  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The line may arrive in pieces, so it is collected until a newline appears. Polling in slices
  // of 200 ms lets the deadline be checked even when the site stays silent.
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[4096];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  close(out[0]);
  read_ready(line);
}

FakeSite::~FakeSite() {
  // The guard matters: pid_ is -1 when nothing was started, and kill() with -1 addresses every
  // process the caller may signal. waitpid() then blocks until the site has ended and leaves no
  // zombie.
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

std::string FakeSite::url(std::string_view path) const { return "https://" + host_ + std::string(path); }

std::string FakeSite::foreign_url(std::string_view path) const {
#ifdef _WIN32
  // curl with Schannel matches a certificate by DNS name only, never by IP address.
  return "https://localhost:" + std::to_string(port_) + std::string(path);
#else
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
#endif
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

// Returns null after recording a test failure when the client cannot be made or the request fails.
// A reply that is not JSON gives a discarded value instead of an exception.
nlohmann::json FakeSite::control(const std::string& method, const std::string& path, const nlohmann::json& body) const {
  HttpClientConfig cfg;
  // A control call waits as long as a loaded machine needs; a site that never answers still
  // fails the test well inside its time limit.
  cfg.total_timeout = std::chrono::seconds(60);
  auto client = HttpClient::create(client_config(cfg));
  if (!client) {
    ADD_FAILURE() << client.error();
    return nullptr;
  }
  HttpRequest req;
  req.method = method;
  req.url = url(path);
  // A null body means a request without content or content type; reset() passes an empty object
  // instead and so sends "{}".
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
void FakeSite::open(const std::string& gate) const { control("POST", "/__test/open", {{"gate", gate}}); }
void FakeSite::reset() const { control("POST", "/__test/reset", nlohmann::json::object()); }
nlohmann::json FakeSite::requests() const { return control("GET", "/__test/requests", nullptr); }

}  // namespace qel::test
