#include "join_account/loopback_channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#endif

#include "join_account/raw_client.hpp"
#include "platform/loopback_socket.hpp"
#include "platform/other_user_support.hpp"
#include "platform/temp_dir_support.hpp"
#include "platform/wine_support.hpp"

namespace qel {
namespace {

using Clock = std::chrono::steady_clock;
const std::string kLoopbackKey = "Loopback_key-0123456789";

// What a raw client got: the bytes until the server closed, or that the connection was refused.
struct Exchange {
  bool refused = false;
  std::string bytes;
};

Exchange talk(std::uint16_t port, const std::string& request, bool half_close = false, bool send_nothing = false) {
  Exchange out;
  test::RawClient client(port);
  if (!client.connected()) {
    out.refused = client.refused();
    return out;
  }
  if (!send_nothing) (void)client.send(request);
  if (half_close) client.shutdown_write();
  out.bytes = client.read_to_end();
  return out;
}

std::string ok_answer(const std::string& key) {
  const std::string body = "{\"pk\":\"" + key + "\"}";
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nCache-Control: no-store\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Opening the listener fails with a sentence of its own at each step: no listener, or a
// listener whose port cannot be read (here a handle that is no socket, so the system's own
// port step fails on it).
TEST(LoopbackListener, EachStepFailsWithItsOwnSentence) {
  const LoopbackListenSteps system = system_loopback_listen_steps();
  LoopbackListenSteps no_listener = system;
  no_listener.listen = [](int, std::error_code& ec) {
    ec = std::make_error_code(std::errc::address_in_use);
    return platform::FileHandle();
  };
  LoopbackListenSteps no_port = system;
  no_port.listen = [](int, std::error_code& ec) {
    ec.clear();
    return platform::FileHandle();
  };
  struct Case {
    const char* what;
    LoopbackListenSteps steps;
    std::string sentence;  // "" when it opens
  };
  const std::vector<Case> cases = {
      {"the system's steps", system, ""},
      {"no listener", no_listener, "无法建立本机授权通道"},
      {"its port unreadable", no_port, "无法读取本机授权通道"},
  };
  for (const auto& c : cases) {
    auto listener = open_loopback_listener(c.steps);
    EXPECT_EQ(listener ? std::string() : listener.error(), c.sentence) << c.what;
    if (listener) {
      EXPECT_NE(listener->port, 0) << c.what;
    }
  }
}

// One channel on its own thread, with checks the test switches.
class Channel {
 public:
  Channel() {
    auto listener = open_loopback_listener();
    auto stop = make_loopback_stop();
    auto made_path = loopback_channel_path();
    EXPECT_TRUE(listener && stop && made_path);
    port = listener->port;
    path = *made_path;
    endpoint = loopback_endpoint(port, this->path);
    sender.emplace(std::move(stop->sender));
    LoopbackChecks checks;
    checks.account_unchanged = [this]() -> Status {
      if (account_changed) return fail("账号已变化，原操作已停止");
      return {};
    };
    checks.current_scope = [this]() -> Result<std::string> { return scope; };
    checks.join_ready = [this](std::string_view asked) { return ready && asked == endpoint; };
    checks.current_authorization = [this] { return current; };
    checks.now = [this] { return Clock::time_point(std::chrono::seconds(clock_s.load())); };
    checks.peer_is_current_user = [this](const platform::FileHandle& conn) {
      const PeerCheck check = peer_check.load();
      return check == PeerCheck::kAllow ||
             (check == PeerCheck::kSystem && platform::loopback_peer_is_current_user(conn));
    };
    // Wine's TCP table does not always name the process owning a loopback connection (a fresh
    // one may be missing, a silent one owned by process 0): there the peer is taken as ours.
    if (qel::testing::under_wine()) peer_check = PeerCheck::kAllow;
    BeamMpAuthorization captured{kLoopbackKey, "Driver", "10001:scope", 1, true};
    current = captured;
    thread = std::thread([listener = std::move(listener.value()), prefix = loopback_request_prefix(this->path),
                          endpoint = endpoint, captured, receiver = std::move(stop->receiver), checks]() mutable {
      loopback_authorization_channel(std::move(listener), prefix, endpoint, captured, std::move(receiver), checks);
    });
  }
  ~Channel() {
    sender.reset();
    thread.join();
  }
  std::string get(const std::string& version = "1.1") const {
    return "GET /" + path + " HTTP/" + version + "\r\nHost: 127.0.0.1\r\n\r\n";
  }
  // Waits until the channel has ended: its port then refuses connections.
  bool ended() {
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < until) {
      if (!test::RawClient(port).connected()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::uint16_t port = 0;
  std::string path;
  std::string endpoint;
  std::optional<LoopbackStopSender> sender;
  std::atomic<bool> account_changed{false};
  std::atomic<bool> ready{true};
  std::string scope = "10001:scope";
  std::optional<BeamMpAuthorization> current;
  std::atomic<long> clock_s{1000};
  // Who the peer is: as the system says, or as the test says.
  enum class PeerCheck { kSystem, kAllow, kDeny };
  std::atomic<PeerCheck> peer_check{PeerCheck::kSystem};
  std::thread thread;
};

// The in-game helper (under LuaJIT) fetches the key from the channel and logs the game in with
// it, within its own 1.5 s limit; what it printed.
std::string helper_logs_in(const Channel& channel) {
  qel::testing::TempDir work;
  const std::string command = "luajit '" + std::string(QEL_SOURCE_DIR) + "/tests/game-helper/log_in_once.lua' '" +
                              QEL_SOURCE_DIR + "' '" + work.path().string() + "' '" + channel.endpoint + "' '" +
                              kLoopbackKey + "' 2>&1";
  FILE* helper = ::popen(command.c_str(), "r");
  if (!helper) return "the helper could not be started";
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, helper)) out += buf;
  ::pclose(helper);
  return out;
}

TEST(LoopbackChannel, OnlyTheExactRequestLineGetsTheKey) {
  struct Case {
    const char* what;
    std::function<std::string(const Channel&)> request;
    bool half_close;
    bool served;
  };
  auto upper = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1", [](const Channel& c) { return c.get("1.1"); }, false, true},
      {"HTTP/1.0", [](const Channel& c) { return c.get("1.0"); }, false, true},
      {"request line, then a half-close", [](const Channel& c) { return "GET /" + c.path + " HTTP/1.1\r\n"; }, true,
       true},
      {"upper-case hex", [&](const Channel& c) { return "GET /" + upper(c.path) + " HTTP/1.1\r\n\r\n"; }, false, false},
      {"query string", [](const Channel& c) { return "GET /" + c.path + "?x=1 HTTP/1.1\r\n\r\n"; }, false, false},
      {"HEAD", [](const Channel& c) { return "HEAD /" + c.path + " HTTP/1.1\r\n\r\n"; }, false, false},
      {"POST", [](const Channel& c) { return "POST /" + c.path + " HTTP/1.1\r\n\r\n"; }, false, false},
      {"another path", [](const Channel&) { return "GET /" + std::string(64, 'a') + " HTTP/1.1\r\n\r\n"; }, false,
       false},
      {"Origin", [](const Channel& c) { return "GET /" + c.path + " HTTP/1.1\r\nOrigin: http://x\r\n\r\n"; }, false,
       false},
      {"ORIGIN without a space", [](const Channel& c) { return "GET /" + c.path + " HTTP/1.1\r\nORIGIN:x\r\n\r\n"; },
       false, false},
      {"Origin after 4096 bytes",
       [](const Channel& c) {
         return "GET /" + c.path + " HTTP/1.1\r\nX: " + std::string(4200, 'a') + "\r\nOrigin: x\r\n\r\n";
       },
       false, true},
      {"Origin inside the first 4096 bytes of a longer head",
       [](const Channel& c) {
         return "GET /" + c.path + " HTTP/1.1\r\nOrigin: x\r\nX: " + std::string(4200, 'a') + "\r\n\r\n";
       },
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Channel channel;
    Exchange got = talk(channel.port, c.request(channel), c.half_close);
    EXPECT_EQ(got.bytes, c.served ? ok_answer(kLoopbackKey) : std::string(kLoopbackForbidden));
  }
  EXPECT_EQ(kLoopbackForbidden.size(), 64u);
  EXPECT_EQ(kLoopbackUnavailable.size(), 74u);
}

TEST(LoopbackChannel, ASilentConnectionIsForbiddenSoonAndHoldsUpNobody) {
  Channel channel;
  const auto started = Clock::now();
  test::RawClient silent(channel.port);
  ASSERT_TRUE(silent.connected());
  // Served while the silent connection still waits for its request.
  EXPECT_EQ(talk(channel.port, channel.get()).bytes, ok_answer(kLoopbackKey));
  EXPECT_EQ(silent.read_to_end(), kLoopbackForbidden);
  EXPECT_GE(Clock::now() - started, kLoopbackRequestDeadline);
  silent.close();
  EXPECT_EQ(talk(channel.port, channel.get()).bytes, ok_answer(kLoopbackKey));
}

TEST(LoopbackChannel, AnotherUsersProcessIsRefusedWithoutSpendingAnAnswer) {
  {
    // As the peer check answers: refused like a wrong path, then the owner's fetch is served.
    Channel channel;
    channel.peer_check = Channel::PeerCheck::kDeny;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(talk(channel.port, channel.get()).bytes, kLoopbackForbidden);
    channel.peer_check = Channel::PeerCheck::kSystem;
    EXPECT_EQ(talk(channel.port, channel.get()).bytes, ok_answer(kLoopbackKey));
  }
  // A real process of another user (the owner of its socket in the kernel's table).
  Channel channel;
  const std::uint16_t port = channel.port;
  const std::string request = channel.get();
  const auto other = qel::testing::run_as_nobody([&] {
    int answers_forbidden = 0;
    for (int i = 0; i < 4; ++i) answers_forbidden += talk(port, request).bytes == kLoopbackForbidden;
    return answers_forbidden == 4 ? 0 : 1;
  });
  if (!other) GTEST_SKIP() << qel::testing::kOtherUserSkipped;
  EXPECT_EQ(*other, 0) << "another user got something else than 403";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(talk(port, request).bytes, ok_answer(kLoopbackKey));
  EXPECT_TRUE(channel.ended());
}

TEST(LoopbackChannel, OnlyAnswersThePeerTookCountTowardsTheThree) {
  if (qel::testing::under_wine())
    GTEST_SKIP() << "Wine has no SIO_TCP_INFO: an answer written into a closed peer's connection looks taken";
  Channel channel;
  channel.peer_check = Channel::PeerCheck::kAllow;  // a closed peer has no owner left to look up
  // Peers that send their request line and close at once: the key goes into dead connections.
  for (int i = 0; i < 3; ++i) {
    test::RawClient client(channel.port);
    ASSERT_TRUE(client.connected());
    const std::string line = "GET /" + channel.path + " HTTP/1.1\r\n";
    ASSERT_EQ(client.send(line), static_cast<long>(line.size()));
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(talk(channel.port, channel.get()).bytes, ok_answer(kLoopbackKey)) << i;
  EXPECT_TRUE(channel.ended());
}

TEST(LoopbackChannel, ThreeKeyAnswersThenThePortIsClosed) {
  Channel channel;
  EXPECT_EQ(talk(channel.port, channel.get()).bytes, ok_answer(kLoopbackKey));
  // The current key is handed over, a rotated one included.
  channel.current->key = "Rotated_key_987654321";
  EXPECT_EQ(talk(channel.port, channel.get()).bytes, ok_answer("Rotated_key_987654321"));
  EXPECT_EQ(talk(channel.port, channel.get()).bytes, ok_answer("Rotated_key_987654321"));
  // The channel closes its port once the third answer is out; from then on the system refuses.
  EXPECT_TRUE(channel.ended());
  EXPECT_TRUE(talk(channel.port, channel.get()).refused);
}

TEST(LoopbackChannel, AJoinThatIsNotReadyGetsServiceUnavailableAndTheChannelGoesOn) {
  Channel channel;
  channel.ready = false;
  EXPECT_EQ(talk(channel.port, channel.get()).bytes, kLoopbackUnavailable);
  EXPECT_EQ(talk(channel.port, channel.get()).bytes, kLoopbackUnavailable);
  channel.ready = true;
  EXPECT_EQ(talk(channel.port, channel.get()).bytes, ok_answer(kLoopbackKey));
}

TEST(LoopbackChannel, ChangedAccountScopeOrLoginEndsTheChannelWithoutAByte) {
  struct Case {
    const char* what;
    std::function<void(Channel&)> change;
  };
  const std::vector<Case> cases = {
      {"site account switched", [](Channel& c) { c.account_changed = true; }},
      {"another installation", [](Channel& c) { c.scope = "10001:other"; }},
      {"no login any more", [](Channel& c) { c.current.reset(); }},
      {"another BeamMP user", [](Channel& c) { c.current->username = "Other"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Channel channel;
    c.change(channel);
    Exchange got = talk(channel.port, channel.get());
    EXPECT_FALSE(got.refused);
    EXPECT_EQ(got.bytes, "");
    EXPECT_TRUE(channel.ended());
  }
  // The user name is compared without regard to ASCII case.
  Channel channel;
  channel.current->username = "DRIVER";
  EXPECT_EQ(talk(channel.port, channel.get()).bytes, ok_answer(kLoopbackKey));
}

TEST(LoopbackChannel, EndsWhenTheSenderIsDroppedOrItsLifeIsOver) {
  {
    Channel channel;
    channel.sender.reset();
    EXPECT_TRUE(channel.ended());
  }
  Channel channel;
  EXPECT_EQ(talk(channel.port, channel.get()).bytes, ok_answer(kLoopbackKey));
  channel.clock_s += 600;
  EXPECT_TRUE(channel.ended());
}

TEST(LoopbackChannel, TheInGameHelperFetchesTheKeyAndTheGameLogsInWithIt) {
#ifdef _WIN32
  GTEST_SKIP() << "Linux only: the in-game helper runs under the build machine's luajit through its shell";
#endif
  Channel channel;
  EXPECT_EQ(helper_logs_in(channel), "logged in\n");
}

TEST(LoopbackChannel, ASilentLocalConnectionDoesNotMakeTheHelpersFetchFail) {
#ifdef _WIN32
  GTEST_SKIP() << "Linux only: the in-game helper runs under the build machine's luajit through its shell";
#endif
  Channel channel;
  test::RawClient silent(channel.port);
  ASSERT_TRUE(silent.connected());
  EXPECT_EQ(helper_logs_in(channel), "logged in\n");
}

#ifndef _WIN32
// The test's own network (as root): a socket table of its own, which other tests running at the
// same time neither fill nor see. Threads and processes started meanwhile share it.
class OwnNetwork {
 public:
  OwnNetwork() {
    if (::geteuid() != 0) return;
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home_ < 0 || ::unshare(CLONE_NEWNET) != 0) return;
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq lo{};
    std::strcpy(lo.ifr_name, "lo");
    up_ = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &lo) == 0 && (lo.ifr_flags |= IFF_UP, ::ioctl(s, SIOCSIFFLAGS, &lo) == 0);
    if (s >= 0) ::close(s);
  }
  ~OwnNetwork() {
    if (home_ >= 0) {
      (void)::setns(home_, CLONE_NEWNET);
      ::close(home_);
    }
  }
  bool up() const { return up_; }

 private:
  int home_ = -1;
  bool up_ = false;
};

// Connected pairs of loopback sockets that do nothing but fill the system's socket table.
class SocketTable {
 public:
  explicit SocketTable(int pairs) {
    std::uint16_t port = 0;
    std::error_code ec;
    platform::FileHandle listener = platform::listen_loopback(pairs, port, ec);
    if (ec) return;
    std::vector<bool> ready;
    const platform::FileHandle* const waiting[] = {&listener};
    for (int i = 0; i < pairs; ++i) {
      auto client = std::make_unique<test::RawClient>(port);
      if (!client->connected() || !platform::wait_readable(waiting, std::chrono::seconds(10), ready) || !ready[0])
        return;
      bool loopback = false;
      platform::FileHandle accepted = platform::accept_connection(listener, loopback, ec);
      if (ec) return;
      clients_.push_back(std::move(client));
      accepted_.push_back(std::move(accepted));
    }
  }
  std::size_t sockets() const { return clients_.size() + accepted_.size(); }

 private:
  std::vector<std::unique_ptr<test::RawClient>> clients_;
  std::vector<platform::FileHandle> accepted_;
};

// Processes of another user ("nobody") that connect to the port again and again, each time
// sending a wrong request and closing at once without waiting for the answer, until stopped.
class Flood {
 public:
  Flood(std::uint16_t port, int processes) {
    if (!shared_) return;
    for (int i = 0; i < processes; ++i) {
      auto pid = qel::testing::start_as_nobody([this, port] {
        while (!shared_->stop.load()) {
          const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          // A connection the full backlog does not take is given up soon, so a stop is seen.
          timeval limit{0, 200000};
          ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
          sockaddr_in addr{};
          addr.sin_family = AF_INET;
          addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          addr.sin_port = htons(port);
          if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            (void)::send(fd, "GET / HTTP/1.1\r\n\r\n", 18, MSG_NOSIGNAL);
            shared_->connections.fetch_add(1);
          }
          ::close(fd);
        }
        return 0;
      });
      if (pid) pids_.push_back(*pid);
    }
  }
  ~Flood() {
    if (!shared_) return;
    shared_->stop.store(true);
    for (pid_t pid : pids_) (void)qel::testing::wait_for_nobody(pid);
  }
  bool started() const { return shared_ && !pids_.empty(); }
  long connections() const { return shared_ ? shared_->connections.load() : 0; }
  // Waits until the flood has made this many more connections.
  bool grows_by(long more) const {
    const long target = connections() + more;
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (connections() < target) {
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  struct Counts {
    std::atomic<bool> stop{false};
    std::atomic<long> connections{0};
  };
  qel::testing::SharedWithChildren<Counts> shared_;
  std::vector<pid_t> pids_;
};

TEST(LoopbackChannel, AnotherUsersFloodOverALargeSocketTableDoesNotKeepTheHelperFromItsKey) {
  if (::geteuid() != 0) GTEST_SKIP() << qel::testing::kOtherUserSkipped;
  OwnNetwork network;
  ASSERT_TRUE(network.up());
  SocketTable table(5000);
  ASSERT_EQ(table.sockets(), 10000u);
  Channel channel;
  Flood flood(channel.port, 2);
  ASSERT_TRUE(flood.started());
  ASSERT_TRUE(flood.grows_by(500)) << "the flood did not get going";
  EXPECT_EQ(helper_logs_in(channel), "logged in\n");
  // The key was fetched while the flood went on.
  EXPECT_TRUE(flood.grows_by(500));
}

TEST(LoopbackChannel, TwoHundredSilentConnectionsOfOneProcessDoNotStarveTheHelper) {
  Channel channel;
  std::vector<std::unique_ptr<test::RawClient>> silent;
  for (int i = 0; i < 200; ++i) {
    silent.push_back(std::make_unique<test::RawClient>(channel.port));
    ASSERT_TRUE(silent.back()->connected()) << i;
  }
  EXPECT_EQ(helper_logs_in(channel), "logged in\n");
}
#endif

}  // namespace
}  // namespace qel
