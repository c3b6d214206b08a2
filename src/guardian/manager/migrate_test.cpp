/*
 * Runs Migrate against fakes that write to one shared call log, so the tests can check the order
 * of steps across the barrier, the runner and the legacy service. The success cases expect the
 * barrier first, then the stops, a reassert, the new Core's start, and the legacy removal last.
 * The failure cases break one step at a time and check both the returned error and the published
 * code.
 */
#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "guardian/contract/errors.h"
#include "guardian/manager/manager.h"
#include "guardian/manager/test_fakes.h"

namespace trelm::guardian {
namespace {

using testing::CoreProcess;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// Stands in for the legacy service. Stop and Remove log themselves before returning their preset
// result, so a failing call still appears in the order. Present leaves no trace in the log.
class FakeLegacy final : public LegacyCoreLifecycle {
 public:
  explicit FakeLegacy(testing::CallLog& log) : log_(log) {}
  base::Result<bool> Present(const base::Context&) override { return present; }
  base::Status Remove() override {
    log_.Add("legacy.Remove");
    return remove_result;
  }
  base::Status Stop(const base::Context&) override {
    log_.Add("legacy.Stop");
    return stop_result;
  }
  bool present = true;
  base::Status remove_result = base::Ok();
  base::Status stop_result = base::Ok();

 private:
  // Held by reference, so the log must outlive this fake.
  testing::CallLog& log_;
};

// Whether calls starting with each of `wanted` come in that order, other calls between them.
bool InOrder(const std::vector<std::string>& seen, const std::vector<std::string>& wanted) {
  // The search resumes just past the last match, so one logged call cannot satisfy two wanted
  // entries, and a call that came too early is not found.
  auto at = seen.begin();
  for (const std::string& call : wanted) {
    at = std::find_if(at, seen.end(), [&](const std::string& c) { return c.starts_with(call); });
    if (at == seen.end()) return false;
    ++at;
  }
  return true;
}

const guardianapi::MigrationRequest kRequest{.Gateway = "192.168.1.1",
                                             .ServerBypass = {"203.0.113.10/32", "2001:db8::10/128"}};

class MigrateTest : public testing::ManagerFixture {
 protected:
  Manager& BuildWithLegacy() {
    ManagerOptions options = Options();
    options.Legacy = legacy;
    manager = *Manager::NewManager(std::move(options));
    // The probe refers to one manager, so it is rebuilt whenever the manager is replaced.
    probe.emplace(*manager);
    return *manager;
  }
  // Uses the base fixture's call log, which is constructed before the members of this class.
  std::shared_ptr<FakeLegacy> legacy = std::make_shared<FakeLegacy>(calls);
};

TEST_F(MigrateTest, TheNewCoreTakesOverBehindABarrierToTheIPv4ServersOnly) {
  BuildWithLegacy();
  // Queues the process that the next start hands back, here PID 50.
  runner->starts.push_back(CoreProcess(50));
  ASSERT_TRUE(manager->Migrate(Ctx(), kRequest));
  const auto seen = calls.Calls();
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen[0], "barrier.Install gw=192.168.1.1 servers=[203.0.113.10/32] block_only=false v6=true");
  EXPECT_TRUE(InOrder(seen, {"legacy.Stop",
                             "barrier.Reassert gw=192.168.1.1 servers=[203.0.113.10/32] block_only=false v6=true",
                             "runner.Start"}))
      << ::testing::PrintToString(seen);
  EXPECT_EQ(calls.Count("runner.Stop"), 0u) << "no Core was left running";
  EXPECT_EQ(seen.back(), "legacy.Remove");
  EXPECT_EQ(store->desired, "on");
  EXPECT_EQ(manager->Status().ProtectionState, "protected");
  EXPECT_EQ(manager->Status().Phase, "committed");

  calls.Clear();
  // The manager now has a running Core and a protected status, so Migrate takes its early branch:
  // no barrier, no stop and no start.
  ASSERT_TRUE(manager->Migrate(Ctx(), kRequest)) << "a repeated migration only retries the removal";
  EXPECT_THAT(calls.Calls(), ElementsAre("legacy.Remove"));
}

// An app-install killed while it stopped the old Guardian leaves that Guardian's Core running
// with its record: the Guardian finishing the switch stops it behind its barrier before its
// own Core starts, instead of being refused the start for as long as the old Core lives.
TEST_F(MigrateTest, ACoreAnEarlierGuardianLeftRunningMakesWayBehindTheBarrier) {
  BuildWithLegacy();
  runner->existing = CoreProcess(102);
  runner->starts.push_back(CoreProcess(50));
  ASSERT_TRUE(manager->Migrate(Ctx(), kRequest));
  const auto seen = calls.Calls();
  EXPECT_TRUE(InOrder(seen, {"barrier.Install", "runner.Verify 102", "runner.Stop 102", "barrier.Reassert",
                             "runner.Start", "legacy.Remove"}))
      << ::testing::PrintToString(seen);
  // Stopping PID 102 empties the current process, and the start that follows fills it with PID 50.
  EXPECT_EQ(probe->current().PID, 50);
  EXPECT_EQ(manager->Status().ProtectionState, "protected");
  EXPECT_EQ(manager->Status().CorePID, 50);
}

TEST_F(MigrateTest, RefusalsAndFailuresCarryTheirCodes) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    guardianapi::MigrationRequest request;
    std::string error_prefix;
    // An empty code marks a request refused by validation, before any collaborator is called and
    // before a failure is published.
    std::string code;
  };
  const std::vector<Case> cases = {
      {"IPv6 only", [] {}, {.Gateway = "192.168.1.1", .ServerBypass = {"2001:db8::10/128"}},
       "migration requires at least one IPv4 /32 server bypass", ""},
      {"barrier not installed", [&] { barrier->install_results.push_back(base::Fail(base::Error("no route"))); },
       kRequest, "install migration barrier: no route", "barrier_install_failed"},
      {"legacy Core not stopped", [&] { legacy->stop_result = base::Fail(base::Error("bootout failed")); }, kRequest,
       "stop legacy Core behind barrier: bootout failed", "legacy_core_stop_failed"},
      {"recorded Core not verified",
       [&] {
         runner->existing = CoreProcess(102);
         runner->verify_result = base::Fail(base::Error("another executable"));
       },
       kRequest, "verify existing Core: another executable", "core_identity_unverified"},
      {"recorded Core not stopped",
       [&] {
         runner->existing = CoreProcess(102);
         runner->stop_result = base::Fail(base::Error("still running"));
       },
       kRequest, "stop the recorded Core behind the barrier: still running", "core_stop_failed"},
      {"bypass not reasserted", [&] { barrier->reassert_results.push_back(base::Fail(base::Error("gone"))); },
       kRequest, "reassert migration bypass: gone", "barrier_reassert_failed"},
      {"unit not removed",
       [&] {
         // Removal comes after the new Core has started, so this row must supply a process for
         // that start.
         runner->starts.push_back(CoreProcess(51));
         legacy->remove_result = base::Fail(base::Error("still loaded"));
       },
       kRequest, "remove migrated Core unit: still loaded", "legacy_unit_remove_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Ends the previous row's manager before its fakes are replaced. It also runs before the first
    // build, and the framework calls it again at the end, so TearDown has to cope with both.
    TearDown();
    calls.Clear();
    // New fakes keep queued results and recorded processes from leaking into the next row.
    runner = std::make_shared<testing::FakeRunner>(calls);
    barrier = std::make_shared<testing::FakeBarrier>(calls);
    legacy = std::make_shared<FakeLegacy>(calls);
    BuildWithLegacy();
    // The arrange functions reach the fakes through the fixture when they run, so they must be
    // called after the fakes are replaced.
    c.arrange();
    auto migrated = manager->Migrate(Ctx(), c.request);
    ASSERT_FALSE(migrated);
    EXPECT_THAT(migrated.error().message(), StartsWith(c.error_prefix));
    if (c.code.empty()) {
      // Validation precedes every step with an effect, so the log must be empty.
      EXPECT_THAT(calls.Calls(), ::testing::IsEmpty());
      continue;
    }
    EXPECT_EQ(manager->Status().LastError, c.code);
    // Desired stays on after each of these failures: the wish for protection outlives the failed
    // attempt.
    EXPECT_EQ(manager->Status().Desired, "on");
  }
  // After a failed removal the new Core keeps running behind the reinstalled barrier.
  EXPECT_EQ(probe->current().PID, 51);
  // These checks read the manager left by the last row, so the row for a unit that was not removed
  // must stay last in the table.
  EXPECT_EQ(probe->proof(), 2);
  EXPECT_EQ(manager->Status().ProtectionState, "blocked");
}

}  // namespace
}  // namespace trelm::guardian
