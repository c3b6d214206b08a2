// The dialer over real parts: the proxy branch through a real SOCKS5 server (Dante) and the
// direct branch through the interface-bound dialer, both to a loopback echo server.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/file.h"
#include "base/process.h"
#include "base/system_error.h"
#include "dialer/dialer.h"
#include "dialer/stats_counter.h"
#include "hostnet/bound_dialer.h"
#include "socks5/dialer.h"
#include "socks5/test_peers.h"
#include "stats/counters.h"

namespace trelm::dialer {
namespace {

using namespace std::chrono_literals;
using socks5::testing::BindOn;
using socks5::testing::Fd;
using socks5::testing::PortOf;

// Echoes each accepted connection until the peer closes, one at a time.
class TCPEcho {
 public:
  TCPEcho() : listener_(BindOn(SOCK_STREAM, "127.0.0.1")), port_(PortOf(listener_.get())) {
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd p{listener_.get(), POLLIN, 0};
        if (::poll(&p, 1, 100) != 1) continue;
        Fd conn = socks5::testing::Accept(listener_.get());
        char buffer[4096];
        ssize_t n;
        while ((n = ::recv(conn.get(), buffer, sizeof buffer, 0)) > 0) {
          socks5::testing::SendAll(conn.get(), std::string_view(buffer, n));
        }
      }
    });
  }
  std::uint16_t port() const { return port_; }

 private:
  Fd listener_;
  std::uint16_t port_;
  std::jthread thread_;
};

std::optional<std::string> DantedPath() {
  for (const char* candidate : {"danted", "/usr/sbin/danted"}) {
    if (auto path = base::LookPath(candidate)) return *path;
  }
  return std::nullopt;
}

// A Dante server on a free loopback port for the test's life.
class Danted {
 public:
  base::Status Start() {
    const auto danted = DantedPath();
    if (!danted) return base::Fail(base::Error("danted is not installed"));
    const std::uint16_t port = PortOf(BindOn(SOCK_STREAM, "127.0.0.1").get());
    const std::string config = dir_.Join("danted.conf");
    const std::string text = fmt::format(
        "logoutput: stderr\n"
        "internal: 127.0.0.1 port = {}\n"
        "external: lo\n"
        "socksmethod: none\n"
        "clientmethod: none\n"
        "user.unprivileged: nobody\n"
        "client pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 }}\n"
        "socks pass {{ from: 0.0.0.0/0 to: 0.0.0.0/0 }}\n",
        port);
    if (auto written = base::WriteFileAtomic(config, text); !written) return written;
    base::ProcessSpec spec{.path = *danted,
                           .args = {"-f", config, "-N", "1", "-p", dir_.Join("danted.pid")}};
    spec.new_process_group = true;
    spec.stdout_to = base::Output::Discard();
    spec.stderr_to = base::Output::Lines([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      log_ += std::string(line) + "\n";
      if (line.find(" running") != std::string_view::npos) running_ = true;
      ready_.notify_all();
    });
    auto started = base::Process::Start(base::Context::Background(), std::move(spec));
    if (!started) return base::Fail(started.error());
    process_ = std::move(*started);
    std::unique_lock lock(mutex_);
    if (!ready_.wait_for(lock, 10s, [this] { return running_; })) {
      return base::Fail(base::Error("danted did not start: " + log_));
    }
    addr_ = "127.0.0.1:" + std::to_string(port);
    return base::Ok();
  }

  ~Danted() {
    if (!process_) return;
    // SIGTERM lets the server's own children go with it; the kill is the fallback.
    const pid_t group = process_->pid();
    (void)process_->SignalGroup(SIGTERM);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
    if (!process_->Wait(ctx)) (void)process_->Kill();
    process_->Wait();
    while (::kill(-group, 0) == 0 && ctx.Wait(10ms)) {
    }
    if (::kill(-group, 0) == 0) ::kill(-group, SIGKILL);
    cancel();
  }

  const std::string& addr() const { return addr_; }

 private:
  base::TempDir dir_;
  std::unique_ptr<base::Process> process_;
  std::string addr_;
  std::mutex mutex_;
  std::condition_variable ready_;
  bool running_ = false;
  std::string log_;
};

std::string RoundTrip(Conn& conn, std::string_view message) {
  auto written = conn.Write(std::as_bytes(std::span(message.data(), message.size())));
  if (!written) return "write: " + written.error().message();
  (void)conn.SetReadDeadline(base::RealClock().Now() + 5s);
  std::string out;
  while (out.size() < message.size()) {
    std::string buffer(message.size(), '\0');
    auto n = conn.Read(std::as_writable_bytes(std::span(buffer.data(), buffer.size())));
    if (!n) return "read: " + n.error().message();
    if (*n == 0) break;
    out.append(buffer, 0, *n);
  }
  return out;
}

TEST(DialerRealPathTest, ProxyThroughSocks5AndDirectThroughBoundDialer) {
  if (!DantedPath()) GTEST_SKIP() << "danted is not installed (scripts/setup.sh installs it)";
  Danted danted;
  ASSERT_TRUE(danted.Start());
  TCPEcho echo;
  auto socks = socks5::NewDialer(danted.addr());
  ASSERT_TRUE(socks) << socks.error().message();

  stats::Counters counters;
  Dialer dialer;
  dialer.Direct = std::make_shared<hostnet::BoundInterfaceDialer>(0);
  dialer.Stats = std::make_shared<StatsCounter>(counters);
  dialer.Killswitch = true;
  auto router = std::make_shared<route::Router>();
  router->PrivateDirect = std::make_shared<route::CIDRSet>(route::NewCIDRSet({"127.0.0.0/8"}));
  router->UserProxy = std::make_shared<route::DomainSet>(route::NewDomainSet({"localhost"}));
  dialer.SetRouter(router);
  dialer.SetTransport(std::make_shared<Transport>(
      Transport{std::shared_ptr<const ContextDialer>(std::move(*socks)), [] { return true; }}));

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  // The name goes to the proxy, which resolves it and connects to the echo server.
  auto proxied =
      dialer.Dial(ctx, {.Domain = "localhost", .IP = {}, .Port = echo.port()});
  ASSERT_TRUE(proxied) << proxied.error().message();
  EXPECT_EQ((*proxied)->RemoteAddr(), danted.addr());
  EXPECT_EQ(RoundTrip(**proxied, "through the tunnel"), "through the tunnel");
  // The echo server serves one connection at a time.
  (void)(*proxied)->Close();

  auto direct = dialer.Dial(ctx, {.IP = *base::ParseAddr("127.0.0.1"), .Port = echo.port()});
  ASSERT_TRUE(direct) << direct.error().message();
  EXPECT_EQ((*direct)->RemoteAddr(), "127.0.0.1:" + std::to_string(echo.port()));
  EXPECT_EQ(RoundTrip(**direct, "around the tunnel"), "around the tunnel");
  (void)(*direct)->Close();
  cancel();
  const stats::Snapshot snap = counters.Snapshot();
  EXPECT_EQ(snap.Proxy, 1);
  EXPECT_EQ(snap.Direct, 1);
  EXPECT_EQ(snap.ProxyFailed + snap.DirectFailed + snap.Blocked, 0);
}

TEST(DialerRealPathTest, RefusedDirectDialIsCountedAsRefused) {
  stats::Counters counters;
  Dialer dialer;
  dialer.Direct = std::make_shared<hostnet::BoundInterfaceDialer>(0);
  dialer.Stats = std::make_shared<StatsCounter>(counters);
  auto router = std::make_shared<route::Router>();
  router->PrivateDirect = std::make_shared<route::CIDRSet>(route::NewCIDRSet({"127.0.0.0/8"}));
  dialer.SetRouter(router);
  std::uint16_t closed_port;
  {
    Fd probe = BindOn(SOCK_STREAM, "127.0.0.1");
    closed_port = PortOf(probe.get());
  }
  auto conn = dialer.Dial(base::Context::Background(),
                          {.IP = *base::ParseAddr("127.0.0.1"), .Port = closed_port});
  ASSERT_FALSE(conn);
  EXPECT_TRUE(base::IsErrno(conn.error(), ECONNREFUSED)) << conn.error().message();
  const stats::Snapshot snap = counters.Snapshot();
  EXPECT_EQ(snap.DirectFailed, 1);
  ASSERT_EQ(snap.Rules.size(), 1u);
  EXPECT_EQ(snap.Rules[0].Source, "private");
  EXPECT_EQ(snap.Rules[0].Failures, 1);
  EXPECT_EQ(snap.Rules[0].FailureKinds.at("refused"), 1);
}

}  // namespace
}  // namespace trelm::dialer
