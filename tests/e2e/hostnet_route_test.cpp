// Route lookups and the interface-bound dialer end to end: a "Mac" namespace whose en0 is a
// veth to a "physical network" namespace, routes read and changed through the macOS route
// command, and a bound dial that reaches the physical side while the routing table sends the
// same address into a utun device.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <span>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/thread.h"
#include "hostnet/bound_dialer.h"
#include "hostnet/route_change.h"
#include "hostnet/route_lookup.h"
#include "platform/socket_options.h"
#include "platform/system_command.h"
#include "platform/utun.h"
#include "server_side.h"
#include "support/netns.h"
#include "trelm_test_paths.h"
#include "wait_until.h"

namespace trelm {
namespace {

using testsupport::NetNamespace;

constexpr char kMacAddress[] = "10.201.0.1";
constexpr char kGateway[] = "10.201.0.2";
constexpr char kServer[] = "203.0.113.10";  // held by the physical side's loopback

// A skipped or failed SetUp leaves the namespace pointers null. The test bodies run in the
// process's own namespace and enter the others through OnMac, RunInside, Exec or Start.
class HostnetRouteTest : public testing::Test {
 protected:
  void SetUp() override {
    // A skip raised inside a helper returns from that helper alone, so SetUp has to ask IsSkipped
    // and leave by itself.
    testsupport::SkipUnlessRoot();
    if (IsSkipped()) return;
    ::setenv(std::string(platform::kStandinEnv).c_str(), TRELM_MACOS_STANDIN_PATH, 1);
    auto mac = NetNamespace::Create();
    auto physical = NetNamespace::Create();
    ASSERT_TRUE(mac && physical);
    mac_ = std::move(*mac);
    physical_ = std::move(*physical);
    ASSERT_TRUE(mac_->AddVeth({"en0", std::string(kMacAddress) + "/24"},
                              {"phys0", std::string(kGateway) + "/24"}, physical_.get()));
    // As a /32 on loopback the address belongs to the physical side without giving en0 a connected
    // route to it.
    ASSERT_TRUE(physical_->Exec({"ip", "addr", "add", std::string(kServer) + "/32", "dev", "lo"}));
    // This default is unscoped. The tests below count on no route scoped to en0 existing at the
    // start.
    ASSERT_TRUE(OnMac(
        [&] { return hostnet::RunDarwinRoute(ctx_, {"-n", "add", "default", kGateway}); }));
  }

  // Runs fn on a thread inside the Mac namespace and returns what it returned.
  template <typename F>
  auto OnMac(F fn) -> decltype(fn()) {
    // Empty until fn has run, which tells "never ran" apart from a failure that fn itself
    // returned.
    std::optional<decltype(fn())> result;
    const auto entered = mac_->RunInside([&] { result.emplace(fn()); });
    EXPECT_TRUE(entered) << entered.error().message();
    // fn must return a type that base::Fail converts to, because this is what the caller gets when
    // there is no result to hand back.
    if (!result) return base::Fail(base::Error("not run inside the namespace"));
    return std::move(*result);
  }

  base::Context ctx_ = base::Context::Background();
  std::unique_ptr<NetNamespace> mac_;
  std::unique_ptr<NetNamespace> physical_;
};

TEST_F(HostnetRouteTest, FindsTheDefaultAndScopedRoutes) {
  auto physical = OnMac([&] { return hostnet::PhysicalDefaultRoute(ctx_); });
  ASSERT_TRUE(physical) << physical.error().message();
  EXPECT_EQ(*physical, (hostnet::DefaultRoute{kGateway, "en0"}));

  ASSERT_TRUE(OnMac([&] {
    return hostnet::RunDarwinRoute(
        ctx_, {"-n", "add", "-ifscope", "lo0", "-net", "198.51.100.0/24", "-interface", "lo0"});
  }));
  auto scoped = OnMac([&] { return hostnet::LookupBoundRoute(ctx_, "lo0", "198.51.100.7"); });
  ASSERT_TRUE(scoped) << scoped.error().message();
  EXPECT_EQ(scoped->interface, "lo0");
  auto unscoped = OnMac([&] { return hostnet::LookupRoute(ctx_, "198.51.100.7", false); });
  ASSERT_TRUE(unscoped) << unscoped.error().message();
  EXPECT_EQ(*unscoped, (hostnet::RouteSelection{.gateway = kGateway, .interface = "en0", .destination = "default"}));

  auto missing = OnMac([&] { return hostnet::LookupBoundRoute(ctx_, "lo0", "192.0.2.1"); });
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), hostnet::ErrRouteMissing)) << missing.error().message();

}

// trelm's own direct dials leave through the scoped default route: the main table's default
// does not stand in for it, and removing the scoped route leaves no policy rule behind.
TEST_F(HostnetRouteTest, DirectEgressNeedsTheScopedDefaultRoute) {
  // The rule list is kept as plain text and compared whole, so a rule left over, lost or reordered
  // shows up.
  const auto rules_before = mac_->Exec({"ip", "rule", "show"});
  ASSERT_TRUE(rules_before);
  // Asks afresh on each call; the test puts the same question before the scoped route exists, once
  // it is there and after it is deleted.
  const auto egress = [&] { return OnMac([&] { return hostnet::DirectEgressReachable(ctx_); }); };
  auto missing = egress();
  ASSERT_TRUE(missing) << missing.error().message();
  // The lookup itself succeeds here: known is true and the answer is no, which is not the same as
  // a lookup that failed.
  EXPECT_EQ(*missing, (hostnet::DirectEgress{.reachable = false, .known = true}))
      << "a scoped lookup fell back to the main table";

  // A scoped add that fails leaves no rule either.
  EXPECT_FALSE(OnMac([&] {
    return hostnet::RunDarwinRoute(ctx_, {"-n", "add", "-ifscope", "en0", "default", "192.0.2.1"});
  }));
  auto rules_now = mac_->Exec({"ip", "rule", "show"});
  ASSERT_TRUE(rules_now);
  EXPECT_EQ(*rules_now, *rules_before);

  ASSERT_TRUE(OnMac([&] {
    return hostnet::RunDarwinRoute(ctx_, {"-n", "add", "-ifscope", "en0", "default", kGateway});
  }));
  auto repaired = egress();
  ASSERT_TRUE(repaired) << repaired.error().message();
  EXPECT_EQ(*repaired, (hostnet::DirectEgress{.reachable = true, .known = true}));

  ASSERT_TRUE(OnMac(
      [&] { return hostnet::RunDarwinRoute(ctx_, {"-n", "delete", "-ifscope", "en0", "default"}); }));
  auto gone = egress();
  ASSERT_TRUE(gone) << gone.error().message();
  EXPECT_EQ(*gone, (hostnet::DirectEgress{.reachable = false, .known = true}));
  const auto rules_after = mac_->Exec({"ip", "rule", "show"});
  ASSERT_TRUE(rules_after);
  EXPECT_EQ(*rules_after, *rules_before);
}

// Each command runs twice: the first run succeeds and leaves the table in the state that makes the
// second fail with the error under test.
TEST_F(HostnetRouteTest, ClassifiesExistingAndAbsentRoutes) {
  const std::vector<std::string> add = {"-n", "add", "-net", "10.98.0.0/24", kGateway};
  ASSERT_TRUE(OnMac([&] { return hostnet::RunDarwinRoute(ctx_, add); }));
  auto again = OnMac([&] { return hostnet::RunDarwinRoute(ctx_, add); });
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), hostnet::ErrDarwinRouteExists)) << again.error().message();
  // Pins the whole text: the command line, the exit status, then what the command printed.
  EXPECT_EQ(again.error().message(),
            "route -n add -net 10.98.0.0/24 10.201.0.2: exit status 1: "
            "route: writing to routing socket: File exists\n"
            "add net 10.98.0.0: gateway 10.201.0.2: File exists");

  const std::vector<std::string> remove = {"-n", "delete", "-net", "10.98.0.0/24"};
  ASSERT_TRUE(OnMac([&] { return hostnet::RunDarwinRoute(ctx_, remove); }));
  auto absent = OnMac([&] { return hostnet::RunDarwinRoute(ctx_, remove); });
  ASSERT_FALSE(absent);
  EXPECT_TRUE(base::Is(absent.error(), hostnet::ErrDarwinRouteNotInTable))
      << absent.error().message();
  EXPECT_FALSE(base::Is(absent.error(), hostnet::ErrDarwinRouteExists));

  // "x" is no network, so this fails for a reason that is neither "exists" nor "not in table" and
  // must match neither error.
  auto bad = OnMac(
      [&] { return hostnet::RunDarwinRoute(ctx_, {"-n", "add", "-net", "x", kGateway}); });
  ASSERT_FALSE(bad);
  EXPECT_FALSE(base::Is(bad.error(), hostnet::ErrDarwinRouteExists));
  EXPECT_FALSE(base::Is(bad.error(), hostnet::ErrDarwinRouteNotInTable));
}

// A change moves a capture half in one kernel step: the kernel's own route events show no
// moment without it. A change of a route that is not there is refused as macOS refuses it.
TEST_F(HostnetRouteTest, AChangeReplacesTheRouteInPlace) {
  // Declared before the process because the output callback holds a reference to it; locals go in
  // reverse order, so the log outlives the process handle.
  e2e::LineLog events;
  base::ProcessSpec monitor{.path = "ip", .args = {"monitor", "route"}};
  monitor.stdout_to = base::Output::Lines([&](std::string_view line) { events.Add(line); });
  auto watching = mac_->Start(std::move(monitor));
  ASSERT_TRUE(watching) << watching.error().message();
  // A marker route shows when the monitor listens, and another when it has seen the changes.
  int markers = 0;
  auto marker = [&](std::chrono::milliseconds limit) -> std::string {
    const std::string address = "198.18.0." + std::to_string(++markers);
    EXPECT_TRUE(mac_->Exec({"ip", "route", "add", address + "/32", "dev", "en0"}));
    return events.WaitFor(address + " dev en0", limit) ? address : std::string();
  };
  // Added before the monitor is known to listen, so their events may or may not be logged. The
  // checks below read only from the listening marker on.
  const std::vector<std::vector<std::string>> added = {
      {"-n", "add", "-net", "0.0.0.0/1", "-interface", "en0"},
      {"-n", "add", "-inet6", "-net", "::/1", "::1", "-reject"}};
  for (const auto& add : added) ASSERT_TRUE(OnMac([&] { return hostnet::RunDarwinRoute(ctx_, add); }));
  // The monitor may subscribe late and miss the first markers, so new ones are added until one is
  // seen: up to 50 tries of 100 ms, about 5 s.
  std::string listening;
  while (listening.empty() && markers < 50) listening = marker(std::chrono::milliseconds(100));
  ASSERT_FALSE(listening.empty()) << "the monitor never listened";

  ASSERT_TRUE(OnMac([&] {
    return hostnet::RunDarwinRoute(ctx_, {"-n", "change", "-net", "0.0.0.0/1", kGateway});
  }));
  // The new route is the same as the old one, yet the change must still go through and show as an
  // event.
  ASSERT_TRUE(OnMac([&] {
    return hostnet::RunDarwinRoute(ctx_, {"-n", "change", "-inet6", "-net", "::/1", "::1", "-reject"});
  }));
  // Route events come in order, so once this marker is logged the events of both changes are too,
  // with no need to sleep.
  ASSERT_FALSE(marker(std::chrono::seconds(5)).empty()) << events.Text();
  const std::string text = events.Text();
  // The listening marker was found in the log, so find cannot miss. The cut drops the events of
  // the first adds.
  const std::string changes = text.substr(text.find(listening + " dev en0"));
  EXPECT_THAT(changes, testing::HasSubstr("0.0.0.0/1 via 10.201.0.2 dev en0"));
  EXPECT_THAT(changes, testing::HasSubstr("unreachable ::/1"));
  // ip monitor starts the line of a removed route with "Deleted", so a change made as a delete and
  // an add would be caught here.
  EXPECT_THAT(changes, testing::Not(testing::HasSubstr("Deleted"))) << changes;
  auto route = mac_->Exec({"ip", "route", "show", "exact", "0.0.0.0/1"});
  ASSERT_TRUE(route);
  EXPECT_THAT(*route, testing::HasSubstr("0.0.0.0/1 via 10.201.0.2 dev en0"));

  auto missing = OnMac([&] {
    return hostnet::RunDarwinRoute(ctx_, {"-n", "change", "-net", "128.0.0.0/1", kGateway});
  });
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), hostnet::ErrDarwinRouteNotInTable))
      << missing.error().message();
  // The refused change must not have created the route either, as a plain replace would.
  auto still_missing = mac_->Exec({"ip", "route", "show", "exact", "128.0.0.0/1"});
  ASSERT_TRUE(still_missing);
  EXPECT_EQ(*still_missing, "");
}

// A TCP listener on the physical side.
class PhysicalListener {
 public:
  // A socket stays in the namespace it was created in, so only the setup runs inside; accepting
  // works from the test's own thread. The port is left zero for the kernel to pick a free one,
  // which getsockname reads back. The ASSERTs leave just the lambda, not the constructor.
  explicit PhysicalListener(NetNamespace& ns) {
    EXPECT_TRUE(ns.RunInside([&] {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      ::inet_pton(AF_INET, kServer, &address.sin_addr);
      ASSERT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      ASSERT_EQ(::listen(fd_, 4), 0);
      socklen_t length = sizeof address;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
      port_ = ntohs(address.sin_port);
    }));
  }
  ~PhysicalListener() { ::close(fd_); }

  std::string address() const { return std::string(kServer) + ":" + std::to_string(port_); }
  // The next connection, waiting at most 5 s; -1 for none.
  int Accept() const {
    pollfd ready{fd_, POLLIN, 0};
    // A time-out (0) and an error (-1) both end here. A descriptor that is returned belongs to the
    // caller, who closes it.
    if (::poll(&ready, 1, 5000) != 1) return -1;
    return ::accept(fd_, nullptr, nullptr);
  }

 private:
  int fd_ = -1;
  unsigned port_ = 0;
};

// True when the frame is a TCP SYN to kServer framed for IPv4.
bool IsSynToServer(std::span<const std::uint8_t> frame) {
  constexpr std::size_t kIp = platform::kUtunHeaderSize;
  // 40 is the shortest IPv4 header plus the shortest TCP header, 20 bytes each. It keeps the fixed
  // offsets into the IP header below within the frame.
  if (frame.size() < kIp + 40 || frame[3] != platform::kUtunFamilyInet) return false;
  // The low four bits count 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes, and IP
  // options make it longer.
  const std::size_t ip_header = (frame[kIp] & 0x0f) * 4u;
  // Bytes 16 to 19 of the IP header are the destination. They spell out kServer by hand and must
  // change along with it.
  const bool to_server = frame[kIp + 16] == 203 && frame[kIp + 17] == 0 &&
                         frame[kIp + 18] == 113 && frame[kIp + 19] == 10;
  // Byte 9 is the protocol, and byte 13 of the TCP header holds the flags, where 0x02 is SYN. The
  // size is checked again because an IP header may be up to 60 bytes, which puts the flags past
  // the 40 checked above.
  return frame[kIp + 9] == IPPROTO_TCP && to_server && frame.size() > kIp + ip_header + 13 &&
         (frame[kIp + ip_header + 13] & 0x02) != 0;
}

// Reads the utun until a SYN to kServer arrives, at most 5 s.
bool SawSynToServer(platform::Utun& utun) {
  std::vector<std::uint8_t> frame(platform::kUtunHeaderSize + utun.mtu());
  // Fixed once, so unrelated frames, which the loop skips, cannot stretch the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (!utun.WaitReadable(left)) return false;
    auto got = utun.Read(frame);
    // The buffer is reused, so it is cut to the bytes just read; the tail of a longer earlier
    // frame must not be parsed.
    if (got && IsSynToServer(std::span(frame).first(*got))) return true;
  }
  return false;
}

TEST_F(HostnetRouteTest, BoundDialerReachesThePhysicalSideWhileTheRouteGoesIntoUtun) {
  PhysicalListener listener(*physical_);
  std::unique_ptr<platform::Utun> utun;
  // Opened inside the namespace so that the interface appears there; the handle is then used from
  // outside. A failed ASSERT in here leaves only the lambda, hence the check of utun after it.
  ASSERT_TRUE(mac_->RunInside([&] {
    auto opened = platform::Utun::Open({});
    ASSERT_TRUE(opened) << opened.error().message();
    utun = std::move(*opened);
  }));
  ASSERT_TRUE(utun);
  ASSERT_TRUE(mac_->Exec({"ip", "addr", "add", "198.18.0.1/32", "dev", utun->name()}));
  ASSERT_TRUE(OnMac([&] {
    // A host route is more specific than the default, so it wins for kServer while the default
    // through en0 stays in place for the bound dial.
    return hostnet::RunDarwinRoute(ctx_, {"-n", "add", "-host", kServer, "-interface",
                                          utun->name()});
  }));
  auto route = OnMac([&] { return hostnet::LookupRoute(ctx_, kServer, false); });
  ASSERT_TRUE(route) << route.error().message();
  EXPECT_EQ(route->interface, utun->name());

  // Unbound, the connection attempt goes into the utun device.
  auto [unbound_ctx, cancel] = base::WithCancel(ctx_);
  // Written by the dial thread and read only after Join, which is what makes the access ordered.
  std::optional<base::Result<std::unique_ptr<hostnet::Conn>>> unbound;
  base::Thread unbound_dial;
  // The context is copied into the thread's lambda as well, because the dial goes on after this
  // outer lambda and its own copy are gone.
  ASSERT_TRUE(mac_->RunInside([&, dial_ctx = unbound_ctx] {
    // On Linux a new thread inherits the network namespace of the one that starts it, so the dial
    // stays on the Mac side after RunInside has returned.
    unbound_dial = base::Thread([&, dial_ctx] {
      unbound = hostnet::BoundInterfaceDialer(0).DialContext(dial_ctx, "tcp", listener.address());
    });
  }));
  EXPECT_TRUE(SawSynToServer(*utun));
  // Nothing answers the SYN that went into the utun, so the dial is still pending. Cancel has to
  // come before Join, or Join would wait on it.
  cancel();
  unbound_dial.Join();
  ASSERT_TRUE(unbound.has_value());
  ASSERT_FALSE(*unbound);
  // Being cancelled, not refused or unreachable, shows the attempt was still under way.
  EXPECT_TRUE(base::Is(unbound->error(), base::ErrCanceled)) << unbound->error().message();

  // Bound to en0, it reaches the listener on the physical side.
  auto conn = OnMac([&]() -> base::Result<std::unique_ptr<hostnet::Conn>> {
    // Made inside the namespace, because both the default route and the index of en0 are looked up
    // there and interface indexes are per namespace.
    auto dialer = hostnet::PhysicalInterfaceDialer(ctx_);
    if (!dialer) return base::Fail(dialer.error());
    EXPECT_EQ(dialer->interface_index(), *platform::InterfaceIndex("en0"));
    return dialer->DialContext(ctx_, "tcp", listener.address());
  });
  ASSERT_TRUE(conn) << conn.error().message();
  // The source address tells which way it left: through the utun it would not be the address of
  // en0. The colon ends the host part, as the port varies.
  EXPECT_TRUE((*conn)->LocalAddr().starts_with(std::string(kMacAddress) + ":"))
      << (*conn)->LocalAddr();
  // Taking the connection from the listener itself proves that it arrived on the physical side,
  // and the bytes read below must be the ones written to conn.
  const int accepted = listener.Accept();
  ASSERT_GE(accepted, 0);
  const std::string_view hello = "hello";
  auto wrote = (*conn)->Write(std::as_bytes(std::span(hello)));
  ASSERT_TRUE(wrote) << wrote.error().message();
  char got[5] = {};
  EXPECT_EQ(::read(accepted, got, sizeof got), 5);
  EXPECT_EQ(std::string_view(got, 5), "hello");
  ::close(accepted);
}

}  // namespace
}  // namespace trelm
