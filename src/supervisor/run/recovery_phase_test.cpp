/*
 * Drives the recoverer through a scripted underlay manager, with transports and runtime state
 * faked by a counter and flags that a test can change between recoveries. The full recovery tests
 * let prepareRunPathRecoverer consume the first scripted observation, then call Recover several
 * times on the same object, so later expectations depend on what earlier calls left behind. The
 * last test adds a real liveMutator as the route-change gate.
 */
#include "supervisor/run/recovery_phase.h"

#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "supervisor/transport/mutator.h"
#include "supervisor/underlay/recovery_error.h"

namespace trelm::supervisor::detail {
namespace {

using testing::ElementsAre;

// The prefix is the same in each snapshot, so only the interface and gateway tell two of them
// apart. The gateway must parse, since its result is dereferenced directly.
UnderlaySnapshot Underlay(std::string iface, std::string_view gw) {
  return *newUnderlaySnapshot(iface, *base::ParseAddr(gw), {*base::ParsePrefix("10.0.0.2/24")});
}

struct scriptedUnderlay final : underlayManager {
  std::vector<base::Result<UnderlaySnapshot>> observations;
  base::Status capture = base::Ok();
  std::vector<std::string> rebound;  // "<previous interface>-><next interface>"
  int ipv6Blocks = 0;
  std::function<void()> onValidate;  // runs when the capture is checked

  base::Result<UnderlaySnapshot> Observe(const base::Context&) override {
    auto next = observations.front();
    // The last entry stays and is returned from then on: with {en0, en1}, the start sees en0 and
    // each later observation sees en1. At least one entry must be set before the first call.
    if (observations.size() > 1) observations.erase(observations.begin());
    return next;
  }
  base::Status ValidateCapture(const base::Context&, const tunHandle&) override {
    // The hook is cleared before it runs, so it fires on one validation only and later recoveries
    // do not repeat it.
    if (onValidate) std::exchange(onValidate, nullptr)();
    return capture;
  }
  base::Status Rebind(const base::Context&, const tunHandle&, const UnderlaySnapshot& previous,
                      const UnderlaySnapshot& next, const std::vector<std::string>&,
                      const std::vector<std::string>&) override {
    rebound.push_back(previous.Interface + "->" + next.Interface);
    return base::Ok();
  }
  base::Status BlockIPv6(const base::Context&) override {
    ++ipv6Blocks;
    return base::Ok();
  }
};

TEST(RunPathRecoveryTest, RuntimeChecksInOrder) {
  struct Case {
    recoveredRuntime state;
    std::string error;
  };
  // Each of the first four rows clears the failure of the row above, so the next check in order
  // becomes the first to fail. The last two rows pass: one does not require UDP, the other
  // requires it and has it ready.
  const std::vector<Case> cases = {
      {{}, "main transport is unhealthy"},
      {{.tunnelHealthy = true}, "DNS listener is unavailable"},
      {{.tunnelHealthy = true, .dnsListening = true}, "capture routes are not installed"},
      {{.tunnelHealthy = true, .dnsListening = true, .routesInstalled = true, .udpRequired = true},
       "UDP transport is unhealthy"},
      {{.tunnelHealthy = true, .dnsListening = true, .routesInstalled = true}, ""},
      {{.tunnelHealthy = true, .dnsListening = true, .routesInstalled = true, .udpRequired = true,
        .udpReady = true},
       ""},
  };
  for (const Case& c : cases) {
    auto got = checkRecoveredRuntime(c.state);
    EXPECT_EQ(got ? std::string() : got.error().message(), c.error);
  }
}

// The lambdas capture this, so the wiring must outlive the recoverer built from Inputs(), and a
// change to runtime in a test is seen by the next check.
struct RecoveryWiring {
  std::shared_ptr<scriptedUnderlay> underlay = std::make_shared<scriptedUnderlay>();
  recoveredRuntime runtime{.tunnelHealthy = true, .dnsListening = true, .routesInstalled = true};
  int transportRecoveries = 0;

  pathRecoveryInputs Inputs() {
    return {.underlay = underlay,
            .recoverTransports =
                [this](const base::Context&) {
                  ++transportRecoveries;
                  return base::Ok();
                },
            .tun = {.Name = "utun3"},
            .store = std::make_shared<bypassStore>(),
            .runtime = [this] { return runtime; },
            .engine = std::make_shared<confirm::Engine>(confirm::Engine::Options{})};
  }
};

TEST(RunPathRecoveryTest, NoRecovererWithoutCaptureOrAFirstObservation) {
  RecoveryWiring wiring;
  wiring.underlay->observations = {base::Fail(base::Error("no default route"))};
  EXPECT_EQ(prepareRunPathRecoverer(base::Context::Background(), {.NoHijack = true},
                                    wiring.Inputs()),
            nullptr);
  base::LogCapture log;
  EXPECT_EQ(prepareRunPathRecoverer(base::Context::Background(), {}, wiring.Inputs()), nullptr);
  EXPECT_THAT(log.Messages(), ElementsAre("network path recovery unavailable: the initial "
                                          "underlay observation failed: no default route"));
}

TEST(RunPathRecoveryTest, RecoversFromTheStartUnderlayAndVerifiesTheRuntime) {
  RecoveryWiring wiring;
  wiring.underlay->observations = {Underlay("en0", "192.168.1.1"), Underlay("en1", "10.0.0.1")};
  auto recovery = prepareRunPathRecoverer(base::Context::Background(), {}, wiring.Inputs());
  ASSERT_NE(recovery, nullptr);
  auto [done, err] = recovery->operation().Recover(base::Context::Background(), {.Reason = "t"});
  EXPECT_FALSE(err);
  EXPECT_EQ(done.State, "succeeded");
  EXPECT_THAT(wiring.underlay->rebound, ElementsAre("en0->en1"));
  EXPECT_EQ(wiring.transportRecoveries, 1);

  // The underlay still reports en1, so what changes here is the runtime flag: the recovery gets as
  // far as the verify stage and is blocked there by checkRecoveredRuntime.
  wiring.runtime.routesInstalled = false;
  auto [blocked, failure] =
      recovery->operation().Recover(base::Context::Background(), {.Reason = "t"});
  ASSERT_TRUE(failure);
  EXPECT_EQ(blocked.State, "blocked");
  EXPECT_EQ(blocked.Stage, "verify");
  EXPECT_THAT(failure->message(), testing::HasSubstr("capture routes are not installed"));

  wiring.runtime.routesInstalled = true;
  wiring.underlay->capture = base::Fail(NewPathRecoveryError(kCodeCaptureMissing, "gone"));
  auto [missing, why] = recovery->operation().Recover(base::Context::Background(), {});
  EXPECT_EQ(missing.ErrorCode, "capture_missing");
}

// A recovery that meets the stop's route restore changes no route: its IPv6 block and its
// rebind pass the live mutator's gate.
TEST(RunPathRecoveryTest, NoRouteChangeOnceTheStopsRestoreHasBegun) {
  RecoveryWiring wiring;
  wiring.underlay->observations = {Underlay("en0", "192.168.1.1"), Underlay("en1", "10.0.0.1")};
  struct noSlot final : linkSwapper {
    std::string currentLink() const override { return "OLD"; }
    base::Status swapTo(const std::string&) override { return base::Ok(); }
  } slot;
  // Declared before the recoverer because the gate lambda captures it by reference.
  liveMutator mutator(slot, nullptr);
  auto inputs = wiring.Inputs();
  inputs.changeRoutes = [&](const std::function<base::Status()>& change) {
    return mutator.changeRoutes(change);
  };
  auto recovery = prepareRunPathRecoverer(base::Context::Background(), {}, std::move(inputs));
  ASSERT_NE(recovery, nullptr);
  auto [first, err] = recovery->operation().Recover(base::Context::Background(), {.Reason = "t"});
  EXPECT_FALSE(err) << err->message();
  EXPECT_EQ(wiring.underlay->ipv6Blocks, 1);
  EXPECT_THAT(wiring.underlay->rebound, ElementsAre("en0->en1"));

  // The restore begins between the IPv6 block and the rebind: the rebind changes nothing.
  wiring.underlay->observations = {Underlay("en2", "10.0.0.1")};
  // The wrapped restore runs inside ValidateCapture, which comes after the IPv6 block. The block
  // has therefore passed the gate, taking the count from 1 to 2, while the rebind finds it closed
  // and the list keeps its single entry.
  wiring.underlay->onValidate = mutator.guardRouteRestore([] {});
  auto [stopped, failure] =
      recovery->operation().Recover(base::Context::Background(), {.Reason = "t"});
  ASSERT_TRUE(failure);
  EXPECT_EQ(stopped.Stage, "rebind_underlay");
  EXPECT_EQ(wiring.underlay->ipv6Blocks, 2);
  EXPECT_THAT(wiring.underlay->rebound, ElementsAre("en0->en1"));

  // Now the gate is closed from the start: even the IPv6 block is refused, so the count stays at 2
  // and the recovery ends at the earlier stage, validate_capture.
  auto [later, refused] =
      recovery->operation().Recover(base::Context::Background(), {.Reason = "t"});
  ASSERT_TRUE(refused);
  EXPECT_EQ(later.Stage, "validate_capture");
  EXPECT_EQ(wiring.underlay->ipv6Blocks, 2);
}

}  // namespace
}  // namespace trelm::supervisor::detail
