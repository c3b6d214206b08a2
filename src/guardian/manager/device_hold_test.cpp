/*
 * Checks the order in which the manager holds and drops a Core's device relative to barrier,
 * runner and DNS calls. The fakes write their calls to one shared log, and the tests queue results
 * for the runner and barrier, drive the manager through Up, Down, a settings restart or a crash,
 * then compare positions in that log. Crash recovery runs on its own, so those tests wait for it
 * to finish before they read the log. The probe shows which owner and device the manager holds at
 * the end.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "guardian/manager/test_fakes.h"

namespace trelm::guardian {
namespace {

using testing::CoreProcess;
using testing::ManagerFixture;
using ::testing::Contains;
using ::testing::Not;

// The Core's utun device: held before a Core protects or takes the barrier's place, let go
// only once the barrier, Down or a new Core's device stands in for it.
class DeviceHoldTest : public ManagerFixture {
 public:
  // Where a call stands in the log; the log's size when it is not there.
  std::size_t At(const std::string& call) {
    // The whole entry has to match, arguments included, and the first match counts.
    const auto all = calls.Calls();
    return static_cast<std::size_t>(std::find(all.begin(), all.end(), call) - all.begin());
  }
  // A missing first call gives false. A missing second call counts as later, because its position
  // is the log's size: with five entries and the first at 2, both comparisons hold.
  bool Before(const std::string& first, const std::string& second) {
    const auto all = calls.Calls();
    return At(first) < all.size() && At(first) < At(second);
  }
  // The start is logged while recovery is still under way. Acquiring through the probe waits until
  // recovery has let go, so that later checks see its hold, drop and release too; the comma
  // expression gives the slot back and yields true.
  bool Settled(std::size_t starts) {
    return Eventually([&](const guardianapi::Status&) { return calls.Count("runner.Start") >= starts; }) &&
           probe->acquire(Ctx()).has_value() && (probe->release(), true);
  }
  // Full log entries, because At compares whole strings: a barrier for another gateway, server
  // list or flag would not be found.
  static constexpr char kBarrier[] = "barrier.Install gw=192.168.1.1 servers=[203.0.113.10/32] block_only=false v6=true";
  static constexpr char kRelease[] = "barrier.Release gw=192.168.1.1 servers=[203.0.113.10/32] block_only=false v6=true";
};

TEST_F(DeviceHoldTest, UpHoldsTheDeviceBeforeProtectionIsPublished) {
  Build();
  std::vector<std::string> states_at_hold;
  runner->starts.push_back(CoreProcess(100));
  // Collects the protection state of each publication made while no hold has been logged yet.
  manager->OnStatusPublished([&] {
    if (calls.Count("runner.HoldDevice") == 0) states_at_hold.push_back(manager->Status().ProtectionState);
  });
  ASSERT_TRUE(manager->Up(Ctx(), {}).has_value());
  // The callback refers to a local vector, and the manager outlives this test body, so it is
  // cleared before the vector goes.
  manager->OnStatusPublished({});
  EXPECT_THAT(states_at_hold, Not(Contains("protected"))) << "nothing was published protected before the hold";
  EXPECT_TRUE(Before("runner.HoldDevice 100", "dns.Ensure"));
  EXPECT_EQ(manager->Status().ProtectionState, "protected");
  EXPECT_EQ(probe->heldDevice(), "100 utun7");
}

TEST_F(DeviceHoldTest, ACoreThatDoesNotHandItsDeviceOverFailsTheStartWithItsOwnCode) {
  struct Case {
    std::string name;
    base::Result<std::string> device;
  };
  // The first case fails in HoldDevice itself. In the second a device is handed over, but
  // holdCoreDevice compares its name with the state's TunName, and utun9 is not the utun7 this
  // Core runs. Both have to end in the same code.
  const std::vector<Case> cases = {
      {"refused", base::Fail(base::Error("device hand-over: dial /var/run/trelm/core-device.sock: connection refused"))},
      {"another device", std::string("utun9")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Build();
    calls.Clear();
    runner->starts.push_back(CoreProcess(100));
    runner->devices.push_back(c.device);
    auto up = manager->Up(Ctx(), {});
    ASSERT_FALSE(up.has_value());
    EXPECT_THAT(up.error().message(), ::testing::HasSubstr("take the Core's utun device"));
    const guardianapi::Status status = manager->Status();
    EXPECT_EQ(status.LastError, "core_device_handover_failed");
    EXPECT_NE(status.ProtectionState, "protected");
    EXPECT_EQ(calls.Count("runner.Stop 100"), 1u) << "the Core without a held device is stopped";
    // The hold comes before the DNS step, so a failed hold must leave the system DNS untouched.
    EXPECT_EQ(calls.Count("dns.Ensure"), 0u);
    EXPECT_EQ(probe->heldDevice(), "none");
    probe.reset();
    manager.reset();
  }
}

// One of the two always stands in the way of traffic: the old device until the barrier is in, then
// the barrier until the new Core's device is held.
TEST_F(DeviceHoldTest, ACrashKeepsTheDeviceUntilTheBarrierIsInAndTheNextCoreIsHeldBeforeTheRelease) {
  Protect();
  runner->starts.push_back(CoreProcess(101));
  runner->Crash(100);
  // The new PID can be published before recovery has finished, hence the second wait.
  ASSERT_TRUE(Eventually([](const guardianapi::Status& s) { return s.CorePID == 101; }));
  ASSERT_TRUE(Settled(1));
  EXPECT_TRUE(Before(kBarrier, "device.Drop 100 utun7"));
  EXPECT_TRUE(Before("device.Drop 100 utun7", "runner.Start [203.0.113.10/32]"));
  EXPECT_TRUE(Before("runner.HoldDevice 101", kRelease));
  EXPECT_EQ(probe->heldDevice(), "101 utun7");
}

// With no barrier in, the dead Core's device is all that still holds traffic. It goes only when
// holdCoreDevice has the new one in hand, so the drop of 100 is logged after the hold of 101, the
// reverse of the order behind a working barrier.
TEST_F(DeviceHoldTest, ABarrierThatFailsAfterACrashLeavesTheDeadCoresDeviceHeldUntilANewOnesIs) {
  Protect();
  barrier->install_results.push_back(base::Fail(base::Error("route: EPERM")));
  runner->starts.push_back(CoreProcess(101));
  runner->Crash(100);
  ASSERT_TRUE(Settled(1));
  EXPECT_TRUE(Before("runner.HoldDevice 101", "device.Drop 100 utun7"));
  EXPECT_EQ(probe->heldDevice(), "101 utun7");
}

TEST_F(DeviceHoldTest, ACrashWhenProtectionIsNoLongerWantedDropsTheDevice) {
  struct Case {
    std::string name;
    std::function<void(DeviceHoldTest&)> arrange;
  };
  // Either setting alone must keep the crash from being answered with a new Core.
  const std::vector<Case> cases = {
      {"desired off", [](DeviceHoldTest& t) { t.store->desired = "off"; }},
      {"maintenance hold", [](DeviceHoldTest& t) { t.store->hold_armed = true; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Protect();
    c.arrange(*this);
    runner->Crash(100);
    // Count accepts the beginning of an entry, so the device name can be left out here, unlike in
    // Before.
    ASSERT_TRUE(Eventually([&](const guardianapi::Status&) { return calls.Count("device.Drop 100") == 1; }));
    EXPECT_EQ(calls.Count("runner.Start"), 0u);
    EXPECT_EQ(probe->heldDevice(), "none");
    probe.reset();
    manager.reset();
    // What the case and the crash changed in the store and the runner is put back, since the next
    // case protects with PID 100 and crashes it again.
    store->desired = "off";
    store->hold_armed = false;
    runner->exits.clear();
  }
}

TEST_F(DeviceHoldTest, DownDropsTheDeviceOnceTheCoreIsStoppedBehindTheBarrier) {
  Protect();
  ASSERT_TRUE(manager->Down(Ctx(), {}).has_value());
  // The device outlasts the Core's stop and goes before the barrier does, so the barrier covers
  // the time between the two.
  EXPECT_TRUE(Before("runner.Stop 100", "device.Drop 100 utun7"));
  EXPECT_TRUE(Before("device.Drop 100 utun7", "barrier.Remove gw=192.168.1.1 servers=[203.0.113.10/32] "
                                              "block_only=false v6=true"));
  EXPECT_EQ(probe->heldDevice(), "none");
}

TEST_F(DeviceHoldTest, AReplacementIsHeldBeforeTheOldDeviceGoesAndBeforeTheBarrierIsReleased) {
  Protect();
  runner->starts.push_back(CoreProcess(101));
  auto restarted = manager->RestartCoreForSettings(Ctx());
  ASSERT_TRUE(restarted.has_value());
  EXPECT_EQ(*restarted, "now");
  // The old device stays held through the stop and the new start, although the barrier is in as
  // well.
  EXPECT_TRUE(Before("runner.Stop 100", "runner.HoldDevice 101"));
  EXPECT_TRUE(Before("runner.HoldDevice 101", "device.Drop 100 utun7"));
  EXPECT_TRUE(Before("device.Drop 100 utun7", kRelease));
  EXPECT_EQ(probe->heldDevice(), "101 utun7");

  // Core 101 is the one being replaced now. Its successor never starts, so no new device takes
  // over and the drop of 101 has to come from the failure path.
  runner->starts.push_back(base::Fail(base::Error("EAGAIN")));
  EXPECT_FALSE(manager->RestartCoreForSettings(Ctx()).has_value());
  EXPECT_EQ(calls.Count("device.Drop 101 utun7"), 1u) << "a failed replacement leaves the barrier alone";
  EXPECT_EQ(probe->heldDevice(), "none");
}

TEST_F(DeviceHoldTest, AnAdoptedCoreIsHeldAndOneThatWillNotHandItOverIsReplacedBehindTheBarrier) {
  Build();
  runner->existing = CoreProcess(50);
  ASSERT_TRUE(manager->Up(Ctx(), {}).has_value());
  EXPECT_TRUE(Before("runner.HoldDevice 50", "dns.Ensure"));
  EXPECT_EQ(probe->heldDevice(), "50 utun7");
  EXPECT_EQ(calls.Count("runner.Start"), 0u);
  probe.reset();
  manager.reset();

  // The runner still reports Core 50 as existing, so this Up tries to adopt it again. The one
  // queued failure meets that attempt; the hold of Core 51 then succeeds.
  Build();
  calls.Clear();
  runner->devices.push_back(base::Fail(base::Error("device hand-over: no such file or directory")));
  runner->starts.push_back(CoreProcess(51));
  ASSERT_TRUE(manager->Up(Ctx(), {}).has_value());
  EXPECT_TRUE(Before("barrier.Install gw=192.168.1.1 servers=[203.0.113.10/32] block_only=false v6=true",
                     "runner.Stop 50"));
  EXPECT_TRUE(Before("runner.HoldDevice 51", kRelease));
  EXPECT_EQ(manager->Status().ProtectionState, "protected");
  EXPECT_EQ(probe->heldDevice(), "51 utun7");
}

}  // namespace
}  // namespace trelm::guardian
