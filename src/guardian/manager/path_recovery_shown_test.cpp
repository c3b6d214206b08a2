// What the manager shows of its path recovery as events follow one another: the Manager's own
// attempt over a scripted Core path client, its fences (the real Down among them), its retry
// wait and its retirement. Each step names the snapshot it leaves current and the
// "network_recovery" lines it writes, and nothing else.
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "guardian/manager/path_recovery_fakes.h"
#include "guardian/manager/path_recovery_probe.h"
#include "guardian/manager/test_fakes.h"

namespace trelm::guardian::testing {
namespace {

using namespace std::chrono_literals;
using guardianapi::RecoverySnapshot;

// Runs a real Manager whose path recovery talks to a scripted FakeCorePath, so each test decides
// when a Core call answers, hangs or is let go. No retry starts by elapsed time here, which keeps
// the order of events under the test's control.
class PathRecoveryShown : public ManagerFixture {
 protected:
  void SetUp() override {
    ManagerOptions options = Options();
    options.CorePath = core;
    options.PathRecovery.NewContext = [] { return base::WithCancel(base::Context::Background()); };
    // The retry wait lasts until something cuts it short.
    options.PathRecovery.RetryWait = [this](const base::Context& ctx, std::chrono::nanoseconds) -> base::Status {
      // Counted so the test can prove at its end how many failures planned a retry. It is atomic
      // because the test thread reads it while recoveries run on their own.
      ++retry_waits;
      ctx.WaitDone();
      // WaitDone returns only once the context has ended, so Err holds a value and can be
      // dereferenced.
      return base::Fail(*ctx.Err());
    };
    auto built = Manager::NewManager(std::move(options));
    ASSERT_TRUE(built.has_value());
    manager = *built;
    probe.emplace(*manager);
    recovery.emplace(*manager);
  }
  // The probe refers to *manager, so it goes before the base fixture takes its own parts down.
  void TearDown() override {
    recovery.reset();
    ManagerFixture::TearDown();
  }
  void Up() {
    runner->starts.push_back(CoreProcess(100));
    ASSERT_TRUE(manager->Up(Ctx(), {}).has_value());
  }
  // Returns the answer given at once to the request, not the later outcome. A refused request
  // fails the test but yields an empty snapshot, so the caller's comparisons still run.
  RecoverySnapshot Request(std::string reason, std::string generation = "") {
    auto answer = manager->RequestPathRecovery({.Reason = std::move(reason), .Generation = std::move(generation)});
    EXPECT_TRUE(answer.has_value()) << answer.error().message();
    return answer.value_or(RecoverySnapshot{});
  }
  // Each outcome line as "<id> <state> <error_code>".
  std::vector<std::string> Lines() {
    // Reads the whole log again on each call, so callers keep their own position in it. A missing
    // key shows as "?", so the expected "recovery-1 ignored " with nothing after the space proves
    // that error_code was written and empty.
    std::vector<std::string> out;
    for (const auto& m : logs.Messages()) {
      if (!m.starts_with("network_recovery ")) continue;
      // 17 is the length of "network_recovery " with its space, which leaves just the JSON.
      const auto line = nlohmann::json::parse(m.substr(17), nullptr, false);
      out.push_back(line.value("recovery_id", "?") + " " + line.value("state", "?") + " " +
                    line.value("error_code", "?"));
    }
    return out;
  }

  std::shared_ptr<FakeCorePath> core = std::make_shared<FakeCorePath>();
  std::optional<PathRecoveryProbe> recovery;
  std::atomic<int> retry_waits{0};
};

// A call that neither answers nor returns when it is cancelled; it ends after core->Release().
// This opens a window between the cancel and the end of the attempt, in which the steps check what
// is shown.
FakeCorePath::Answer Held() { return {.hang = true, .hold = true}; }
FakeCorePath::Answer Blocked(std::string code) {
  return {.result = {.snapshot = {.State = "blocked", .Stage = "transport_health", .LastErrorCode = std::move(code)}}};
}

// The steps share one Manager and build on each other: IDs count up with each new recovery, and
// the numbers given to AwaitCalls and AwaitCancelled are totals since the start. A step put in the
// middle therefore shifts the IDs and totals after it.
TEST_F(PathRecoveryShown, EachEventLeavesItsSnapshotAndOnlyItsLines) {
  struct Step {
    std::string event;
    std::function<void()> act;
    std::string id, state, stage;
    std::int64_t attempt;
    std::string code;
    std::vector<std::string> lines;
  };
  const std::vector<Step> steps = {
      {"request while the desired state is off",
       [&] {
         const RecoverySnapshot answer = Request("underlay_changed", "g0");
         EXPECT_EQ(answer.State, "ignored");
         EXPECT_EQ(answer.Stage, "off");
       },
       "recovery-1", "ignored", "off", 1, "", {"recovery-1 ignored "}},
      {"request that starts at once",
       [&] {
         Up();
         // The answer is scripted before the request, because the attempt may call the Core as
         // soon as the request is accepted.
         core->Push(Held());
         const RecoverySnapshot answer = Request("underlay_changed", "g1");
         EXPECT_EQ(answer.RecoveryID, "recovery-2");
         EXPECT_EQ(answer.State, "accepted");
         EXPECT_EQ(answer.Stage, "queued");
         ASSERT_TRUE(core->AwaitCalls(1));
       },
       // The attempt has begun: it shows it runs and asks the Core.
       "recovery-2", "running", "core_recovery", 1, "", {}},
      {"request while a recovery runs, no fence",
       [&] {
         core->Push({.progress = {{.State = "recovering", .Stage = "transport_health", .Reason = "manual"}},
                     .hang = true,
                     .hold = true});
         EXPECT_EQ(Request("manual").RecoveryID, "recovery-3");
         // Cancelled is not ended: the held call keeps recovery-2 shown as running, and recovery-3
         // waits behind it.
         ASSERT_TRUE(core->AwaitCancelled(1)) << "the running attempt is cancelled";
       },
       "recovery-2", "running", "core_recovery", 1, "", {}},
      {"kind-0 fence opens with a recovery pending",
       [&] { recovery->begin(pathRecoveryTransition::kOther); },
       "recovery-3", "accepted", "queued", 1, "", {}},
      {"task ends while a fence is open",
       [&] { core->Release(); },
       "recovery-3", "accepted", "queued", 1, "", {"recovery-2 failed recovery_canceled"}},
      {"the last fence closes: the pending one runs and the Core's progress shows",
       [&] {
         // Closing the fence is what starts recovery-3. Its scripted progress says "recovering",
         // but the snapshot shows "running" with the Core's stage.
         recovery->end();
         ASSERT_TRUE(core->AwaitCalls(2));
       },
       "recovery-3", "running", "transport_health", 1, "", {}},
      {"task takes the pending one; its attempt fails and a retry is planned",
       [&] {
         // Queued before Release, since recovery-4 may call the Core the moment recovery-3 ends.
         // The blocked answer then leaves recovery-4 queued with attempt 2, and it stays so
         // because the retry wait does not elapse by itself.
         core->Push(Blocked("transport_unavailable"));
         EXPECT_EQ(Request("underlay_changed", "g2").RecoveryID, "recovery-4");
         ASSERT_TRUE(core->AwaitCancelled(2));
         core->Release();
       },
       "recovery-4", "accepted", "queued", 2, "transport_unavailable",
       {"recovery-3 failed recovery_canceled", "recovery-4 failed transport_unavailable"}},
      {"attempt ends: a newer request cut the retry wait short",
       [&] {
         // The new request ends the wait of recovery-4, which writes no further line. Only
         // recovery-5 reports an outcome.
         core->Push(CoreSucceeds("transport_health"));
         EXPECT_EQ(Request("underlay_changed", "g3").RecoveryID, "recovery-5");
       },
       "recovery-5", "succeeded", "transport_health", 1, "", {"recovery-5 succeeded "}},
      {"request with the generation already handled",
       [&] { EXPECT_EQ(Request("underlay_changed", "g3").RecoveryID, "recovery-5"); },
       "recovery-5", "succeeded", "transport_health", 1, "", {}},
      {"retire of a failed recovery while protected",
       [&] {
         core->Push(Blocked("network_unavailable"));
         Request("manual");
         // Waits for at least 5000 sleeps of 1 ms, about five seconds, before giving up; the check
         // on the retirement then reports the failure.
         for (int i = 0; i < 5000 && manager->CurrentPathRecovery().State != "failed"; ++i) {
           std::this_thread::sleep_for(1ms);
         }
         // The failed snapshot and the end of the recovery task are separate events, so both are
         // awaited before the retirement is tried.
         for (int i = 0; i < 5000 && recovery->busy(); ++i) std::this_thread::sleep_for(1ms);
         EXPECT_TRUE(manager->RetireSupersededPathRecovery()) << manager->Status().ProtectionState;
       },
       "", "idle", "idle", 0, "", {"recovery-6 failed network_unavailable"}},
      {"request while a fence is open",
       [&] {
         recovery->begin(pathRecoveryTransition::kTurnOff);
         EXPECT_EQ(Request("underlay_changed", "g4").RecoveryID, "recovery-7");
       },
       "recovery-7", "accepted", "queued", 1, "", {}},
      {"last fence closes with the desired state off and nothing active",
       [&] {
         // Down runs while the fence is still open, so when the fence closes recovery-7 finds
         // protection off and is ignored without having called the Core. Unlike recovery-1, it
         // writes no line.
         ASSERT_TRUE(manager->Down(Ctx(), {}).has_value());
         recovery->end();
       },
       "recovery-7", "ignored", "off", 1, "", {}},
      {"a turn-off fence cancels the running recovery",
       [&] {
         Up();
         core->Push(Held());
         EXPECT_EQ(Request("underlay_changed", "g5").RecoveryID, "recovery-8");
         // The sixth call in total: recoveries 2, 3, 4, 5 and 6 made one each, and this one
         // belongs to recovery-8. The third cancel below follows those of recoveries 2 and 3.
         ASSERT_TRUE(core->AwaitCalls(6));
         recovery->begin(pathRecoveryTransition::kTurnOff);
         ASSERT_TRUE(core->AwaitCancelled(3));
       },
       "recovery-8", "running", "core_recovery", 1, "", {}},
      {"its attempt ends while the fence is open: shown re-queued",
       [&] { core->Release(); },
       "recovery-8", "accepted", "queued", 1, "", {"recovery-8 failed recovery_canceled"}},
      {"the fence closes with the desired state on: it runs again under its ID",
       [&] {
         // Scripted before the fence closes, because closing it lets recovery-8 run again at once.
         // The ID stays and the attempt is still 1, so a cancel by a fence does not count as a
         // failed try.
         core->Push(CoreSucceeds("transport_health"));
         recovery->end();
       },
       "recovery-8", "succeeded", "transport_health", 1, "", {"recovery-8 succeeded "}},
      {"turning off after a finished recovery retires it",
       [&] { ASSERT_TRUE(manager->Down(Ctx(), {}).has_value()); },
       "", "idle", "idle", 0, "", {}},
  };

  // How many outcome lines the earlier steps have accounted for.
  std::size_t seen = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.event);
    step.act();
    // An ASSERT inside a lambda or in Up() leaves only that function, so the loop has to stop here
    // itself; the later steps would build on a state that was never reached.
    if (HasFatalFailure()) return;
    // Lines are awaited first, then the snapshot, because the work happens on other threads. A
    // step that expects no lines passes straight through.
    for (int i = 0; i < 5000 && Lines().size() < seen + step.lines.size(); ++i) std::this_thread::sleep_for(1ms);
    RecoverySnapshot shown = manager->CurrentPathRecovery();
    // Only ID, state and stage are awaited. Attempt and error code are then checked on that same
    // snapshot, so a wrong value there fails without being polled for.
    for (int i = 0; i < 5000 && !(shown.RecoveryID == step.id && shown.State == step.state &&
                                  shown.Stage == step.stage);
         ++i) {
      std::this_thread::sleep_for(1ms);
      shown = manager->CurrentPathRecovery();
    }
    EXPECT_EQ(shown.RecoveryID, step.id);
    EXPECT_EQ(shown.State, step.state);
    EXPECT_EQ(shown.Stage, step.stage);
    EXPECT_EQ(shown.Attempt, step.attempt);
    EXPECT_EQ(shown.LastErrorCode, step.code);
    const std::vector<std::string> lines = Lines();
    // Compares everything written since the last step, so an extra line fails too. One that
    // arrives late lands in the next step's slice and fails there. The min keeps the start inside
    // the vector.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(std::min(seen, lines.size())),
                                       lines.end()),
              step.lines);
    seen = lines.size();
  }
  EXPECT_THAT(logs.Messages(), ::testing::Contains(::testing::HasSubstr(
                                   "guardian_path_recovery_retired id=recovery-6 stage=transport_health "
                                   "error_code=network_unavailable attempt=1 reason=core_verified")));
  // Only recovery-4 waited for a retry. The manual recovery-6 failed as well but planned none.
  EXPECT_EQ(retry_waits.load(), 1);
  std::vector<std::string> recovery_incidents;
  {
    std::lock_guard lock(reporter->mu);
    for (const std::string& record : reporter->records) {
      if (record.starts_with("recovery:")) recovery_incidents.push_back(record);
    }
  }
  // Failures of recoveries 2, 3, 4 and 8 also wrote lines, but each was cancelled or followed by
  // another run, so none of them is reported.
  EXPECT_EQ(recovery_incidents, std::vector<std::string>{"recovery:transport_health:network_unavailable"})
      << "only the manual recovery that nothing took over is an incident";
}

}  // namespace
}  // namespace trelm::guardian::testing
