#pragma once
// Starts one of the fake programs of this folder under a real program's name and stops it.
// The fake prints "ready <pid>" lines once it runs and ends when its standard input closes,
// so a test waits for those lines instead of sleeping, and nothing outlives the test.
#ifdef _WIN32
#include <gtest/gtest.h>
// The fakes are Linux programs: tests that start one skip on Windows.
#define QEL_SKIP_WITHOUT_FAKES() GTEST_SKIP() << "Linux only: it starts the Linux fake game or launcher"
#else
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#define QEL_SKIP_WITHOUT_FAKES() (void)0
#endif

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace qel::testing {

#ifdef _WIN32
// Never started on Windows (see QEL_SKIP_WITHOUT_FAKES).
class FakeProgram {
 public:
  static std::unique_ptr<FakeProgram> start(const std::string&, const std::filesystem::path&, const std::string&,
                                            const std::vector<std::string>& = {}, int = 1) {
    return nullptr;
  }
  int pid() const { return 0; }
  const std::vector<int>& ready_pids() const { return ready_; }
  const std::filesystem::path& image() const { return image_; }

 private:
  std::filesystem::path image_;
  std::vector<int> ready_;
};
#else
class FakeProgram {
 public:
  // Copies build/tests/fakes/qel_fake_<fake> to dir/name (once per path) and starts it with
  // `args`; nothing when it did not print `ready_lines` ready lines within 20 s.
  static std::unique_ptr<FakeProgram> start(const std::string& fake, const std::filesystem::path& dir,
                                            const std::string& name, const std::vector<std::string>& args = {},
                                            int ready_lines = 1) {
    namespace fs = std::filesystem;
    const fs::path image = dir / name;
    std::error_code ec;
    if (!fs::exists(image, ec)) {
      fs::create_directories(dir, ec);
      fs::copy_file(fs::path(QEL_BINARY_DIR) / "tests/fakes" / ("qel_fake_" + fake), image, ec);
      if (ec) return nullptr;
      fs::permissions(image, fs::perms::owner_all, fs::perm_options::replace, ec);
    }
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return nullptr;
    if (::pipe2(out, O_CLOEXEC) != 0) return nullptr;
    std::vector<std::string> argv_text{image.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    auto program = std::unique_ptr<FakeProgram>(new FakeProgram(pid, in[1], out[0], image));
    if (pid < 0 || !program->read_ready_lines(ready_lines)) return nullptr;
    return program;
  }

  ~FakeProgram() {
    ::close(stdin_);
    ::close(stdout_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  FakeProgram(const FakeProgram&) = delete;
  FakeProgram& operator=(const FakeProgram&) = delete;

  pid_t pid() const { return pid_; }
  // The pids from the ready lines, in arrival order.
  const std::vector<int>& ready_pids() const { return ready_; }
  const std::filesystem::path& image() const { return image_; }

 private:
  FakeProgram(pid_t pid, int in, int out, std::filesystem::path image)
      : pid_(pid), stdin_(in), stdout_(out), image_(std::move(image)) {}

  bool read_ready_lines(int count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string buffered;
    while (static_cast<int>(ready_.size()) < count) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[256];
      const ssize_t n = ::read(stdout_, buf, sizeof buf);
      if (n <= 0) return false;
      buffered.append(buf, static_cast<std::size_t>(n));
      for (auto lf = buffered.find('\n'); lf != std::string::npos; lf = buffered.find('\n')) {
        const std::string line = buffered.substr(0, lf);
        buffered.erase(0, lf + 1);
        if (line.rfind("ready ", 0) == 0) ready_.push_back(std::stoi(line.substr(6)));
      }
    }
    return true;
  }

  pid_t pid_;
  int stdin_;
  int stdout_;
  std::filesystem::path image_;
  std::vector<int> ready_;
};

#endif

}  // namespace qel::testing
