/*
 * Runs barrierSwitch against a fake machine and checks the order of its steps, its error texts and
 * what it prints. The fake writes the steps it is asked for into a trace and fails those a test
 * names, so a case is mostly a set of failures and the trace expected from them. stopGuardian and
 * handOver refuse to work until up() has succeeded, so their tests call up() first and then empty
 * the trace to see the later phase alone. Tests that wait run on a manual clock, which a second
 * thread moves forward.
 */
#include "cli/update/barrier_switch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "base/clock.h"

namespace trelm::cli {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

const guardianapi::MigrationRequest kWorkedOut{.Gateway = "192.168.1.1",
                                               .ServerBypass = {"203.0.113.7/32"}};
const guardianapi::MigrationRequest kRecorded{.Gateway = "10.9.9.1",
                                              .ServerBypass = {"198.51.100.2/32"}};

// Every step appends its name; a step named in `failing` fails with "<name> broke".
struct fakeSystem {
  std::vector<std::string> trace;
  // Names here must match the strings used in deps(). Besides the traced steps there are two that
  // leave no trace entry: "scanCores", which fails with "ps failed", and "dial", which makes
  // guardianAnswers return false.
  std::set<std::string> failing;
  std::optional<switchHandoffRecord> record;  // none: the record cannot be read
  base::Result<std::string> gateway = std::string("172.16.0.1");
  int coreScansWithCore = 0;  // scans that still find PID 4242; -1: every scan
  guardianapi::Status migrated;
  std::vector<guardianapi::MigrationRequest> installed;
  std::ostringstream out;

  // The name is recorded before the failure is decided, so a step that fails still shows in the
  // trace. The expected traces of the failure cases count on this.
  base::Status step(const std::string& name) {
    trace.push_back(name);
    if (failing.contains(name)) return base::Fail(base::Error(name + " broke"));
    return base::Ok();
  }

  // The lambdas capture `this`, so the fakeSystem has to stay in place and outlive the switch
  // built from them. It also lets a test change or clear fields after the switch exists.
  barrierSwitchDeps deps() {
    return barrierSwitchDeps{
        .loadRecord = [this]() -> base::Result<switchHandoffRecord> {
          trace.push_back("loadRecord");
          // An unset record stands for one that cannot be read. That differs from a default
          // switchHandoffRecord, which loads well and merely holds nothing.
          if (!record) return base::Fail(base::Error("unfinished Guardian switch record x: bad"));
          return *record;
        },
        .saveRecord = [this](const guardianapi::MigrationRequest&) { return step("saveRecord"); },
        .clearRecord = [this] { return step("clearRecord"); },
        .recordPath = "/var/lib/trelm/switch-handoff.json",
        .workOutRequest = [this](const base::Context&)
            -> base::Result<guardianapi::MigrationRequest> {
          if (auto st = step("workOutRequest"); !st) return base::Fail(st.error());
          return kWorkedOut;
        },
        .currentGateway = [this](const base::Context&) { return gateway; },
        .armHold = [this] { return step("armHold"); },
        .clearHold = [this] { return step("clearHold"); },
        .installBarrier = [this](const base::Context&, const guardianapi::MigrationRequest& r) {
          // Stored before the step can fail, so the request is kept even for a barrier that does
          // not go up.
          installed.push_back(r);
          return step("installBarrier");
        },
        .reassertBypass = [this](const base::Context&, const guardianapi::MigrationRequest&) {
          return step("reassertBypass");
        },
        .removeBlockingRoutes = [this](const base::Context&) {
          return step("removeBlockingRoutes");
        },
        .bootoutGuardian = [this](const base::Context&) { return step("bootoutGuardian"); },
        .scanCores = [this](const base::Context&) -> base::Result<std::vector<int>> {
          if (failing.contains("scanCores")) return base::Fail(base::Error("ps failed"));
          if (coreScansWithCore == 0) return std::vector<int>{};
          // Only a positive count runs down: with 10, ten scans report the Core and the eleventh
          // finds none. A count of -1 is never changed, so the Core stays for good.
          if (coreScansWithCore > 0) --coreScansWithCore;
          // Two PIDs come back, while the error expected in CoreOutlivesEveryWait names just 4242,
          // the first.
          return std::vector<int>{4242, 4343};
        },
        .stopOrphanedCore = [this](const base::Context&) { return step("stopOrphanedCore"); },
        .enableGuardian = [this](const base::Context&) { return step("enableGuardian"); },
        .guardianAnswers = [this] { return !failing.contains("dial"); },
        .migrate = [this](const base::Context&, const guardianapi::MigrationRequest&)
            -> base::Result<guardianapi::Status> {
          if (auto st = step("migrate"); !st) return base::Fail(st.error());
          return migrated;
        },
        .out = &out,
    };
  }
};

// Fires the earliest timer each time the switch waits (`pending` timers held then, counting
// the deadlines of its bounds), so minutes of waiting take no time.
class clockDriver {
 public:
  // `pending` is how many timers must be waiting before time may move. Too low a number could let
  // the clock jump to an outer deadline before the switch has set its shorter wait. The 20 ms
  // limit brings the loop back to look at stop_ when no more timers come.
  clockDriver(base::ManualClock& clock, std::size_t pending)
      : thread_([this, &clock, pending] {
          while (!stop_) {
            if (clock.WaitForPending(pending, 20ms)) {
              if (auto due = clock.NextDue()) clock.Set(*due);
            }
          }
        }) {}
  // The flag is set before the join, or the loop would never end. Once the destructor returns,
  // this thread no longer moves the clock, which is why the tests close the driver's block before
  // they read the elapsed time.
  ~clockDriver() {
    stop_ = true;
    thread_.join();
  }

 private:
  // Declared ahead of thread_ on purpose: members are initialised in this order, and the new
  // thread reads stop_ at once.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(BarrierSwitchUp, WorksTheRequestOutHoldsTheCoreRecordsThenRaisesTheBarrier) {
  fakeSystem sys{.record = switchHandoffRecord{}};
  barrierSwitch sw(sys.deps());
  ASSERT_TRUE(sw.up(base::Context::Background()));
  EXPECT_THAT(sys.trace, ElementsAre("loadRecord", "workOutRequest", "armHold", "saveRecord",
                                     "installBarrier"));
  EXPECT_EQ(sw.handoff(), kWorkedOut);
}

// `gateway` is what discovery answers, and `usedGateway` is the address that must end up in the
// request.
struct recordCase {
  std::string name;
  base::Result<std::string> gateway;
  std::string usedGateway;
};

class BarrierSwitchRecordTest : public testing::TestWithParam<recordCase> {};

TEST_P(BarrierSwitchRecordTest, ARecordLeftBehindKeepsItsServersAndTakesTodaysGateway) {
  fakeSystem sys{.record = switchHandoffRecord{.request = kRecorded, .found = true},
                 .gateway = GetParam().gateway};
  barrierSwitch sw(sys.deps());
  ASSERT_TRUE(sw.up(base::Context::Background()));
  EXPECT_THAT(sys.trace, ElementsAre("loadRecord", "armHold", "saveRecord", "installBarrier"));
  // The expected request is a mix: servers from the record, gateway from the case. It is compared
  // twice, once with what installBarrier received and once with what the switch keeps as its
  // handoff.
  const guardianapi::MigrationRequest want{.Gateway = GetParam().usedGateway,
                                           .ServerBypass = kRecorded.ServerBypass};
  EXPECT_THAT(sys.installed, ElementsAre(want));
  EXPECT_EQ(sw.handoff(), want);
}

INSTANTIATE_TEST_SUITE_P(
    Gateways, BarrierSwitchRecordTest,
    testing::Values(recordCase{"Discovered", std::string("172.16.0.1"), "172.16.0.1"},
                    recordCase{"DiscoveryFails", base::Fail(base::Error("no default route")),
                               "10.9.9.1"},
                    recordCase{"DiscoveredNonsense", std::string("fe80::1"), "10.9.9.1"}),
    [](const auto& info) { return info.param.name; });

// `trace` is the whole expected sequence, undo steps included. `errorLines` holds the message
// split at line breaks: the failure that stopped up() first, then one line for each undo step that
// failed too.
struct upFailureCase {
  std::string name;
  std::optional<switchHandoffRecord> record;
  std::set<std::string> failing;
  std::vector<std::string> trace;
  std::vector<std::string> errorLines;
};

class BarrierSwitchUpFailureTest : public testing::TestWithParam<upFailureCase> {};

TEST_P(BarrierSwitchUpFailureTest, LeavesNothingBehindAndListsEveryCleanUpFailure) {
  const upFailureCase& c = GetParam();
  fakeSystem sys{.failing = c.failing, .record = c.record};
  barrierSwitch sw(sys.deps());
  auto st = sw.up(base::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(sys.trace, c.trace);
  std::vector<std::string> lines;
  std::istringstream text(st.error().message());
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  EXPECT_EQ(lines, c.errorLines);
  // A failed up() must leave the switch as if it had never been called, so the next phase is still
  // refused.
  EXPECT_FALSE(sw.stopGuardian(base::Context::Background())) << "the barrier never went up";
}

// Loads without error but holds no earlier request, so up() goes on to workOutRequest. The
// std::nullopt of the first case below makes loadRecord itself fail.
const switchHandoffRecord kNoRecord{};

// The undo goes as far as up() had got. A failed armHold undoes nothing, a failed saveRecord
// clears the hold alone, and a failed installBarrier removes the blocking routes, then the hold,
// and the record last. One failing undo step does not stop the others: in BarrierAndEveryUndoFail
// all three still run and all three are listed.
INSTANTIATE_TEST_SUITE_P(
    Failures, BarrierSwitchUpFailureTest,
    testing::Values(
        upFailureCase{"InvalidRecordChangesNothing", std::nullopt, {}, {"loadRecord"},
                      {"unfinished Guardian switch record x: bad"}},
        upFailureCase{"NoRequest", kNoRecord, {"workOutRequest"},
                      {"loadRecord", "workOutRequest"},
                      {"could not work out the gateway and server addresses the barrier needs: "
                       "workOutRequest broke"}},
        upFailureCase{"Hold", kNoRecord, {"armHold"}, {"loadRecord", "workOutRequest", "armHold"},
                      {"arming the maintenance hold: armHold broke"}},
        upFailureCase{"Record", kNoRecord, {"saveRecord", "clearHold"},
                      {"loadRecord", "workOutRequest", "armHold", "saveRecord", "clearHold"},
                      {"recording the switch: saveRecord broke", "clearHold broke"}},
        upFailureCase{"BarrierUndoneCleanly", kNoRecord, {"installBarrier"},
                      {"loadRecord", "workOutRequest", "armHold", "saveRecord", "installBarrier",
                       "removeBlockingRoutes", "clearHold", "clearRecord"},
                      {"installing the barrier: installBarrier broke"}},
        upFailureCase{"BarrierAndEveryUndoFail", kNoRecord,
                      {"installBarrier", "removeBlockingRoutes", "clearHold", "clearRecord"},
                      {"loadRecord", "workOutRequest", "armHold", "saveRecord", "installBarrier",
                       "removeBlockingRoutes", "clearHold", "clearRecord"},
                      {"installing the barrier: installBarrier broke",
                       "removeBlockingRoutes broke", "clearHold broke", "clearRecord broke"}}),
    [](const auto& info) { return info.param.name; });

TEST(BarrierSwitch, StopAndHandOverRefuseBeforeTheBarrierIsUp) {
  fakeSystem sys;
  barrierSwitch sw(sys.deps());
  // Both calls are made while the list is built, before the loop body runs. The empty trace at the
  // end shows that the refusal comes ahead of any step, even loadRecord.
  for (auto st : {sw.stopGuardian(base::Context::Background()),
                  sw.handOver(base::Context::Background())}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "the barrier is not up");
  }
  EXPECT_THAT(sys.trace, IsEmpty());
}

// `scansWithCore` goes into the fake's counter, so -1 means the Core never leaves. The elapsed
// time may equal `elapsedAtLeast` but must stay under `elapsedBelow`.
struct stopCase {
  std::string name;
  int scansWithCore;
  std::set<std::string> failing;
  std::string error;  // empty: stopped
  int orphanStops;
  std::chrono::seconds elapsedAtLeast;
  std::chrono::seconds elapsedBelow;
};

class BarrierSwitchStopTest : public testing::TestWithParam<stopCase> {};

TEST_P(BarrierSwitchStopTest, WaitsForTheOldCoreWithinItsLimits) {
  const stopCase& c = GetParam();
  base::ManualClock clock;
  const auto start = clock.Now();
  // The failures are already set when up() runs, so a case may name only steps that a successful
  // up() does not use, such as bootoutGuardian or scanCores.
  fakeSystem sys{.failing = c.failing, .record = kNoRecord, .coreScansWithCore = c.scansWithCore};
  barrierSwitch sw(sys.deps());
  // The context carries the manual clock, so the waits made through it follow clockDriver and not
  // real time.
  const base::Context ctx = base::Context::Background(clock);
  ASSERT_TRUE(sw.up(ctx));
  sys.trace.clear();
  base::Status st;
  {
    clockDriver driver(clock, 2);  // the 145 s bound and the wait in progress
    st = sw.stopGuardian(ctx);
  }
  if (c.error.empty()) {
    EXPECT_TRUE(st) << st.error().message();
    EXPECT_EQ(sys.trace.back(), "reassertBypass") << "the server route is re-added last";
  } else {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
  }
  EXPECT_EQ(std::ranges::count(sys.trace, "stopOrphanedCore"), c.orphanStops);
  EXPECT_GE(clock.Now() - start, c.elapsedAtLeast);
  EXPECT_LT(clock.Now() - start, c.elapsedBelow);
}

// Ten scans that find a Core take 2 to 3 s, which fits one scan every 200 ms. At that pace 126
// scans cover 0 to 25 s, and five more add about a second, inside the 25 to 27 s allowed once the
// orphan stop was needed. A failing orphan stop is tried five times before its error is returned.
// A failing scan counts as a Core that may still be there: ScansKeepFailing waits the same 70 s as
// CoreOutlivesEveryWait.
INSTANTIATE_TEST_SUITE_P(
    Cores, BarrierSwitchStopTest,
    testing::Values(
        stopCase{"GoneAtOnce", 0, {}, "", 0, 0s, 1s},
        stopCase{"GoneWithinTheFirstWait", 10, {}, "", 0, 2s, 3s},
        stopCase{"OrphanStoppedThenGone", 126 + 5, {}, "", 1, 25s, 27s},
        stopCase{"OrphanNeverStops", -1, {"stopOrphanedCore"},
                 "stopping the old Core: stopOrphanedCore broke", 5, 29s, 30s},
        stopCase{"CoreOutlivesEveryWait", -1, {},
                 "a trelm Core process (PID 4242) is still running after the old Guardian "
                 "stopped",
                 1, 70s, 71s},
        stopCase{"ScansKeepFailing", 0, {"scanCores"},
                 "could not confirm the old Core has exited: ps failed", 1, 70s, 71s},
        stopCase{"BootoutFails", 0, {"bootoutGuardian"},
                 "stopping the old Guardian: bootoutGuardian broke", 0, 0s, 1s},
        stopCase{"RouteFails", 0, {"reassertBypass"},
                 "restoring the route to the server: reassertBypass broke", 0, 0s, 1s}),
    [](const auto& info) { return info.param.name; });

// startGuardian is called here without up(), so unlike stopGuardian and handOver it does not ask
// for a raised barrier. The manual clock lets the limit be checked as exactly 10 s. Unanswered
// dials leave no trace entry, so enableGuardian stands alone and is seen to run once.
TEST(BarrierSwitch, StartGuardianGivesUpAfterTenSecondsOfSilence) {
  base::ManualClock clock;
  const auto start = clock.Now();
  fakeSystem sys{.failing = {"dial"}};
  barrierSwitch sw(sys.deps());
  base::Status st;
  {
    clockDriver driver(clock, 1);
    st = sw.startGuardian(base::Context::Background(clock));
  }
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "the new Guardian did not start answering on its socket");
  EXPECT_EQ(clock.Now() - start, 10s);
  EXPECT_THAT(sys.trace, ElementsAre("enableGuardian"));
}

// `state` and `capabilities` make up the reply of the fake migrate step. An empty `error` means
// handOver must succeed, and `printed` is the complete output, so an empty string asserts silence.
struct handOverCase {
  std::string name;
  std::string state;
  std::vector<std::string> capabilities;
  std::set<std::string> failing;
  std::string error;
  std::vector<std::string> trace;
  std::string printed;
};

class BarrierSwitchHandOverTest : public testing::TestWithParam<handOverCase> {};

TEST_P(BarrierSwitchHandOverTest, RemovesTheRecordOnlyWhenProtectionIsBack) {
  const handOverCase& c = GetParam();
  // up() runs with these failures set as well, so the cases name only "migrate" and "clearRecord",
  // which it does not reach when it succeeds.
  fakeSystem sys{.failing = c.failing, .record = kNoRecord};
  sys.migrated.ProtectionState = c.state;
  sys.migrated.Capabilities = c.capabilities;
  barrierSwitch sw(sys.deps());
  ASSERT_TRUE(sw.up(base::Context::Background()));
  sys.trace.clear();
  auto st = sw.handOver(base::Context::Background());
  if (c.error.empty()) {
    EXPECT_TRUE(st) << st.error().message();
  } else {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
  }
  EXPECT_EQ(sys.trace, c.trace);
  // The output is not cleared after up(), so this also requires up() to have printed nothing.
  EXPECT_EQ(sys.out.str(), c.printed);
}

const std::string kNoOutlive =
    "! the new Guardian does not report that Core outlives it; the next upgrade will switch "
    "behind the barrier again\n";

// Only a "protected" reply leads to clearRecord; with "needs_attention" or a failed migrate the
// record stays for a later run. After protection is confirmed, trouble is printed as a warning and
// the result stays a success, as with a missing capability or a record that cannot be removed.
// NeedsAttentionKeepsTheRecord also lacks the capability but prints nothing, so that warning
// belongs to the successful path.
INSTANTIATE_TEST_SUITE_P(
    Replies, BarrierSwitchHandOverTest,
    testing::Values(
        handOverCase{"Protected", "protected", {"core_outlives_guardian"}, {}, "",
                     {"migrate", "clearRecord"}, ""},
        handOverCase{"ProtectedWithoutTheCapability", "protected", {}, {}, "",
                     {"migrate", "clearRecord"}, kNoOutlive},
        handOverCase{"RecordStuck", "protected", {"core_outlives_guardian"}, {"clearRecord"}, "",
                     {"migrate", "clearRecord"},
                     "! the switch finished, but its record /var/lib/trelm/switch-handoff.json "
                     "could not be removed: clearRecord broke\n"},
        handOverCase{"NeedsAttentionKeepsTheRecord", "needs_attention", {}, {},
                     "the new Guardian took over but reports protection \"needs_attention\"",
                     {"migrate"}, ""},
        handOverCase{"MigrateFails", "", {}, {"migrate"},
                     "handing the barrier over to the new Guardian: migrate broke", {"migrate"},
                     ""}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace trelm::cli
