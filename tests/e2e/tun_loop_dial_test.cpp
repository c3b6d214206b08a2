// The engine's dial on its own loop, end to end: a utun device in a namespace of the test's
// own carries 10.78.0.0/24 into the engine, whose every TCP flow is a SOCKS5 CONNECT the loop
// finishes (as the launcher and the Core wire it). The SOCKS5 servers are Dante and small
// scripted servers of ours for what Dante does not do.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "base/host_port.h"
#include "e2e/routed_utun.h"
#include "platform/utun.h"
#include "socks5/danted_peer.h"
#include "socks5/dialer.h"
#include "socks5/loop_connect.h"
#include "socks5/protocol.h"
#include "socks5/test_peers.h"
#include "supervisor/dataplane/engine_dial.h"
#include "support/netns.h"
#include "tun/device_endpoint.h"
#include "tun/engine.h"

namespace trelm {
namespace {

using namespace std::chrono_literals;
using testsupport::NetNamespace;
using Clock = std::chrono::steady_clock;

const std::string kGreeting = socks5::testing::Raw({5, 1, 0});
const std::string kMethodAnswer = socks5::testing::Raw({5, 0});
const std::string kSuccess = socks5::testing::Raw({5, 0, 0, 1, 127, 0, 0, 1, 0, 80});

class Opened final : public tun::ConnCounter {
 public:
  void ConnOpen() override { opened.fetch_add(1); }
  void ConnClose() override {}
  void AddUp(std::int64_t) override {}
  void AddDown(std::int64_t) override {}
  std::atomic<int> opened{0};
};

// What the application saw of one connection through the engine.
struct AppSide {
  std::string received;
  int error = 0;  // errno of the read that ended it, 0 for an orderly end
};

class TunLoopDialTest : public testing::Test {
 protected:
  static constexpr int kMtu = 1500;

  void SetUp() override {
    testsupport::SkipUnlessRoot();
    if (IsSkipped()) return;
    auto ns = NetNamespace::Create();
    ASSERT_TRUE(ns) << ns.error().message();
    ns_ = std::move(*ns);
    auto utun = e2e::OpenRoutedUtun(*ns_, {.mtu = kMtu, .offload = true}, {.routed = {"10.78.0.0/24"}});
    ASSERT_TRUE(utun) << utun.error().message();
    utun_ = std::move(*utun);
  }

  void TearDown() override {
    if (engine_) engine_->Close();
    if (endpoint_) endpoint_->Close();
  }

  struct Server {
    std::string addr;
    std::chrono::nanoseconds dial_timeout = 10s;
  };

  // Every TCP flow through a SOCKS5 server, dialled on the engine's loop: servers_[use_],
  // CONNECTing to targets_[port] when set, else to the flow's destination.
  void StartEngine(std::vector<Server> servers) {
    for (const auto& server : servers) {
      auto made =
          socks5::NewDialer(server.addr, hostnet::DialOptions{.timeout = server.dial_timeout});
      ASSERT_TRUE(made);
      ASSERT_TRUE((*made)->DialsWithoutBlocking("tcp"));
      dialers_.push_back(std::shared_ptr<socks5::Dialer>(std::move(*made)));
    }
    auto endpoint = tun::NewDeviceEndpoint(loop_, tun::UtunDevice(std::move(utun_)), kMtu);
    ASSERT_TRUE(endpoint) << endpoint.error().message();
    endpoint_ = std::move(*endpoint);
    auto target = [this](const route::Meta& meta) {
      if (auto found = targets_.find(meta.Port); found != targets_.end()) return found->second;
      return base::JoinHostPort(meta.IP.String(), std::to_string(meta.Port));
    };
    tun::DialFunc on_pool = [this, target](const base::Context& ctx, const route::Meta& meta,
                                           std::span<const std::byte>)
        -> base::Result<tun::Upstream> {
      auto conn = dialers_[use_.load()]->DialContext(ctx, "tcp", target(meta));
      if (!conn) return base::Fail(conn.error());
      return supervisor::AdoptConn(std::move(*conn), meta);
    };
    tun::LoopDialFunc on_loop = [this, target](const route::Meta& meta,
                                               std::span<const std::byte>)
        -> std::optional<base::Result<tun::Upstream>> {
      auto conn = dialers_[use_.load()]->StartDial("tcp", target(meta));
      if (!conn) return base::Result<tun::Upstream>(base::Fail(conn.error()));
      return supervisor::AdoptConn(std::move(*conn), meta);
    };
    auto engine = tun::Engine::New(*endpoint_, on_pool, kMtu,
                                   {tun::WithLoopDial(on_loop), tun::WithStats(&counter_)});
    ASSERT_TRUE(engine) << engine.error().message();
    engine_ = std::move(*engine);
  }

  // Connects from inside the namespace, sends `message` and reads until the end (every
  // wait bounded); with `reset_after`, resets the connection once it returns true instead.
  AppSide Exchange(const std::string& message, std::function<bool()> reset_after = nullptr,
                   std::uint16_t port = 80) {
    AppSide side;
    EXPECT_TRUE(ns_->RunInside([&] {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      timeval limit{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      ::inet_pton(AF_INET, "10.78.0.5", &addr.sin_addr);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      ASSERT_EQ(::send(fd, message.data(), message.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(message.size()));
      if (reset_after) {
        for (int i = 0; i < 500 && !reset_after(); ++i) std::this_thread::sleep_for(10ms);
        linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(fd);
        return;
      }
      char chunk[4096];
      for (;;) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n > 0) {
          side.received.append(chunk, n);
          if (side.received.size() >= message.size()) break;
          continue;
        }
        side.error = n < 0 ? errno : 0;
        break;
      }
      ::close(fd);
    }));
    return side;
  }

  std::vector<std::shared_ptr<socks5::Dialer>> dialers_;
  std::atomic<std::size_t> use_{0};
  // What a flow to a port CONNECTs to instead of its destination; set before the engine.
  std::map<std::uint16_t, std::string> targets_;
  std::unique_ptr<platform::Utun> utun_;
  tun::EventLoop loop_;
  std::unique_ptr<NetNamespace> ns_;
  std::unique_ptr<tun::DeviceEndpoint> endpoint_;
  Opened counter_;
  std::unique_ptr<tun::Engine> engine_;
};

// After the reply the server echoes until the client closes.
void EchoAfterReply(int conn) {
  socks5::testing::SendAll(conn, kSuccess);
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(conn, buffer, sizeof buffer, 0)) > 0) {
    socks5::testing::SendAll(conn, std::string_view(buffer, n));
  }
}

void Reset(int conn) {
  linger hard{1, 0};
  ::setsockopt(conn, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::shutdown(conn, SHUT_RDWR);
}

TEST_F(TunLoopDialTest, FlowsThroughDante) {
  if (!socks5::testing::DantedPath()) GTEST_SKIP() << "danted is not installed";
  // Dante connects to echo servers on this machine's loopback, one per round (each serves
  // one connection at a time).
  socks5::testing::TCPEcho echoes[3];
  for (std::uint16_t round = 0; round < 3; ++round) {
    targets_[80 + round] = "127.0.0.1:" + std::to_string(echoes[round].port());
  }
  socks5::testing::Danted danted;
  ASSERT_TRUE(danted.Start());
  StartEngine({{danted.addr()}});
  if (HasFatalFailure()) return;
  for (std::uint16_t round = 0; round < 3; ++round) {
    const auto began = Clock::now();
    const AppSide side = Exchange("hello through dante", nullptr, 80 + round);
    EXPECT_EQ(side.received, "hello through dante");
    EXPECT_LT(Clock::now() - began, socks5::detail::kPipelinedReplyWait);  // no fallback
  }
  EXPECT_EQ(counter_.opened.load(), 3);
}

// A server that answers the greeting and drops the request sent with it: the engine dials
// again the waiting way and the flow works.
TEST_F(TunLoopDialTest, ServerThatRefusesPipeliningStillCarriesTheFlow) {
  std::atomic<int> pipelined{0};
  socks5::testing::ScriptedSocks server([&](int conn, int) {
    socks5::testing::RecvN(conn, kGreeting.size());
    char extra[512];
    timeval brief{0, 200'000};
    ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &brief, sizeof brief);
    const ssize_t more = ::recv(conn, extra, sizeof extra, 0);
    socks5::testing::BoundWaits(conn);
    socks5::testing::SendAll(conn, kMethodAnswer);
    if (more > 0) {
      pipelined.fetch_add(1);
      socks5::testing::WaitPeerClose(conn);
      return;
    }
    char request[10];
    if (socks5::testing::RecvN(conn, sizeof request).size() != sizeof request) return;
    EchoAfterReply(conn);
  });
  StartEngine({{server.addr()}});
  if (HasFatalFailure()) return;
  const auto began = Clock::now();
  const AppSide side = Exchange("ping through the fallback");
  EXPECT_EQ(side.received, "ping through the fallback");
  // One wait for the dropped request's reply, then the waiting way at once.
  EXPECT_LT(Clock::now() - began, socks5::detail::kPipelinedReplyWait + 2s);
  EXPECT_EQ(pipelined.load(), 1);
  EXPECT_EQ(server.accepted(), 2);
  EXPECT_EQ(counter_.opened.load(), 1);
}

// Refused, never answered, reset: the application's connection is reset within the dial's
// bound, and no flow is counted open.
TEST_F(TunLoopDialTest, FailedDialsResetTheApplication) {
  struct Case {
    const char* what;
    std::function<void(int conn, int index)> script;  // none: nothing listens
    std::chrono::milliseconds dial_timeout;
  } cases[] = {
      {"refused", nullptr, 10'000ms},
      {"never answers", [](int conn, int) { socks5::testing::WaitPeerClose(conn); }, 400ms},
      {"reset after the connect", [](int conn, int) { Reset(conn); }, 10'000ms},
      {"reset after the request",
       [](int conn, int) {
         socks5::testing::RecvN(conn, kGreeting.size());
         socks5::testing::SendAll(conn, kMethodAnswer);
         socks5::testing::RecvN(conn, 10);
         Reset(conn);
       },
       10'000ms},
  };
  socks5::testing::Fd unused = socks5::testing::BindOn(SOCK_STREAM, "127.0.0.1");
  const std::string refused = "127.0.0.1:" + std::to_string(socks5::testing::PortOf(unused.get()));
  unused.Close();
  std::atomic<int> which{0};
  socks5::testing::ScriptedSocks server([&](int conn, int index) {
    const auto& script = cases[which.load()].script;
    if (script) script(conn, index);
  });
  std::vector<Server> servers;
  for (const auto& c : cases) servers.push_back({c.script ? server.addr() : refused, c.dial_timeout});
  StartEngine(servers);
  if (HasFatalFailure()) return;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.what);
    which = static_cast<int>(i);
    use_ = i;
    const auto began = Clock::now();
    const AppSide side = Exchange("hello");
    EXPECT_TRUE(side.received.empty());
    EXPECT_EQ(side.error, ECONNRESET);
    EXPECT_LT(Clock::now() - began, c.dial_timeout + 3s);
    EXPECT_EQ(counter_.opened.load(), 0);
  }
}

// The application resets its connection while the dial waits for the server: the dial's
// socket is closed at once (the server sees the end) and nothing of the flow runs later.
TEST_F(TunLoopDialTest, ApplicationResetCancelsThePendingDial) {
  std::atomic<bool> greeted{false};
  std::atomic<bool> saw_end{false};
  socks5::testing::ScriptedSocks server([&](int conn, int) {
    if (socks5::testing::RecvN(conn, kGreeting.size()) == kGreeting) greeted = true;
    // Bounded by the peer's five-second wait: an end within it is the engine's close.
    char byte;
    ssize_t n;
    while ((n = ::recv(conn, &byte, 1, 0)) > 0) {
    }
    saw_end = n == 0;
  });
  StartEngine({{server.addr()}});
  if (HasFatalFailure()) return;
  Exchange("hello", [&] { return greeted.load(); });
  ASSERT_TRUE(greeted);
  for (int i = 0; i < 300 && !saw_end; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(saw_end) << "the pending dial's socket was not closed";
  EXPECT_EQ(counter_.opened.load(), 0);
}

}  // namespace
}  // namespace trelm
