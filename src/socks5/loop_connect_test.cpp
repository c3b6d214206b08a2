// The CONNECT an event loop finishes, against real loopback servers: Dante for the normal
// case, small scripted servers of ours for the ones Dante does not show (a server that
// never answers, resets, or drops a request sent with the greeting).
#include "socks5/loop_connect.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "base/system_error.h"
#include "socks5/danted_peer.h"
#include "socks5/dialer.h"
#include "socks5/protocol.h"
#include "socks5/test_peers.h"

namespace trelm::socks5 {
namespace {

using namespace std::chrono_literals;
using testing::Fd;
using Clock = std::chrono::steady_clock;

// Finishes the setup the way the engine's loop does: each step's socket waited on, at most
// until the step's wake time. The connected socket, or the dial's error.
base::Result<int> FinishSetup(Conn& conn) {
  for (int steps = 0; steps < 64; ++steps) {
    hostnet::PendingSetup* setup = conn.Setup();
    if (setup == nullptr) return base::Fail(base::Error("no setup"));
    auto step = setup->Advance();
    if (!step) return base::Fail(step.error());
    if (step->need == hostnet::PendingSetup::Need::kDone) return step->fd;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(step->wake -
                                                                            Clock::now());
    pollfd watched{step->fd,
                   static_cast<short>(step->need == hostnet::PendingSetup::Need::kReadable
                                          ? POLLIN
                                          : POLLOUT),
                   0};
    ::poll(&watched, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0) + 1));
  }
  return base::Fail(base::Error("setup did not finish in 64 steps"));
}

std::unique_ptr<Dialer> NewLoopDialer(const std::string& addr,
                                      std::chrono::nanoseconds timeout = 10s) {
  auto dialer = NewDialer(addr, hostnet::DialOptions{.timeout = timeout});
  EXPECT_TRUE(dialer);
  EXPECT_TRUE((*dialer)->DialsWithoutBlocking("tcp"));
  return std::move(*dialer);
}

base::Result<std::unique_ptr<Conn>> DialOnLoop(const Dialer& dialer, const std::string& target) {
  auto conn = dialer.StartDial("tcp", target);
  if (!conn) return conn;
  auto done = FinishSetup(**conn);
  if (!done) return base::Fail(done.error());
  EXPECT_EQ((*conn)->Setup(), nullptr);
  return conn;
}

std::string EchoThrough(int fd, std::string_view message) {
  testing::BoundWaits(fd);
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  testing::SendAll(fd, message);
  return testing::RecvN(fd, message.size());
}

const std::string kGreeting = testing::Raw({5, 1, 0});
const std::string kMethodAnswer = testing::Raw({5, 0});
const std::string kSuccess = testing::Raw({5, 0, 0, 1, 127, 0, 0, 1, 0, 80});

std::string RequestFor(std::string_view target) { return *detail::ConnectRequest(target); }

// After the reply the server echoes until the client closes.
void EchoAfterReply(int conn) {
  testing::SendAll(conn, kSuccess);
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(conn, buffer, sizeof buffer, 0)) > 0) {
    testing::SendAll(conn, std::string_view(buffer, n));
  }
}

// Closes with a reset instead of a FIN.
void Reset(int conn) {
  linger hard{1, 0};
  ::setsockopt(conn, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::shutdown(conn, SHUT_RDWR);
}

constexpr std::string_view kTarget = "192.0.2.7:443";

TEST(LoopConnect, PipelinesTheRequestWithTheGreeting) {
  std::atomic<bool> together{false};
  testing::ScriptedSocks server([&](int conn, int) {
    // One read takes whatever the client sent before any answer.
    const std::string first = testing::RecvN(conn, kGreeting.size() + RequestFor(kTarget).size());
    together = first == kGreeting + RequestFor(kTarget);
    testing::SendAll(conn, kMethodAnswer);
    EchoAfterReply(conn);
  });
  auto dialer = NewLoopDialer(server.addr());
  auto conn = DialOnLoop(*dialer, std::string(kTarget));
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_TRUE(together);
  const int fd = (*conn)->ReleaseFd();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(EchoThrough(fd, "after the reply"), "after the reply");
  ::close(fd);
  EXPECT_EQ(server.accepted(), 1);
}

// A server that answers the greeting and drops the request bytes that came with it, or
// closes on them: the dial is made again the waiting way, and the server is remembered.
TEST(LoopConnect, FallsBackForAServerThatRefusesPipelining) {
  struct Case {
    const char* what;
    std::function<void(int conn)> on_pipelined;
  } cases[] = {
      {"drops the request", [](int conn) {
         testing::SendAll(conn, kMethodAnswer);
         testing::WaitPeerClose(conn);
       }},
      {"closes", [](int conn) { ::shutdown(conn, SHUT_RDWR); }},
      {"resets", Reset},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string request = RequestFor(kTarget);
    std::atomic<int> pipelined{0};
    testing::ScriptedSocks server([&](int conn, int) {
      // A client that waits for the answer sends the greeting alone.
      std::string first = testing::RecvN(conn, kGreeting.size());
      char extra[512];
      const ssize_t more = ::recv(conn, extra, sizeof extra, MSG_DONTWAIT);
      testing::BoundWaits(conn);
      if (more > 0) {
        pipelined.fetch_add(1);
        c.on_pipelined(conn);
        return;
      }
      testing::SendAll(conn, kMethodAnswer);
      if (testing::RecvN(conn, request.size()) != request) return;
      EchoAfterReply(conn);
    });
    auto dialer = NewLoopDialer(server.addr());
    const auto began = Clock::now();
    auto conn = DialOnLoop(*dialer, std::string(kTarget));
    ASSERT_TRUE(conn) << conn.error().message();
    EXPECT_LT(Clock::now() - began, detail::kPipelinedReplyWait + 2s);
    const int fd = (*conn)->ReleaseFd();
    EXPECT_EQ(EchoThrough(fd, "through the fallback"), "through the fallback");
    ::close(fd);
    EXPECT_EQ(pipelined.load(), 1);
    EXPECT_EQ(server.accepted(), 2);

    // Remembered: the next dial waits for the greeting's answer at once.
    auto again = DialOnLoop(*dialer, std::string(kTarget));
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(pipelined.load(), 1);
    EXPECT_EQ(server.accepted(), 3);
  }
}

// Refused, never answered, reset: every one ends the dial with its error, within the dial
// timeout, after at most one more attempt the waiting way.
TEST(LoopConnect, FailedUpstreamsEndTheDial) {
  testing::Fd unused = testing::BindOn(SOCK_STREAM, "127.0.0.1");
  const std::string refused_addr = "127.0.0.1:" + std::to_string(testing::PortOf(unused.get()));
  unused.Close();
  {
    SCOPED_TRACE("refused");
    auto dialer = NewLoopDialer(refused_addr);
    auto conn = DialOnLoop(*dialer, std::string(kTarget));
    ASSERT_FALSE(conn);
    EXPECT_TRUE(base::IsErrno(conn.error(), ECONNREFUSED)) << conn.error().message();
    EXPECT_EQ(conn.error().message(),
              fmt::format("dial tcp {}: connect: connection refused", refused_addr));
  }
  {
    SCOPED_TRACE("never answers");
    testing::ScriptedSocks server([](int conn, int) { testing::WaitPeerClose(conn); });
    auto dialer = NewLoopDialer(server.addr(), 300ms);
    const auto began = Clock::now();
    auto conn = DialOnLoop(*dialer, std::string(kTarget));
    ASSERT_FALSE(conn);
    EXPECT_TRUE(base::Is(conn.error(), ErrIOTimeout)) << conn.error().message();
    EXPECT_GE(Clock::now() - began, 300ms);
    EXPECT_LT(Clock::now() - began, 2s);
  }
  {
    SCOPED_TRACE("answers the greeting, never the request");
    testing::ScriptedSocks server([](int conn, int index) {
      testing::RecvN(conn, kGreeting.size());
      testing::SendAll(conn, kMethodAnswer);
      if (index > 0) testing::RecvN(conn, RequestFor(kTarget).size());
      testing::WaitPeerClose(conn);
    });
    auto dialer = NewLoopDialer(server.addr(), detail::kPipelinedReplyWait + 500ms);
    auto conn = DialOnLoop(*dialer, std::string(kTarget));
    ASSERT_FALSE(conn);
    EXPECT_TRUE(base::Is(conn.error(), ErrIOTimeout)) << conn.error().message();
    EXPECT_EQ(server.accepted(), 2);
  }
  struct Case {
    const char* what;
    std::function<void(int conn)> script;
  } resets[] = {
      {"reset after the connect", Reset},
      {"reset after the request",
       [](int conn) {
         testing::RecvN(conn, kGreeting.size());
         testing::SendAll(conn, kMethodAnswer);
         testing::RecvN(conn, RequestFor(kTarget).size());
         Reset(conn);
       }},
  };
  for (const auto& c : resets) {
    SCOPED_TRACE(c.what);
    testing::ScriptedSocks server([&](int conn, int) { c.script(conn); });
    auto dialer = NewLoopDialer(server.addr());
    auto conn = DialOnLoop(*dialer, std::string(kTarget));
    ASSERT_FALSE(conn);
    // A reset that arrives before the pipelined request is written reads as EPIPE: the
    // kernel reports ECONNRESET once, to whichever call looks first.
    EXPECT_TRUE(base::IsErrno(conn.error(), ECONNRESET) || base::IsErrno(conn.error(), EPIPE) ||
                base::Is(conn.error(), ErrEOF) || base::Is(conn.error(), ErrUnexpectedEOF))
        << conn.error().message();
    EXPECT_EQ(server.accepted(), 2);  // the pipelined attempt and the waiting one
  }
}

// A dial dropped before it finished closes its socket and tells no observer.
TEST(LoopConnect, AbandonedDialClosesItsSocket) {
  std::atomic<bool> saw_close{false};
  testing::ScriptedSocks server([&](int conn, int) {
    testing::RecvN(conn, kGreeting.size());
    testing::WaitPeerClose(conn);
    saw_close = true;
  });
  auto dialer = NewLoopDialer(server.addr());
  auto conn = dialer->StartDial("tcp", std::string(kTarget));
  ASSERT_TRUE(conn) << conn.error().message();
  bool failed = false;
  (*conn)->Setup()->WhenFailed([&](const base::Error&) { failed = true; });
  auto step = (*conn)->Setup()->Advance();
  ASSERT_TRUE(step);
  const int fd = step->fd;
  while (server.accepted() == 0) std::this_thread::sleep_for(1ms);
  conn->reset();
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // closed (nothing else opened it meanwhile)
  for (int i = 0; i < 500 && !saw_close; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(saw_close);
  EXPECT_FALSE(failed);
}

class LoopConnectDante : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::DantedPath()) GTEST_SKIP() << "danted is not installed (scripts/setup.sh)";
    blocked_ = std::make_unique<testing::TCPEcho>();
    auto started = danted_.Start(blocked_->port());
    ASSERT_TRUE(started) << started.error().message();
  }
  std::unique_ptr<testing::TCPEcho> blocked_;
  testing::Danted danted_;
};

TEST_F(LoopConnectDante, CarriesAStreamAndReplyCodes) {
  testing::TCPEcho echo;
  auto dialer = NewLoopDialer(danted_.addr());
  for (int round = 0; round < 3; ++round) {
    auto conn = DialOnLoop(*dialer, "127.0.0.1:" + std::to_string(echo.port()));
    ASSERT_TRUE(conn) << conn.error().message();
    const int fd = (*conn)->ReleaseFd();
    EXPECT_EQ(EchoThrough(fd, "hello through dante"), "hello through dante");
    ::close(fd);
  }
  testing::Fd unused = testing::BindOn(SOCK_STREAM, "127.0.0.1");
  const std::uint16_t refused = testing::PortOf(unused.get());
  unused.Close();
  struct Case {
    const char* what;
    std::uint16_t port;
    std::uint8_t code;
  } cases[] = {{"refused destination", refused, 5},
               {"destination blocked by a rule", blocked_->port(), 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto conn = DialOnLoop(*dialer, "127.0.0.1:" + std::to_string(c.port));
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().message(), fmt::format("socks5 reply code {}", c.code));
    const ReplyError* reply = base::As<ReplyError>(conn.error());
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->code, c.code);
  }
}

// microsocks on a free loopback port that takes only the user "trelm" with the password
// "right-password", until destroyed.
class PasswordServer {
 public:
  PasswordServer() {
    const auto microsocks = base::LookPath("microsocks");
    if (!microsocks) return;
    const std::uint16_t port = testing::PortOf(testing::BindOn(SOCK_STREAM, "127.0.0.1").get());
    base::ProcessSpec spec{.path = *microsocks,
                           .args = {"-i", "127.0.0.1", "-p", std::to_string(port), "-u", "trelm", "-P",
                                    "right-password"}};
    spec.stdout_to = base::Output::Discard();
    spec.stderr_to = base::Output::Discard();
    auto started = base::Process::Start(base::Context::Background(), std::move(spec));
    if (!started) return;
    process_ = std::move(*started);
    for (int i = 0; i < 500; ++i) {
      auto probe = hostnet::Dial(base::Context::Background(), "tcp", "127.0.0.1:" + std::to_string(port),
                                 hostnet::DialOptions{.timeout = 1s});
      if (probe) {
        addr_ = "127.0.0.1:" + std::to_string(port);
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  ~PasswordServer() {
    if (!process_) return;
    (void)process_->Kill();
    (void)process_->Wait();
  }
  const std::string& addr() const { return addr_; }

 private:
  std::unique_ptr<base::Process> process_;
  std::string addr_;
};

// A server that asks for a password is passed only with the right one, on the loop and the
// blocking way alike; a client without credentials never offers them, and a wrong pair is
// refused by the server's answer, never carried.
TEST(PasswordAuthentication, OnlyTheRightCredentialsPass) {
  if (!base::LookPath("microsocks")) GTEST_SKIP() << "microsocks is not installed (scripts/setup.sh)";
  PasswordServer server;
  ASSERT_FALSE(server.addr().empty()) << "microsocks did not start";
  testing::TCPEcho echo;
  const std::string target = "127.0.0.1:" + std::to_string(echo.port());
  struct Case {
    const char* what;
    std::optional<Credentials> credentials;
    std::string error;  // empty: the dial succeeds
  } cases[] = {
      {"the right pair", Credentials{"trelm", "right-password"}, ""},
      {"no credentials", std::nullopt, "socks5 no-auth rejected: [5 255]"},
      {"a guessed password", Credentials{"trelm", "guess"}, "socks5 authentication rejected"},
      {"a guessed user", Credentials{"admin", "right-password"}, "socks5 authentication rejected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto dialer = NewDialer(server.addr(), hostnet::DialOptions{.timeout = 5s}, c.credentials);
    ASSERT_TRUE(dialer) << dialer.error().message();
    for (int round = 0; round < 2; ++round) {
      auto on_loop = DialOnLoop(**dialer, target);
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
      auto blocking = (*dialer)->DialContext(ctx, "tcp", target);
      cancel();
      if (!c.error.empty()) {
        ASSERT_FALSE(on_loop);
        EXPECT_EQ(on_loop.error().message(), c.error);
        ASSERT_FALSE(blocking);
        EXPECT_EQ(blocking.error().message(), c.error);
        continue;
      }
      ASSERT_TRUE(on_loop) << on_loop.error().message();
      const int fd = (*on_loop)->ReleaseFd();
      EXPECT_EQ(EchoThrough(fd, "hello with a password"), "hello with a password");
      ::close(fd);
      ASSERT_TRUE(blocking) << blocking.error().message();
      EXPECT_EQ(testing::RoundTrip(**blocking, "and the blocking way"), "and the blocking way");
    }
  }
}

TEST(PasswordAuthentication, RequestBytesAndAnswers) {
  EXPECT_EQ(*detail::AuthRequest({"ab", "xyz"}), testing::Raw({1, 2, 'a', 'b', 3, 'x', 'y', 'z'}));
  EXPECT_EQ(detail::Greeting(true), testing::Raw({5, 1, 2}));
  EXPECT_EQ(detail::Greeting(false), kGreeting);
  for (const Credentials& bad : {Credentials{"", "p"}, Credentials{"u", ""}, Credentials{std::string(256, 'u'), "p"},
                                 Credentials{"u", std::string(256, 'p')}}) {
    EXPECT_FALSE(detail::AuthRequest(bad));
    EXPECT_FALSE(NewDialer("127.0.0.1:1080", std::nullopt, bad));
  }
  EXPECT_TRUE(detail::AuthRequest({std::string(255, 'u'), std::string(255, 'p')}));
  EXPECT_TRUE(detail::CheckAuthAnswer(testing::Raw({1, 0})));
  for (const std::string& answer : {testing::Raw({1, 1}), testing::Raw({5, 0}), testing::Raw({1}), std::string()}) {
    EXPECT_FALSE(detail::CheckAuthAnswer(answer));
  }
  // A server that picks another method than the one offered is refused.
  EXPECT_FALSE(detail::CheckMethodAnswer(testing::Raw({5, 0}), true));
  EXPECT_FALSE(detail::CheckMethodAnswer(testing::Raw({5, 2}), false));
  const Credentials fresh = RandomCredentials();
  EXPECT_EQ(fresh.username.size(), 32u);
  EXPECT_EQ(fresh.password.size(), 64u);
  EXPECT_NE(RandomCredentials(), fresh);
}

}  // namespace
}  // namespace trelm::socks5
