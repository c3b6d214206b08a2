/*
 * Runs the manager's DNS steps one at a time through the probe, with queued answers from a fake
 * DNS manager. An activation failure must publish its code and leave a barrier in, while the
 * reconcile takeover and the restore are checked by the error they return and the DNS status they
 * keep. Where nothing is queued, the fake answers as a working takeover would, so each case queues
 * only the answer that matters to it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "guardian/manager/test_fakes.h"

namespace trelm::guardian {
namespace {

using testing::ManagerFixture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The status comes with the error, as the steps keep it even when the call fails.
DNSResult Failed(std::string text) {
  return DNSResult{.status = DNSStatus{.State = "unknown"}, .result = base::Fail(base::Error(std::move(text)))};
}
// The call itself succeeds, so only the state it reports can make a step fail.
DNSResult Reads(std::string state) { return DNSResult{.status = DNSStatus{.State = std::move(state)}}; }

class DNSStepsTest : public ManagerFixture {};

TEST_F(DNSStepsTest, EveryTakeoverFailureHasItsCodeAndLeavesTheMachineBlocked) {
  struct Case {
    std::string name;
    std::optional<DNSResult> ensure, inspect;
    std::string code;
    std::string error;
    std::string kept_state;
  };
  // The last case shows the normalizing: "half" is no known state, so both the error text and the
  // kept status say "unknown".
  const std::vector<Case> cases = {
      {"takeover fails", Failed("networksetup: exit 1"), std::nullopt, "dns_takeover_failed",
       "take over DNS: networksetup: exit 1", "unknown"},
      {"inspection fails", std::nullopt, Failed("scutil: exit 1"), "dns_verification_failed",
       "verify managed DNS: scutil: exit 1", "unknown"},
      {"inspection reads unmanaged", std::nullopt, Reads("unmanaged"), "dns_verification_failed",
       "verify managed DNS: state is \"unmanaged\"", "unmanaged"},
      {"inspection reads nonsense", std::nullopt, Reads("half"), "dns_verification_failed",
       "verify managed DNS: state is \"unknown\"", "unknown"},
  };
  for (const auto& c : cases) {
    // Each failure runs with and without a barrier, as the manager installs one only if none is
    // proven.
    for (bool barrier_proven : {false, true}) {
      SCOPED_TRACE(c.name + (barrier_proven ? " behind a proven barrier" : " without a barrier"));
      Build();
      if (barrier_proven) {
        ASSERT_TRUE(probe->install(Ctx(), BarrierContext{.blockOnly = true}).has_value());
      }
      if (c.ensure) dns->ensure.push_back(*c.ensure);
      if (c.inspect) dns->inspect.push_back(*c.inspect);
      // Drops the setup's own barrier.Install from the log, so that the count below covers only
      // what ensureDNS does.
      calls.Clear();

      auto result = probe->ensureDNS(Ctx(), testing::HealthyState(42));

      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), c.error);
      guardianapi::Status status = manager->Status();
      EXPECT_EQ(status.LastError, c.code);
      EXPECT_EQ(status.ProtectionState, "blocked");
      EXPECT_EQ(status.DNSState, c.kept_state);
      EXPECT_EQ(calls.Count("barrier.Install"), barrier_proven ? 0u : 1u);
      // The proof ends at the same value whether the barrier was there before or was installed by
      // the failure.
      EXPECT_EQ(probe->proof(), 2);
    }
  }
}

TEST_F(DNSStepsTest, ARecoveryBarrierThatFailsTooIsJoinedAndShowsNeedsAttention) {
  Build();
  dns->ensure.push_back(Failed("networksetup: exit 1"));
  // With no barrier in, the status may not claim "blocked". The takeover error stays first in the
  // joined text, and its code stays the published one.
  barrier->install_results.push_back(base::Fail(base::Error("route: File exists")));
  auto result = probe->ensureDNS(Ctx(), testing::HealthyState(42));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "take over DNS: networksetup: exit 1\nroute: File exists");
  EXPECT_EQ(manager->Status().ProtectionState, "needs_attention");
  EXPECT_EQ(manager->Status().LastError, "dns_takeover_failed");
}

TEST_F(DNSStepsTest, ATakeoverThatWorksKeepsTheStatusForTheNextPublication) {
  Build();
  ASSERT_TRUE(probe->ensureDNS(Ctx(), testing::HealthyState(42)).has_value());
  EXPECT_EQ(probe->dns(), (DNSStatus{.State = "managed", .Service = "Wi-Fi", .Servers = {"127.0.0.1"}}));
  EXPECT_THAT(calls.Calls(), ElementsAre("dns.Ensure", "dns.Inspect"));

  // The takeover still answers as usual here; the inspection alone turns the outcome to
  // "not_needed", which is accepted.
  dns->inspect.push_back(Reads("not_needed"));
  EXPECT_TRUE(probe->ensureDNS(Ctx(), testing::HealthyState(42)).has_value());
}

TEST_F(DNSStepsTest, TheReconcileTakeoverOnlyReturnsItsError) {
  Build();
  dns->inspect.push_back(Reads("unmanaged"));
  auto result = probe->reconcileDNS(Ctx());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "verify managed DNS: state is \"unmanaged\"");
  // The same reading during activation would install a barrier and publish a code; here both the
  // barrier and the published state stay untouched.
  EXPECT_EQ(calls.Count("barrier."), 0u);
  EXPECT_EQ(manager->Status().ProtectionState, "off");
  EXPECT_EQ(probe->dns().State, "unmanaged");
}

TEST_F(DNSStepsTest, ARestoreMustLeaveTheDNSGivenBack) {
  struct Case {
    std::string name;
    DNSResult restore;
    std::string error;
    std::string kept;
  };
  // In the third case the call succeeds and the state alone fails it. In the fourth the call's
  // error comes back unchanged, with no prefix, and "unknown" is kept.
  const std::vector<Case> cases = {
      {"given back", Reads("unmanaged"), "", "unmanaged"},
      {"not needed", Reads("not_needed"), "", "not_needed"},
      {"still managed", Reads("managed"), "DNS restore left state \"managed\"", "managed"},
      {"restore call fails", Failed("networksetup: exit 1"), "networksetup: exit 1", "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Build();
    dns->restore.push_back(c.restore);
    auto result = probe->restoreDNS(Ctx());
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value());
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), c.error);
    }
    EXPECT_EQ(probe->dns().State, c.kept);
  }
}

TEST_F(DNSStepsTest, ALaterFailureDoesNotHideADNSActivationFailure) {
  Build();
  probe->needsAttention("on", "dns_takeover_failed");
  probe->unlessDNSFailure("core_restart_failed");
  EXPECT_EQ(manager->Status().LastError, "dns_takeover_failed");
  // A direct needsAttention replaces the DNS code. The guard looks only at the last error, so the
  // next general code gets through again.
  probe->needsAttention("on", "core_unexpected_exit");
  probe->unlessDNSFailure("core_restart_failed");
  EXPECT_EQ(manager->Status().LastError, "core_restart_failed");
}

}  // namespace
}  // namespace trelm::guardian
