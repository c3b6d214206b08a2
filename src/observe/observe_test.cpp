/*
 * Runs the observation over Machine, a fake whose sources answer from a route table and stored
 * results, and checks the facts, the recorded errors and the list of unobservable items. Most
 * tests start from a healthy machine and break one part of it by editing the table, replacing a
 * result or clearing a source. The last two cover the choice of a probe address and the JSON form.
 */
#include "observe/observe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "base/json_writer.h"

namespace trelm::observe {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A machine whose routes are a table of answers; an address not in it fails to look up.
struct Machine {
  base::Result<std::string> tun = std::string("utun7");
  std::map<std::string, RouteResult> routes = {{"1.1.1.1", {"utun7", false}}, {"129.1.1.1", {"utun7", false}}};
  base::Result<RuntimeResult> runtime = RuntimeResult{.TunnelHealthy = true};

  // The functions capture this: the Machine must outlive the Deps, and a change to its fields
  // shows in the next call even through Deps made earlier.
  Deps Sources() {
    Deps deps;
    deps.TunName = [this] { return tun; };
    deps.BarrierCIDRs = [] { return barriercidr::Blocking(); };
    deps.LookupRoute = [this](const base::Context&, std::string_view to, bool) -> base::Result<RouteResult> {
      auto found = routes.find(std::string(to));
      if (found == routes.end()) return base::Fail(base::Errorf("route to {}: not in table", to));
      return found->second;
    };
    deps.InspectDNS = [](const base::Context&) -> base::Result<DNSResult> {
      return DNSResult{.Servers = {"127.0.0.1"}, .Enabled = true};
    };
    deps.FetchRuntime = [this] { return runtime; };
    deps.DirectEgress = [](const base::Context&) -> base::Result<Tristate> { return Tristate::True; };
    // Now and NotApplicable are left empty, so no time is taken and every item applies.
    return deps;
  }
};

const base::Context kCtx = base::Context::Background();

TEST(ObserveTest, AProtectedMachineIsObservedWhole) {
  Machine machine;
  const ObservedState seen = Observe(kCtx, machine.Sources());
  EXPECT_EQ(seen.CaptureOK, Tristate::True);
  EXPECT_EQ(seen.CaptureInterface, "utun7");
  // False, not unknown: the barrier probe has a route and it does not reject.
  EXPECT_EQ(seen.BarrierPresent, Tristate::False);
  EXPECT_EQ(seen.DNSManaged, Tristate::True);
  EXPECT_THAT(seen.DNSServers, ElementsAre("127.0.0.1"));
  EXPECT_EQ(seen.CoreSocket, Tristate::True);
  EXPECT_EQ(seen.TunnelHealthy, Tristate::True);
  EXPECT_EQ(seen.DirectEgressOK, Tristate::True);
  EXPECT_THAT(seen.Errors, IsEmpty());
  EXPECT_THAT(UnobservableItems(seen), IsEmpty());
}

TEST(ObserveTest, TheCaptureStepJudgesEveryProbe) {
  struct Case {
    const char* name;
    base::Result<std::string> tun;
    std::map<std::string, RouteResult> routes;
    Tristate capture;
    std::string interface;
    std::vector<ObserveError> errors;
  };
  // The empty name and the failed read come with no routes on purpose: if the step went on to a
  // lookup, a "not in table" error would appear. When only the second lookup fails, the interface
  // found by the first probe remains beside an unknown capture.
  const std::vector<Case> cases = {
      {"an empty TUN name", std::string(""), {}, Tristate::False, "", {}},
      {"the second half leaves through the physical interface",
       std::string("utun7"),
       {{"1.1.1.1", {"utun7", false}}, {"129.1.1.1", {"en0", false}}},
       Tristate::False,
       "en0",
       {}},
      {"the second lookup fails",
       std::string("utun7"),
       {{"1.1.1.1", {"utun7", false}}},
       Tristate::Unknown,
       "utun7",
       {{"capture_ok", "route to 129.1.1.1: not in table"}}},
      {"the runtime read fails", base::Fail(base::Error("dial: timeout")), {}, Tristate::Unknown, "",
       {{"capture_ok", "dial: timeout"}}},
  };
  for (const auto& c : cases) {
    Machine machine;
    machine.tun = c.tun;
    machine.routes = c.routes;
    Deps deps = machine.Sources();
    // With these sources gone their steps record nothing, and the egress source that remains
    // cannot fail, so Errors holds the capture step's entries alone.
    deps.FetchRuntime = nullptr;
    deps.InspectDNS = nullptr;
    deps.BarrierCIDRs = nullptr;
    const ObservedState seen = Observe(kCtx, deps);
    EXPECT_EQ(seen.CaptureOK, c.capture) << c.name;
    EXPECT_EQ(seen.CaptureInterface, c.interface) << c.name;
    EXPECT_EQ(seen.Errors, c.errors) << c.name;
  }
}

TEST(ObserveTest, AStoppedCoreIsObservedAsNothingCapturedAndNoTunnel) {
  Machine machine;
  base::Error absent("no Core is serving its control socket: connection refused");
  absent.WithSentinel(ErrCoreAbsent);
  // One error feeds both sources, as the single cached read does in the live ones.
  machine.tun = base::Fail(absent);
  machine.runtime = base::Fail(absent);
  const ObservedState seen = Observe(kCtx, machine.Sources());
  // False although the table still sends both probes to utun7: the step returns before it looks up
  // a route.
  EXPECT_EQ(seen.CaptureOK, Tristate::False);
  EXPECT_EQ(seen.CoreSocket, Tristate::False);
  EXPECT_EQ(seen.TunnelHealthy, Tristate::False);
  // One entry, not two, because the capture step records nothing for an absent Core.
  EXPECT_THAT(seen.Errors, ElementsAre(ObserveError{"core_socket", absent.message()}));
  // An item with an error is not necessarily unobservable: core_socket has a definite value,
  // False.
  EXPECT_THAT(UnobservableItems(seen), IsEmpty());

  // A Core that answers nothing useful proves nothing about the capture or the tunnel.
  machine.tun = base::Fail(base::Error("read runtime: timeout"));
  // The same failure without the sentinel: the socket is still False, but capture and tunnel
  // become unknown, and this time the capture step records its error too.
  machine.runtime = base::Fail(base::Error("read runtime: timeout"));
  const ObservedState silent = Observe(kCtx, machine.Sources());
  EXPECT_EQ(silent.CoreSocket, Tristate::False);
  EXPECT_THAT(UnobservableItems(silent), ElementsAre("capture_ok", "tunnel_healthy"));
  EXPECT_THAT(silent.Errors, ElementsAre(ObserveError{"capture_ok", "read runtime: timeout"},
                                         ObserveError{"core_socket", "read runtime: timeout"}));
}

TEST(ObserveTest, TheBarrierIsARejectRouteForItsProbe) {
  Machine machine;
  // This also moves the first capture probe off utun7; only the barrier is checked here.
  machine.routes["1.1.1.1"] = {"lo0", true};
  EXPECT_EQ(Observe(kCtx, machine.Sources()).BarrierPresent, Tristate::True);
  // The single-fact call runs the same step and must agree with the full observation.
  EXPECT_EQ(BarrierPresent(kCtx, machine.Sources()), Tristate::True);
  machine.routes.erase("1.1.1.1");
  const ObservedState unknown = Observe(kCtx, machine.Sources());
  EXPECT_EQ(unknown.BarrierPresent, Tristate::Unknown);
  // Index 1, because the capture step looks up the same missing address first and its error takes
  // index 0.
  EXPECT_EQ(unknown.Errors.at(1).Item, "barrier_present");
}

TEST(ObserveTest, NoSourcesLeaveEveryFactUnknownWithoutErrors) {
  // An empty std::function tests false, so each step returns before calling its source and has no
  // failure to record.
  const ObservedState seen = Observe(kCtx, Deps{});
  EXPECT_THAT(seen.Errors, IsEmpty());
  EXPECT_THAT(UnobservableItems(seen), ElementsAre("capture_ok", "barrier_present", "dns_managed", "core_socket",
                                                   "tunnel_healthy", "direct_egress"));
}

TEST(ObserveTest, NotApplicableItemsAreSkipped) {
  Machine machine;
  Deps deps = machine.Sources();
  deps.NotApplicable = {"barrier_present"};
  const ObservedState no_barrier = Observe(kCtx, deps);
  EXPECT_EQ(no_barrier.BarrierPresent, Tristate::Unknown);
  EXPECT_EQ(no_barrier.DirectEgressOK, Tristate::Unknown) << "the egress step goes with the barrier step";
  // Both facts are unknown, but barrier_present is left out as not applicable, while direct_egress
  // still counts as applicable.
  EXPECT_THAT(UnobservableItems(no_barrier), ElementsAre("direct_egress"));

  int probes = 0;
  deps.NotApplicable = {"direct_egress"};
  // Replaced by a source that counts its calls, to show which entry point probes.
  deps.DirectEgress = [&](const base::Context&) -> base::Result<Tristate> {
    ++probes;
    return Tristate::False;
  };
  // Observe still probes, since its egress step depends on barrier_present; the standalone
  // DirectEgress checks its own item and returns first. Two calls therefore make one probe.
  EXPECT_EQ(Observe(kCtx, deps).DirectEgressOK, Tristate::False);
  EXPECT_EQ(DirectEgress(kCtx, deps), Tristate::Unknown);
  EXPECT_EQ(probes, 1) << "DirectEgress does not probe an item that does not apply";
  // This observation probes once more, so it has to come after the count is checked.
  EXPECT_THAT(UnobservableItems(Observe(kCtx, deps)), IsEmpty());
}

TEST(ObserveTest, BarrierProbeAddresses) {
  const std::pair<const char*, const char*> cases[] = {
      {"0.0.0.0/2", "1.1.1.1"},         {"64.0.0.0/2", "64.0.0.1"},   {"192.0.2.0/24", "192.0.2.1"},
      {"203.0.113.9/32", "203.0.113.9"}, {"c000::/2", "c000::1"},      {"2001:db8::1/128", "2001:db8::1"},
      {"10.0.0.1", "10.0.0.1"},          {"bogus/8", "bogus"},
  };
  for (const auto& [prefix, probe] : cases) EXPECT_EQ(BarrierProbeAddress(prefix), probe) << prefix;
}

TEST(ObserveTest, TheJsonFormLeavesOutWhatIsEmpty) {
  ObservedState seen;
  seen.CaptureOK = Tristate::True;
  auto bare = base::json::Encode(ToJson(seen));
  ASSERT_TRUE(bare);
  // The empty interface, server list, errors and not-applicable list leave no key, while unknown
  // facts are still written. The unset time prints as year 1.
  EXPECT_EQ(*bare,
            R"({"observed_at":"0001-01-01T00:00:00Z","capture_ok":"true","barrier_present":"unknown",)"
            R"("dns_managed":"unknown","core_socket":"unknown","tunnel_healthy":"unknown",)"
            R"("direct_egress":"unknown"})");
  seen.Errors = {{"core_socket", "refused"}};
  seen.NotApplicable = {"dns_managed"};
  auto full = base::json::Encode(ToJson(seen));
  ASSERT_TRUE(full);
  // The closing brace in the expected text pins these two as the last keys, in this order.
  EXPECT_THAT(*full, ::testing::HasSubstr(R"("errors":[{"item":"core_socket","err":"refused"}],)"
                                          R"("not_applicable":["dns_managed"]})"));
}

}  // namespace
}  // namespace trelm::observe
