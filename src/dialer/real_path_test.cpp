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
#include "socks5/danted_peer.h"
#include "stats/counters.h"

namespace trelm::dialer {
namespace {

using namespace std::chrono_literals;
using socks5::testing::BindOn;
using socks5::testing::Danted;
using socks5::testing::DantedPath;
using socks5::testing::Fd;
using socks5::testing::PortOf;
using socks5::testing::RoundTrip;
using socks5::testing::TCPEcho;

// Both flows end at the same echo server, so only the route taken tells them apart. The kill
// switch is on, yet neither flow may be blocked, because the tunnel reports itself healthy and the
// direct flow matches the private rule.
TEST(DialerRealPathTest, ProxyThroughSocks5AndDirectThroughBoundDialer) {
  if (!DantedPath()) GTEST_SKIP() << "danted is not installed (scripts/setup.sh installs it)";
  Danted danted;
  ASSERT_TRUE(danted.Start());
  TCPEcho echo;
  auto socks = socks5::NewDialer(danted.addr());
  ASSERT_TRUE(socks) << socks.error().message();

  // StatsCounter keeps only a reference to these counters. Declaring them before the dialer means
  // they are destroyed after it.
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

  // One 10 s limit covers both dials, so a stuck proxy fails the test rather than hanging it.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  // The name goes to the proxy, which resolves it and connects to the echo server.
  auto proxied =
      dialer.Dial(ctx, {.Domain = "localhost", .IP = {}, .Port = echo.port()});
  ASSERT_TRUE(proxied) << proxied.error().message();
  // A proxied connection has the proxy as its socket peer, not the echo server; the direct one
  // below reports the echo server itself. The echoed text alone could not prove which path was
  // used.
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
  // A single sum covers three counters: neither successful dial may also leave a failure or a
  // block behind.
  EXPECT_EQ(snap.ProxyFailed + snap.DirectFailed + snap.Blocked, 0);
}

// The errno must survive up to the caller, and the same failure must appear in the totals and
// under the rule that routed the flow.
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
    // The inner block ends the probe's lifetime before the dial, which then goes to the port
    // number the probe had held.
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
  // "refused" is the class dialfail gives ECONNREFUSED; at() throws if that kind was not recorded,
  // which also fails the test.
  EXPECT_EQ(snap.Rules[0].FailureKinds.at("refused"), 1);
}

}  // namespace
}  // namespace trelm::dialer
