// The capture routes end to end, in namespaces of the test's own: a "core" namespace with a
// physical veth and a default gateway in a "far" namespace, a utun opened through OpenTUN,
// and every route change made by the macOS route command through the stand-in.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/log.h"
#include "base/strings.h"
#include "platform/system_command.h"
#include "supervisor/bypass/bypass_ledger.h"
#include "supervisor/bypass/stale_routes.h"
#include "supervisor/capture/platform_darwin.h"
#include "supervisor/capture/route_watch.h"
#include "support/netns.h"
#include "support/protection_proof.h"
#include "trelm_test_paths.h"

namespace trelm {
namespace {

using namespace std::chrono_literals;
using supervisor::DarwinPlatform;
using supervisor::DarwinSystem;
using testing::ElementsAre;
using testing::HasSubstr;
using testsupport::NetNamespace;

// kGateway sits on the far namespace's end of the veth and kPhysical on the core's end. kServer
// and kPublic both live on far's loopback and are reached through the default route, so they
// differ only in that kServer is given a bypass route by the tests that capture.
constexpr const char* kGateway = "10.203.7.1";
constexpr const char* kPhysical = "10.203.7.2";
constexpr const char* kServer = "203.0.113.10";
constexpr const char* kPublic = "198.51.100.7";

// The capture tests call OpenTUN, then Hijack, then run the returned restore inside the core
// namespace. Route commands and lookups act on the namespace of the thread that makes them, so
// platform calls go through RunInside.
class CaptureRoutesTest : public testing::Test {
 protected:
  void SetUp() override {
    testsupport::SkipUnlessRoot();
    if (IsSkipped()) return;
    ::setenv(std::string(platform::kStandinEnv).c_str(), TRELM_MACOS_STANDIN_PATH, 1);
    auto core = NetNamespace::Create();
    ASSERT_TRUE(core) << core.error().message();
    core_ = std::move(*core);
    auto far = NetNamespace::Create();
    ASSERT_TRUE(far) << far.error().message();
    far_ = std::move(*far);
    ASSERT_TRUE(core_->AddVeth({"phys0", std::string(kPhysical) + "/24"},
                               {"gw0", std::string(kGateway) + "/24"}, far_.get()));
    ASSERT_TRUE(core_->Exec({"ip", "route", "add", "default", "via", kGateway}));
    // Held as /32 on loopback, these addresses are local to far, so it accepts packets for them
    // that arrive on gw0. No link route for them exists in core, which leaves the choice of path
    // to the routes under test.
    ASSERT_TRUE(far_->Exec({"ip", "addr", "add", std::string(kServer) + "/32", "dev", "lo"}));
    ASSERT_TRUE(far_->Exec({"ip", "addr", "add", std::string(kPublic) + "/32", "dev", "lo"}));
    // The link-local address settles (duplicate detection) before any table is compared.
    for (int i = 0; i < 100 && Core({"ip", "-6", "addr", "show", "dev", "phys0"}).find(
                                   "tentative") != std::string::npos;
         ++i) {
      std::this_thread::sleep_for(50ms);
    }
    // The real system is used except for its two record files, which go to the temporary
    // directory, and the handoff, which yields an empty string. A test that needs another setting
    // changes system_ before the first Platform() call, because the platform is built from it
    // there.
    system_ = DarwinSystem::Real();
    system_.ledgerPath = dir_.path() + "/bypass-routes.json";
    system_.routeRecordPath = dir_.path() + "/capture-routes.json";
    system_.handoff = [] { return std::string(); };
  }

  void TearDown() override {
    // TearDown also runs after a skip or a failed SetUp, when no device was opened and close is
    // still empty.
    if (opened_.close) opened_.close();
  }

  // A command that fails is reported as a non-fatal failure and yields an empty string. A test
  // that expects "" therefore passes only if the command succeeded and printed nothing.
  std::string Core(std::vector<std::string> argv) {
    auto out = core_->Exec(std::move(argv));
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : std::string();
  }

  std::string Tables() { return testsupport::RoutingTables(*core_); }

  // The tables without the lines of the utun's own address (they go with the device).
  std::string TablesWithout(const std::string& device) {
    // The loop below works on string views, so the text needs an owner that outlives it.
    const std::string tables = Tables();
    std::string kept;
    for (std::string_view line : base::Split(tables, "\n")) {
      // The space after the name keeps one device from matching another: "dev utun1 " is not found
      // in "dev utun10 ". Any line on the device is dropped, capture routes included, so
      // comparisons built on this show only what happened to the other routes.
      if (line.find("dev " + device + " ") == std::string_view::npos) {
        kept += std::string(line) + "\n";
      }
    }
    return kept;
  }

  // The ASSERT inside the lambda leaves only the lambda. A failed open still stops this helper at
  // the name check, since the handle's name was never filled in. The name asked for is "tun0" but
  // the handle must carry a utun name, so tests read the device name from the handle.
  void OpenTUN() {
    ASSERT_TRUE(core_->RunInside([&] {
      auto opened = Platform().OpenTUN(loop_, "tun0", "10.8.0.1/24", 1500);
      ASSERT_TRUE(opened) << opened.error().message();
      opened_ = std::move(*opened);
    }));
    ASSERT_TRUE(opened_.handle.Name.starts_with("utun")) << opened_.handle.Name;
    EXPECT_EQ(opened_.handle.Addr, "10.8.0.1/24");
  }

  // Returns the function that undoes the capture, or an empty one when the capture failed, which
  // is why callers assert it before going on. It has to be run inside the core namespace, like the
  // capture itself.
  std::function<void()> Hijack(const std::vector<std::string>& server,
                               const std::vector<std::string>& user) {
    std::function<void()> restore;
    EXPECT_TRUE(core_->RunInside([&] {
      auto hijacked = Platform().Hijack(opened_.handle, server, user);
      ASSERT_TRUE(hijacked) << hijacked.error().message();
      restore = std::move(*hijacked);
    }));
    return restore;
  }

  // One platform for the whole test, as in a run: its copies share the capture record.
  DarwinPlatform& Platform() {
    // Built on first use rather than in SetUp, so that a test can still replace parts of system_,
    // as the re-capture test does with ipv6HostEnabled.
    if (!platform_) platform_.emplace(system_);
    return *platform_;
  }

  // Asks the kernel which route wins for the destination, without sending a packet. This tests the
  // outcome of longest-prefix matching, where `ip route show` only tests that an entry exists.
  std::string RouteGet(const std::string& destination) {
    return Core({"ip", "route", "get", destination});
  }

  // Members are destroyed in reverse order: the opened device goes before the event loop it was
  // opened on, both go before the namespaces, and the directory with the record files goes last.
  base::TempDir dir_;
  std::unique_ptr<NetNamespace> core_;
  std::unique_ptr<NetNamespace> far_;
  DarwinSystem system_;
  std::optional<DarwinPlatform> platform_;
  tun::EventLoop loop_;
  supervisor::OpenedTUN opened_;
};

// Two baselines are taken. The restore is compared with the tables as they stood once the device
// was open, leaving out the device's own lines; closing the device must then bring back the full
// tables from before it existed.
TEST_F(CaptureRoutesTest, HijackCapturesAndRestoreLeavesTheTablesAsBefore) {
  const std::string before = Tables();
  OpenTUN();
  const std::string tun = opened_.handle.Name;
  const std::string opened_tables = TablesWithout(tun);
  base::LogCapture log;
  // The core has no IPv6 default route, so the IPv6 server has no gateway to be routed through.
  // The capture must skip it with a log line and still succeed.
  auto restore = Hijack({std::string(kServer) + "/32", "2001:db8:5::10/128"}, {"192.0.2.0/24"});
  ASSERT_TRUE(restore);

  EXPECT_THAT(RouteGet(kPublic), HasSubstr("dev " + tun));
  const std::string via_gateway = std::string("via ") + kGateway + " dev phys0";
  for (const char* outside : {kServer, "192.0.2.5", "10.99.0.1", "172.16.5.5", "192.168.3.3"}) {
    EXPECT_THAT(RouteGet(outside), HasSubstr(via_gateway)) << outside;
  }
  // Run is used instead of Core because this lookup is meant to fail, and Combined puts the error
  // text into the output that is checked below.
  base::ProcessSpec v6{.path = "ip", .args = {"-6", "route", "get", "2001:db8::1"}};
  v6.Combined();
  auto refused = core_->Run(std::move(v6));
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->Success());
  EXPECT_THAT(refused->output, HasSubstr("No route to host"));
  EXPECT_THAT(Core({"ip", "-6", "route", "show", "::/1"}), HasSubstr("unreachable ::/1"));
  // The ledger's order is not that of the arguments: the user's prefix comes first although the
  // server was passed first. The skipped IPv6 route must not be recorded.
  EXPECT_THAT(supervisor::detail::bypassLedger(system_.ledgerPath).load(),
              ElementsAre("192.0.2.0/24", std::string(kServer) + "/32"));
  EXPECT_THAT(log.Messages(),
              testing::Contains("the IPv6 bypass route 2001:db8:5::10/128 is skipped: the host "
                                "has no IPv6 default route"));
  EXPECT_THAT(log.Messages(), testing::Contains(HasSubstr("v6blocked=true")));

  ASSERT_TRUE(core_->RunInside([&] { restore(); }));
  EXPECT_EQ(TablesWithout(tun), opened_tables);
  EXPECT_TRUE(supervisor::detail::bypassLedger(system_.ledgerPath).load().empty());
  opened_.close();
  std::string after;
  // The device's routes may vanish a little after close returns, so the tables are read up to 50
  // times, 20 ms apart, about one second in all. The last reading is kept for the comparison.
  for (int i = 0; i < 50 && (after = Tables()) != before; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(after, before);
}

TEST_F(CaptureRoutesTest, StaleServerRoutesAreClearedAtStart) {
  // Yesterday's gateway for one server, today's for another, and a recorded route that is
  // no longer wanted.
  ASSERT_TRUE(core_->Exec({"ip", "route", "add", std::string(kServer) + "/32", "via",
                           "10.203.7.9", "proto", "static"}));
  ASSERT_TRUE(core_->Exec({"ip", "route", "add", "203.0.113.11/32", "via", kGateway}));
  ASSERT_TRUE(core_->Exec({"ip", "route", "add", "198.18.99.0/24", "via", kGateway}));
  const supervisor::detail::bypassLedger ledger(system_.ledgerPath);
  ledger.save({"198.18.99.0/24", "203.0.113.11/32"});
  config::Config cfg;
  cfg.transports = {std::string("trojan://secret@") + kServer + ":443#a",
                    "trojan://secret@203.0.113.11:443#b"};
  base::LogCapture log;
  auto system = supervisor::detail::staleCleanupSystem::Real();
  system.ledgerPath = ledger.path();
  ASSERT_TRUE(core_->RunInside([&] { supervisor::detail::clearStaleServerBypassRoutes(cfg, system); }));
  EXPECT_EQ(Core({"ip", "route", "show", std::string(kServer) + "/32"}), "");
  EXPECT_EQ(Core({"ip", "route", "show", "198.18.99.0/24"}), "");
  EXPECT_THAT(Core({"ip", "route", "show", "203.0.113.11/32"}), HasSubstr(kGateway));
  // The ledger has to shrink along with the routes, so the removed prefix is no longer listed as
  // installed.
  EXPECT_THAT(ledger.load(), ElementsAre("203.0.113.11/32"));
  EXPECT_THAT(log.Messages(),
              ElementsAre("removed 1 bypass route(s) trelm installed earlier that are no longer "
                          "wanted: 198.18.99.0/24",
                          "removed a stale route to the server left by an earlier run: "
                          "203.0.113.10/32 via 10.203.7.9 (phys0); today's gateway is "
                          "\"10.203.7.1\""));
}

// A user entry that masks to the LAN's own prefix ("10.203.7.5/24") keeps the kernel's
// connected route: the capture starts, the LAN stays reachable, and the stop leaves it.
TEST_F(CaptureRoutesTest, UserBypassOfTheLANKeepsItsConnectedRoute) {
  const std::string before = Tables();
  OpenTUN();
  const std::string tun = opened_.handle.Name;
  const std::string opened_tables = TablesWithout(tun);
  // The whole line is kept, so a route replaced by one with another protocol or scope would show
  // as a difference even if the prefix still existed.
  const std::string lan = Core({"ip", "route", "show", "10.203.7.0/24"});
  ASSERT_THAT(lan, HasSubstr("proto kernel scope link"));
  auto restore = Hijack({std::string(kServer) + "/32"}, {"10.203.7.5/24"});
  ASSERT_TRUE(restore);
  EXPECT_EQ(Core({"ip", "route", "show", "10.203.7.0/24"}), lan);
  EXPECT_THAT(RouteGet(kGateway), HasSubstr("dev phys0"));
  // Nothing was installed for the LAN, so nothing may be recorded: a recorded prefix counts as a
  // route trelm put there and can be removed by a later clean-up.
  EXPECT_THAT(supervisor::detail::bypassLedger(system_.ledgerPath).load(),
              ElementsAre(std::string(kServer) + "/32"));
  ASSERT_TRUE(core_->RunInside([&] { restore(); }));
  EXPECT_EQ(TablesWithout(tun), opened_tables);
}

// Every re-capture keeps the capture record, and the stop restores from it: the user's own
// 10.0.0.0/8 route, kept at the first capture, is never taken over; the IPv6 reject halves
// that only the re-capture installed go at the stop.
TEST_F(CaptureRoutesTest, ReCaptureKeepsTheUsersRoutesAndTheStopRemovesWhatItAdded) {
  ASSERT_TRUE(core_->Exec({"ip", "route", "add", "10.0.0.0/8", "via", "10.203.7.9"}));
  bool ipv6 = false;
  // The lambda reads the local flag by reference, so setting it below changes what the already
  // built platform sees at the re-capture.
  system_.ipv6HostEnabled = [&ipv6]() -> base::Result<bool> { return ipv6; };
  OpenTUN();
  const std::string tun = opened_.handle.Name;
  const std::string opened_tables = TablesWithout(tun);
  const std::vector<std::string> server = {std::string(kServer) + "/32"};
  auto restore = Hijack(server, {});
  ASSERT_TRUE(restore);
  EXPECT_EQ(Core({"ip", "-6", "route", "show", "::/1"}), "");

  ipv6 = true;
  ASSERT_TRUE(core_->RunInside([&] {
    // The re-capture hands back only a status, no new restore function. The one from the first
    // Hijack must therefore also undo what is added here, the IPv6 reject included.
    auto recaptured = Platform().RehijackRoutes(opened_.handle, server, {});
    EXPECT_TRUE(recaptured) << recaptured.error().message();
  }));
  EXPECT_THAT(Core({"ip", "route", "show", "10.0.0.0/8"}), HasSubstr("via 10.203.7.9"));
  EXPECT_THAT(Core({"ip", "-6", "route", "show", "::/1"}), HasSubstr("unreachable ::/1"));
  EXPECT_THAT(RouteGet(kPublic), HasSubstr("dev " + tun));

  ASSERT_TRUE(core_->RunInside([&] { restore(); }));
  EXPECT_EQ(TablesWithout(tun), opened_tables);
}

TEST_F(CaptureRoutesTest, DeletedServerRouteIsRepairedOncePerEpisode) {
  OpenTUN();
  const std::vector<std::string> server = {std::string(kServer) + "/32"};
  auto restore = Hijack(server, {});
  ASSERT_TRUE(restore);
  std::atomic<bool> failing = false;
  std::atomic<int> repairs = 0;
  const DarwinPlatform& platform = Platform();
  const supervisor::detail::routeRepair repair = [&](const base::Context&) -> base::Status {
    // Counted before the failure check, so a refused attempt counts as well.
    ++repairs;
    if (failing) return base::Fail(base::Error("the routes are held for the test"));
    return platform.RehijackRoutes(opened_.handle, server, {});
  };
  // With its /32 deleted, the server's address falls to the capture routes and would leave through
  // the utun. That is the state this probe must report as broken.
  const supervisor::detail::routeProbe probe = [&](const base::Context& ctx) {
    return supervisor::ServerBypassRoutesIntact(ctx, opened_.handle.Name, [] {
      return std::vector<base::IPAddr>{*base::ParseAddr(kServer)};
    });
  };
  base::LogCapture log;
  // Each tick probes and repairs inside the Core's namespace, as the Core's own job does.
  const auto tick = [&](supervisor::detail::kernelRouteWatch& watch, base::Clock::TimePoint at) {
    EXPECT_TRUE(core_->RunInside([&] { watch.tick(base::Context::Background(), at); }));
  };
  auto watch = supervisor::detail::serverBypassRoutesWatch(probe, repair);
  // The time points are made up and handed to tick, so minutes of watching pass without waiting.
  const auto t0 = base::Clock::TimePoint{} + 1000h;
  const std::string route = std::string(kServer) + "/32";
  tick(watch, t0);
  ASSERT_TRUE(core_->Exec({"ip", "route", "del", route}));
  tick(watch, t0 + 30s);  // broken: repaired at once
  tick(watch, t0 + 60s);  // recovered
  EXPECT_THAT(RouteGet(kServer), HasSubstr(std::string("via ") + kGateway));
  EXPECT_EQ(repairs, 1);

  // A second episode whose repair fails: tried when 5 minutes have passed since the last
  // counted repair (at 30 s), then every 5 minutes, and logged once.
  failing = true;
  ASSERT_TRUE(core_->Exec({"ip", "route", "del", route}));
  auto again = supervisor::detail::serverBypassRoutesWatch(probe, repair);
  // Twenty ticks, from 90 s to 660 s in steps of 30 s, all find the route missing, because a
  // failing repair returns before it touches any route. The log below must still hold just one
  // "broken" line and one failure line for them.
  for (auto at = 90s; at <= 660s; at += 30s) tick(again, t0 + at);
  EXPECT_THAT(RouteGet(kServer), HasSubstr("dev " + opened_.handle.Name));
  EXPECT_THAT(
      log.Messages(),
      ElementsAre(HasSubstr("server_bypass is broken"), "server_bypass reinstalled the routes",
                  "server_bypass recovered: packets to the server are leaving through the "
                  "physical NIC again",
                  HasSubstr("server_bypass is broken"),
                  "server_bypass could not reinstall the routes: the routes are held for the test"));
  ASSERT_TRUE(core_->RunInside([&] { restore(); }));
}

// The public address is captured by the utun at this point, so an ordinary connection would go
// there. The proof is taken at the far end: the peer address it sees must be that of phys0.
TEST_F(CaptureRoutesTest, DirectDialerLeavesThroughThePhysicalInterface) {
  OpenTUN();
  auto restore = Hijack({std::string(kServer) + "/32"}, {});
  ASSERT_TRUE(restore);
  ASSERT_THAT(RouteGet(kPublic), HasSubstr("dev " + opened_.handle.Name));

  int listener = -1;
  ASSERT_TRUE(far_->RunInside([&] {
    // A socket stays in the namespace it was created in, so the listener can be queried and
    // accepted on from outside far_. The port is left at 0 for the kernel to choose, and
    // getsockname reads it back.
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, kPublic, &addr.sin_addr);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
  }));
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length), 0);
  const std::string target = std::string(kPublic) + ":" + std::to_string(ntohs(bound.sin_port));

  // Declared outside the lambda so that the connection stays open while the far end accepts it.
  std::unique_ptr<hostnet::Conn> conn;
  ASSERT_TRUE(core_->RunInside([&] {
    const auto dialer = Platform().DirectDialer();
    EXPECT_NE(dialer.interface_index(), 0u);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
    auto dialed = dialer.DialContext(ctx, "tcp", target);
    cancel();
    ASSERT_TRUE(dialed) << dialed.error().message();
    conn = std::move(*dialed);
  }));
  sockaddr_in peer{};
  length = sizeof peer;
  // The dial has already finished its handshake, so the connection is waiting in the listen queue
  // and accept needs no second thread.
  const int accepted = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &length);
  ASSERT_GE(accepted, 0);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  EXPECT_STREQ(text, kPhysical);
  ::close(accepted);
  ::close(listener);
  conn.reset();
  ASSERT_TRUE(core_->RunInside([&] { restore(); }));
}

}  // namespace
}  // namespace trelm
