/*
 * Exercises darwinUnderlayManager's capture check and network observation, plus the parsing
 * helpers beside it, against canned answers. The manager reaches the system through std::function
 * fields; FakeSystem fills the five query hooks and leaves the command runner empty, since neither
 * operation tested here is expected to run a command. Each test sets up or breaks the fake, calls
 * the manager, then compares the exact error text, its recovery code and, for the capture check,
 * the ordered list of destinations looked up. The helper tests pass text or raw bytes directly,
 * and the last one reads this host's real interfaces.
 */
#include "supervisor/underlay/manager.h"

#include <gtest/gtest.h>

#include <map>

#include "supervisor/underlay/recovery_error.h"
#include "support/macos_netstat_samples.h"

namespace trelm::supervisor::detail {
namespace {

using hostnet::DarwinRouteSelection;

// A macOS `netstat -rn -f inet` while the Guardian's barrier masks the capture halves; the
// stand-in prints the same text from its Linux table.
constexpr std::string_view kBarrierTable = testsupport::kBarrierNetstat;

// The defaults describe a healthy IPv4 network on en0 without IPv6, so a test overrides just the
// answer it wants to break.
struct FakeSystem {
  // Keyed by the exact destination text; a destination left out makes its lookup fail, which is
  // how a row scripts a failing query.
  std::map<std::string, base::Result<DarwinRouteSelection>> routes;
  // Destinations in the order asked, so a test can prove that checking stopped at the first
  // failure.
  std::vector<std::string> looked;
  base::Result<std::string> table = std::string(kBarrierTable);
  base::Result<bool> ipv6 = false;
  base::Result<hostnet::DefaultRoute> defaultRoute =
      hostnet::DefaultRoute{.gateway = "192.168.1.1", .interface = "en0"};
  base::Result<std::vector<base::IPPrefix>> prefixes =
      std::vector<base::IPPrefix>{*base::ParsePrefix("192.168.1.23/24")};

  // The hooks capture this and read the fields at call time. The FakeSystem must therefore outlive
  // the manager and stay at the same address, and a field changed after this call still takes
  // effect.
  darwinUnderlayManager manager() {
    darwinUnderlayManager m;
    m.routeLookup = [this](const base::Context&, std::string_view dst, bool) {
      // Recorded before the search, so a lookup that fails also appears in the list.
      looked.emplace_back(dst);
      auto found = routes.find(std::string(dst));
      if (found == routes.end()) {
        return base::Result<DarwinRouteSelection>(base::Fail(base::Error("route: not in table")));
      }
      return found->second;
    };
    m.ipv4Table = [this](const base::Context&) { return table; };
    m.ipv6Capability = [this] { return ipv6; };
    m.defaultRoute = [this](const base::Context&) { return defaultRoute; };
    m.interfacePrefixes = [this](const std::string&) { return prefixes; };
    return m;
  }
};

DarwinRouteSelection On(std::string iface) { return {.interface = std::move(iface)}; }
// The interface stays empty here, which is why an error about a foreign reject route reads:
// selected "".
DarwinRouteSelection Reject(std::string gw) { return {.gateway = std::move(gw), .reject = true}; }

std::string Code(const base::Error& err) { return pathRecoveryErrorCode(err); }

TEST(ValidateCaptureTest, Table) {
  tunHandle tun{.Name = "utun4"};
  struct Case {
    std::string name;
    std::map<std::string, base::Result<DarwinRouteSelection>> routes;
    base::Result<std::string> table;
    base::Result<bool> ipv6;
    std::string error;  // empty: valid
    std::vector<std::string> looked;
  };
  // Failures of the check share this code prefix, including those where a query itself failed: an
  // unanswered question counts as a missing capture.
  auto missing = [](std::string detail) { return "capture_missing: " + detail; };
  std::string table(kBarrierTable);
  std::vector<Case> cases = {
      {"both halves on the utun, no IPv6",
       {{"1.1.1.1", On("utun4")}, {"129.1.1.1", On("utun4")}}, table, false, "",
       {"1.1.1.1", "129.1.1.1"}},
      {"beneath the barrier the table decides",
       {{"1.1.1.1", Reject("127.0.0.1")}}, table, false, "", {"1.1.1.1"}},
      {"a barrier over a table without the halves",
       {{"1.1.1.1", Reject("127.0.0.1")}}, std::string("0/1 127.0.0.1 UGSRc lo0\n"), false,
       missing("IPv4 capture 0/1 beneath the barrier is on \"lo0\", want \"utun4\""), {"1.1.1.1"}},
      {"only one half beneath the barrier",
       {{"1.1.1.1", Reject("127.0.0.1")}}, std::string("0/1 10.66.0.1 UGSc utun4\n"), false,
       missing("IPv4 capture 128.0/1 beneath the barrier is on \"\", want \"utun4\""),
       {"1.1.1.1"}},
      {"the table cannot be read",
       {{"1.1.1.1", Reject("127.0.0.1")}}, base::Fail(base::Error("exit status 1")), false,
       missing("read IPv4 routing table beneath the barrier: exit status 1"), {"1.1.1.1"}},
      {"a reject route that is not the barrier",
       {{"1.1.1.1", Reject("10.0.0.1")}}, table, false,
       missing("IPv4 capture for 1.1.1.1 selected \"\", want \"utun4\""), {"1.1.1.1"}},
      {"the upper half leaves on en0",
       {{"1.1.1.1", On("utun4")}, {"129.1.1.1", On("en0")}}, table, false,
       missing("IPv4 capture for 129.1.1.1 selected \"en0\", want \"utun4\""),
       {"1.1.1.1", "129.1.1.1"}},
      {"the lookup fails", {}, table, false,
       missing("query IPv4 capture for 1.1.1.1: route: not in table"), {"1.1.1.1"}},
      {"IPv6 capability unknown",
       {{"1.1.1.1", On("utun4")}, {"129.1.1.1", On("utun4")}}, table,
       base::Fail(base::Error("no interfaces")), missing("detect IPv6 capability: no interfaces"),
       {"1.1.1.1", "129.1.1.1"}},
      {"IPv6 rejected on both probes",
       {{"1.1.1.1", On("utun4")}, {"129.1.1.1", On("utun4")},
        {"2001:4860:4860::8888", Reject("::1")}, {"9000::1", Reject("::1")}},
       table, true, "", {"1.1.1.1", "129.1.1.1", "2001:4860:4860::8888", "9000::1"}},
      {"IPv6 leaking on the second probe",
       {{"1.1.1.1", On("utun4")}, {"129.1.1.1", On("utun4")},
        {"2001:4860:4860::8888", Reject("::1")}, {"9000::1", On("en0")}},
       table, true, missing("IPv6 capture for 9000::1 is not trelm reject"),
       {"1.1.1.1", "129.1.1.1", "2001:4860:4860::8888", "9000::1"}},
      {"IPv6 lookup fails",
       {{"1.1.1.1", On("utun4")}, {"129.1.1.1", On("utun4")}}, table, true,
       missing("query IPv6 capture for 2001:4860:4860::8888: route: not in table"),
       {"1.1.1.1", "129.1.1.1", "2001:4860:4860::8888"}},
  };
  for (auto& c : cases) {
    // Designated initializers have to follow the declaration order; the fields skipped keep their
    // healthy defaults.
    FakeSystem sys{.routes = c.routes, .table = c.table, .ipv6 = c.ipv6};
    auto m = sys.manager();
    auto valid = m.ValidateCapture(base::Context::Background(), tun);
    if (c.error.empty()) {
      EXPECT_TRUE(valid) << c.name << ": " << valid.error().message();
    } else {
      ASSERT_FALSE(valid) << c.name;
      EXPECT_EQ(valid.error().message(), c.error) << c.name;
      EXPECT_EQ(Code(valid.error()), "capture_missing") << c.name;
    }
    EXPECT_EQ(sys.looked, c.looked) << c.name;
  }
}

// Four different causes must yield the same error with nothing after the code: a failed route
// query, failed interface prefixes, a gateway that is not an address (link#6), and a default route
// that leaves through a tunnel.
TEST(ObserveTest, BuildsTheSnapshotOrReportsTheNetworkUnavailable) {
  FakeSystem sys;
  auto m = sys.manager();
  auto s = m.Observe(base::Context::Background());
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Interface, "en0");
  EXPECT_EQ(s->Gateway.String(), "192.168.1.1");
  EXPECT_EQ(s->Generation.size(), 16u);

  // Each breakIt edits a fresh healthy FakeSystem, so exactly one answer is wrong per case.
  struct Case { std::string name; std::function<void(FakeSystem&)> breakIt; };
  std::vector<Case> cases = {
      {"no default route", [](FakeSystem& f) { f.defaultRoute = base::Fail(base::Error("not in table")); }},
      {"no interface", [](FakeSystem& f) { f.prefixes = base::Fail(base::Error("interface not found")); }},
      {"gateway text", [](FakeSystem& f) { f.defaultRoute->gateway = "link#6"; }},
      {"tunnel interface", [](FakeSystem& f) { f.defaultRoute->interface = "utun4"; }},
  };
  for (auto& c : cases) {
    FakeSystem broken;
    c.breakIt(broken);
    auto bm = broken.manager();
    auto failed = bm.Observe(base::Context::Background());
    ASSERT_FALSE(failed) << c.name;
    EXPECT_EQ(failed.error().message(), "network_unavailable: ") << c.name;
    EXPECT_EQ(Code(failed.error()), "network_unavailable") << c.name;
  }
}

// A query killed because its request ended says nothing about the network. The context's own error
// must win over "signal: killed", otherwise a cancelled recovery would be reported as
// network_unavailable.
TEST(ObserveTest, AnEndedRequestReportsItsOwnEnd) {
  FakeSystem sys;
  sys.defaultRoute = base::Fail(base::Error("signal: killed"));
  auto m = sys.manager();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto failed = m.Observe(ctx);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(base::Is(failed.error(), base::ErrCanceled));
  EXPECT_EQ(Code(failed.error()), "recovery_failed");

  // Here the context is still live and the deadline sits inside the query's error, so the wrapped
  // cause has to survive as well.
  sys.defaultRoute = base::Fail(base::Wrap(base::Error(base::ErrDeadlineExceeded), "route get"));
  auto late = m.Observe(base::Context::Background());
  ASSERT_FALSE(late);
  EXPECT_TRUE(base::Is(late.error(), base::ErrDeadlineExceeded));
}

// When a destination repeats, the later row replaces the earlier: 128.0/1 goes lo0, utun4, en0 and
// ends as en0. A row needs a fourth field for the interface, so "0/1 utun4 USc" contributes
// nothing.
TEST(UnderlayTableTest, SplitsTheCaptureHalvesLastLineWins) {
  auto halves = darwinSplitDefaultInterfaces(kBarrierTable);
  EXPECT_EQ(halves, (std::map<std::string, std::string>{{"0/1", "utun4"}, {"128.0/1", "utun4"}}));
  EXPECT_EQ(darwinSplitDefaultInterfaces("128.0/1 127.0.0.1 UGSRc lo0\n"
                                         "128.0/1 10.66.0.1 UGSc utun4\n"
                                         "128.0/1 192.168.1.1 UGSc en0\n"),
            (std::map<std::string, std::string>{{"128.0/1", "en0"}}));
  EXPECT_TRUE(darwinSplitDefaultInterfaces("0/1 utun4 USc\n").empty()) << "three fields only";
}

TEST(InterfacePrefixTest, FromAddressAndMask) {
  // Builds a string from byte values, so zero bytes are kept where a plain string literal would
  // end at the first one.
  auto bytes = [](std::initializer_list<int> b) {
    std::string out;
    for (int v : b) out.push_back(static_cast<char>(v));
    return out;
  };
  std::string v4 = bytes({192, 168, 1, 23});
  std::string mapped = bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 5});
  std::string v6 = bytes({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x1c, 0x2a, 0x5b, 0xff, 0xfe, 1, 0, 2});
  std::string mask24 = bytes({255, 255, 255, 0});
  std::string mask64 = std::string(8, '\xff') + std::string(8, '\0');
  // 120 one bits; less the 96 bits of the mapped prefix that leaves /24.
  std::string mask120 = std::string(15, '\xff') + std::string(1, '\0');
  // 80 one bits end inside the 96-bit mapped prefix, so no IPv4 length can be derived.
  std::string mask80 = std::string(10, '\xff') + std::string(6, '\0');
  struct Case { std::string name, addr, mask, want; };
  std::vector<Case> cases = {
      {"IPv4 keeps its host bits", v4, mask24, "192.168.1.23/24"},
      {"IPv6 keeps its host bits", v6, mask64, "fe80::1c2a:5bff:fe01:2/64"},
      {"mapped with a long mask", mapped, mask120, "10.0.0.5/24"},
      {"mapped with an IPv4 mask", mapped, mask24, "10.0.0.5/24"},
      {"no address", "", mask24, "nil interface address"},
      {"holes in the mask", v4, bytes({255, 255, 0, 255}), "invalid interface mask"},
      {"empty mask", v4, bytes({0, 0, 0, 0}), "invalid interface mask"},
      {"odd address length", bytes({1, 2, 3}), mask24, "invalid interface address"},
      {"mapped with a short mask", mapped, mask80, "invalid mapped IPv4 mask"},
      {"families differ", v4, mask64, "address and mask family differ"},
  };
  for (const auto& c : cases) {
    auto p = darwinPrefixFromIPNet(c.addr, c.mask);
    // One want column serves both outcomes: the prefix text on success, the error message on
    // failure.
    EXPECT_EQ(p ? p->String() : p.error().message(), c.want) << c.name;
  }
}

TEST(InterfacePrefixTest, LoopbackOfThisHostAndAMissingInterface) {
  auto lo = darwinInterfacePrefixes("lo");
  ASSERT_TRUE(lo) << lo.error().message();
  bool has = false;
  for (const auto& p : *lo) has = has || p.String() == "127.0.0.1/8";
  EXPECT_TRUE(has);
  auto none = darwinInterfacePrefixes("no-such-if9");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "interface not found");
}

}  // namespace
}  // namespace trelm::supervisor::detail
