// The kill switch on a real routing table: a "Mac" namespace whose en0 is a veth to a
// "world" namespace holding the proxy server and a public web server (IPv4 and IPv6). While the
// barrier stands nothing but the proxy server is reachable; the LAN and loopback survive; its
// removal leaves the routing tables exactly as they were.
#include "guardian/barrier/barrier.h"
#include "guardian/barrier/handoff.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>


#include <cstdlib>
#include <functional>
#include <string>
#include <vector>
#include <memory>
#include <optional>

#include "base/context.h"
#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "hostnet/route_change.h"
#include "platform/system_command.h"
#include "support/netns.h"
#include "support/protection_proof.h"
#include "trelm_test_paths.h"

namespace trelm {
namespace {

using testsupport::NetNamespace;

constexpr char kMac4[] = "10.203.0.1";
constexpr char kGateway4[] = "10.203.0.2";
constexpr char kMac6[] = "fd00:203::1";
constexpr char kGateway6[] = "fd00:203::2";
constexpr char kProxyServer[] = "203.0.113.30";
constexpr char kPublic4[] = "198.51.100.30";
constexpr char kPublic6[] = "2001:db8:30::30";
constexpr int kPort = 8443;

// One TCP connect and one UDP send from the calling thread's namespace.
struct Probe {
  bool tcp_connected = false;
  bool udp_sent = false;
};

Probe ProbeFrom(const std::string& address, int port) {
  Probe probe;
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_INET;
  if (address.find(':') == std::string::npos) {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &in->sin_addr);
    length = sizeof(sockaddr_in);
  } else {
    family = AF_INET6;
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr);
    length = sizeof(sockaddr_in6);
  }
  const int tcp = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (::connect(tcp, reinterpret_cast<sockaddr*>(&storage), length) == 0 || errno == EINPROGRESS) {
    pollfd p{tcp, POLLOUT, 0};
    int error = 0;
    socklen_t error_length = sizeof(error);
    if (::poll(&p, 1, 2000) == 1 &&
        ::getsockopt(tcp, SOL_SOCKET, SO_ERROR, &error, &error_length) == 0 && error == 0) {
      probe.tcp_connected = true;
    }
  }
  ::close(tcp);
  const int udp = ::socket(family, SOCK_DGRAM, 0);
  probe.udp_sent = ::sendto(udp, "x", 1, 0, reinterpret_cast<sockaddr*>(&storage), length) == 1;
  ::close(udp);
  return probe;
}

class BarrierTest : public testing::Test {
 protected:
  void SetUp() override {
    testsupport::SkipUnlessRoot();
    if (IsSkipped()) return;
    ::setenv(std::string(platform::kStandinEnv).c_str(), TRELM_MACOS_STANDIN_PATH, 1);
    auto mac = NetNamespace::Create();
    auto world = NetNamespace::Create();
    ASSERT_TRUE(mac && world);
    mac_ = std::move(*mac);
    world_ = std::move(*world);
    ASSERT_TRUE(mac_->AddVeth({"en0", std::string(kMac4) + "/24"},
                              {"wan0", std::string(kGateway4) + "/24"}, world_.get()));
    for (auto* ns : {mac_.get(), world_.get()}) {
      ASSERT_TRUE(ns->Exec({"sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=0"}));
    }
    ASSERT_TRUE(
        mac_->Exec({"ip", "-6", "addr", "add", std::string(kMac6) + "/64", "dev", "en0", "nodad"}));
    ASSERT_TRUE(world_->Exec(
        {"ip", "-6", "addr", "add", std::string(kGateway6) + "/64", "dev", "wan0", "nodad"}));
    for (const std::string& held :
         {std::string(kProxyServer) + "/32", std::string(kPublic4) + "/32"}) {
      ASSERT_TRUE(world_->Exec({"ip", "addr", "add", held, "dev", "lo"}));
    }
    ASSERT_TRUE(
        world_->Exec({"ip", "-6", "addr", "add", std::string(kPublic6) + "/128", "dev", "lo"}));
    ASSERT_TRUE(LinkLocalSettled()) << "en0 got no settled IPv6 link-local address";
    ASSERT_TRUE(mac_->Exec({"ip", "route", "add", "default", "via", kGateway4}));
    ASSERT_TRUE(mac_->Exec({"ip", "-6", "route", "add", "default", "via", kGateway6}));
    // One listener on every address of the world.
    ASSERT_TRUE(world_->RunInside([this] {
      listener_ = ::socket(AF_INET6, SOCK_STREAM, 0);
      int off = 0;
      ::setsockopt(listener_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
      sockaddr_in6 any{};
      any.sin6_family = AF_INET6;
      any.sin6_port = htons(kPort);
      ::bind(listener_, reinterpret_cast<sockaddr*>(&any), sizeof(any));
      ::listen(listener_, 64);
    }));
  }

  // The kernel adds en0's link-local address and its local route on its own after the link
  // comes up; the tables are compared only once that has happened.
  bool LinkLocalSettled() {
    for (int attempt = 0; attempt < 100; ++attempt) {
      auto shown = mac_->Exec({"ip", "-6", "addr", "show", "dev", "en0", "scope", "link"});
      if (shown && shown->find("fe80::") != std::string::npos &&
          shown->find("tentative") == std::string::npos) {
        return true;
      }
      ::usleep(50'000);
    }
    return false;
  }

  void TearDown() override {
    if (listener_ >= 0) ::close(listener_);
  }

  Probe From(const std::string& address) {
    Probe probe;
    EXPECT_TRUE(mac_->RunInside([&] { probe = ProbeFrom(address, kPort); }));
    return probe;
  }

  bool Pings(const std::string& address) {
    return mac_->Exec({"ping", "-c", "1", "-W", "1", address}).has_value();
  }

  std::string Tables() { return testsupport::RoutingTables(*mac_); }

  template <typename F>
  base::Status OnMac(F fn) {
    std::optional<base::Status> result;
    const auto entered = mac_->RunInside([&] { result.emplace(fn()); });
    if (!entered) return entered;
    return *result;
  }

  // A capture of en0 while the barrier stands.
  void StartCapture() {
    auto started = testsupport::PhysicalCapture::Start(*mac_, "en0", pcap_);
    ASSERT_TRUE(started) << started.error().message();
    capture_ = std::move(*started);
  }

  // Ends the capture; the packets the filter selects, one line each.
  std::vector<std::string> Captured(const std::string& filter) {
    auto stopped = capture_->Stop();
    EXPECT_TRUE(stopped) << stopped.error().message();
    return capture_->Packets(filter);
  }

  guardian::BarrierContext Context() const {
    return {.Gateway = kGateway4,
            .ServerBypass = {std::string(kProxyServer) + "/32"},
            .BlockIPv6 = true};
  }

  base::Context ctx_ = base::Context::Background();
  base::TempDir dir_;
  std::string pcap_ = dir_.Join("en0.pcap");
  std::unique_ptr<NetNamespace> mac_;
  std::unique_ptr<NetNamespace> world_;
  std::unique_ptr<testsupport::PhysicalCapture> capture_;
  int listener_ = -1;
};

TEST_F(BarrierTest, OnlyTheProxyServerIsReachableAndRemovalRestoresTheTables) {
  if (IsSkipped()) return;
  ASSERT_TRUE(From(kPublic4).tcp_connected);
  ASSERT_TRUE(From(kPublic6).tcp_connected);
  ASSERT_TRUE(Pings(kPublic4));
  const std::string before = Tables();

  auto barrier = guardian::NewBarrier();
  ASSERT_TRUE(OnMac([&] { return barrier->Install(ctx_, Context()); }));
  // Installing again finds every route in place.
  ASSERT_TRUE(OnMac([&] { return barrier->Install(ctx_, Context()); }));
  ASSERT_NO_FATAL_FAILURE(StartCapture());

  for (const char* blocked : {kPublic4, kPublic6}) {
    const Probe probe = From(blocked);
    EXPECT_FALSE(probe.tcp_connected) << blocked;
    EXPECT_FALSE(probe.udp_sent) << blocked;
    EXPECT_FALSE(Pings(blocked)) << blocked;
  }
  EXPECT_TRUE(From(kProxyServer).tcp_connected);
  EXPECT_TRUE(Pings(kGateway4)) << "the LAN prefix is longer than the blocks and survives";
  EXPECT_TRUE(Pings("127.0.0.1"));
  // While it stood nothing left en0 but to the proxy server and the LAN's own gateway (and
  // the kernel's own IPv6 link control, which never leaves the link).
  const auto stopped = capture_->Stop();
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_THAT(capture_->LeaksBesideIPv6LinkControl({kProxyServer, kGateway4, kGateway6}), testing::IsEmpty());
  EXPECT_THAT(Captured(std::string("host ") + kProxyServer + " and tcp port " + std::to_string(kPort)),
              testing::Not(testing::IsEmpty())) << capture_->Messages();

  ASSERT_TRUE(OnMac([&] { return barrier->Remove(ctx_, Context()); }));
  EXPECT_EQ(Tables(), before);
  EXPECT_TRUE(From(kPublic4).tcp_connected);
  // Removing what is gone already succeeds, and so does the context-free cleanup.
  ASSERT_TRUE(OnMac([&] { return barrier->Remove(ctx_, Context()); }));
  ASSERT_TRUE(OnMac([&] { return guardian::RemoveBlockingBarrierRoutes(ctx_); }));
  EXPECT_EQ(Tables(), before);
}

// A host route of the server through another router: the barrier moves it onto its own gateway
// and puts it back as it was whichever way the barrier ends, also after a Core took it over or
// after its Guardian died and the next one took the barrier down.
TEST_F(BarrierTest, AServerRouteThatExistedBeforeInstallIsPutBackWhateverEndsTheBarrier) {
  if (IsSkipped()) return;
  const std::string server_route = std::string(kProxyServer) + "/32";
  ASSERT_TRUE(mac_->Exec({"ip", "route", "add", server_route, "via", kMac4}));
  const std::string before = Tables();
  const auto via = [&] { return mac_->Exec({"ip", "route", "show", server_route}).value_or("ip failed"); };
  base::TempDir state;
  const std::string moved_routes = state.Join("barrier-moved-routes");
  struct Case {
    const char* name;
    std::function<base::Status(guardian::Barrier&)> end;
  };
  const std::vector<Case> cases = {
      {"remove", [&](guardian::Barrier& b) { return b.Remove(ctx_, Context()); }},
      {"release to a Core that did not take the route",
       [&](guardian::Barrier& b) { return b.Release(ctx_, Context(), {}); }},
      {"release to a Core that took it, then remove", [&](guardian::Barrier& b) -> base::Status {
         if (auto released = b.Release(ctx_, Context(), {server_route}); !released) return released;
         EXPECT_THAT(via(), testing::HasSubstr(kGateway4)) << "the Core owns the server route now";
         return b.Remove(ctx_, Context());
       }},
      {"the Guardian dies, the next one removes it",
       [&](guardian::Barrier&) { return guardian::NewBarrier(nullptr, moved_routes)->Remove(ctx_, Context()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto barrier = guardian::NewBarrier(nullptr, moved_routes);
    ASSERT_TRUE(OnMac([&] { return barrier->Install(ctx_, Context()); }));
    EXPECT_THAT(via(), testing::HasSubstr(std::string("via ") + kGateway4));
    ASSERT_TRUE(OnMac([&] { return c.end(*barrier); }));
    EXPECT_EQ(Tables(), before);
  }
}

// A barrier whose owner is gone: the context-free clean-up takes its rejects, and the next owner
// removes the rest with the context it rebuilds.
TEST_F(BarrierTest, ABarrierWhoseOwnerIsGoneIsRemovedByTheNextOne) {
  if (IsSkipped()) return;
  const std::string before = Tables();
  ASSERT_TRUE(OnMac([&] { return guardian::NewBarrier()->Install(ctx_, Context()); }));
  ASSERT_TRUE(OnMac([&] { return guardian::RemoveBlockingBarrierRoutes(ctx_); }));
  EXPECT_TRUE(From(kPublic4).tcp_connected);
  ASSERT_TRUE(OnMac([&] { return guardian::NewBarrier()->Remove(ctx_, Context()); }));
  EXPECT_EQ(Tables(), before);
}

// The barrier a Guardian switch raises without any Guardian: only the proxy server reachable
// for the whole switch (an IPv6 server in the record is blocked, not routed), its server route
// put back after a stopping Guardian took it away, and the whole of it removed by an
// interrupted switch's `down`, leaving the tables exactly as they were.
TEST_F(BarrierTest, TheSwitchBarrierStandsAloneAndGoesWhole) {
  if (IsSkipped()) return;
  const std::string before = Tables();
  const std::vector<std::string> bypass = {std::string(kProxyServer) + "/32", std::string(kPublic6) + "/128"};
  ASSERT_NO_FATAL_FAILURE(StartCapture());
  ASSERT_TRUE(OnMac([&] { return guardian::InstallHandoffBarrier(ctx_, kGateway4, bypass); }));
  for (const char* blocked : {kPublic4, kPublic6}) EXPECT_FALSE(From(blocked).tcp_connected) << blocked;
  EXPECT_TRUE(From(kProxyServer).tcp_connected);

  ASSERT_TRUE(mac_->Exec({"ip", "route", "del", std::string(kProxyServer) + "/32"}));
  EXPECT_FALSE(From(kProxyServer).tcp_connected) << "the blocks hold with the server route gone";
  ASSERT_TRUE(OnMac([&] { return guardian::ReassertHandoffBypass(ctx_, kGateway4, bypass); }));
  EXPECT_TRUE(From(kProxyServer).tcp_connected);
  EXPECT_FALSE(From(kPublic4).tcp_connected);

  const auto stopped = capture_->Stop();
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_THAT(capture_->LeaksBesideIPv6LinkControl({kProxyServer, kGateway4, kGateway6}), testing::IsEmpty());

  ASSERT_TRUE(OnMac([&] { return guardian::RemoveHandoffBarrier(ctx_, kGateway4, bypass); }));
  EXPECT_EQ(Tables(), before);
  EXPECT_TRUE(From(kPublic4).tcp_connected);
}

TEST_F(BarrierTest, TheDefaultGatewayIsDiscoveredThroughRouteGet) {
  if (IsSkipped()) return;
  std::optional<base::Result<std::string>> gateway;
  ASSERT_TRUE(mac_->RunInside([&] { gateway = guardian::DiscoverDefaultGateway(ctx_); }));
  ASSERT_TRUE(*gateway) << gateway->error().message();
  EXPECT_EQ(**gateway, kGateway4);
}

}  // namespace
}  // namespace trelm
