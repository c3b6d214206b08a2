/*
 * Runs the path recovery scheduler against a scripted host and checks which requests start, join,
 * replace or wait for a recovery, and what is shown, logged and reported. A test sets any host
 * state it needs, calls Make, scripts attempt results with Push and sends requests; attempts
 * finish in the background, so it waits on the host or the shown snapshot before checking. The
 * first group calls the retry rules directly. The later groups share one fixture type and cover
 * requests, retries, fences (spans in which no attempt starts) and retirement.
 */
#include "guardian/recovery/scheduler.h"

#include <future>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "guardian/contract/errors.h"
#include "guardian/recovery/retry.h"
#include "guardian/recovery/scheduler_fixture.h"

namespace trelm::guardian::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

TEST(PathRecoveryRetry, BackoffDoublesFromATenthOfASecondUpToFiveSeconds) {
  // The wait is 100ms doubled for each attempt after the first, so attempt 6 gives 100 * 2^5 =
  // 3200; attempt 7 would give 6400 and is cut to 5000. Attempt 0 counts like the first. The rows
  // for 64 and INT64_MAX guard the cap against an overflowing shift or product, which could
  // otherwise come out small or negative.
  const std::pair<std::int64_t, std::int64_t> table[] = {{0, 100},  {1, 100},  {2, 200},  {3, 400},
                                                         {4, 800},  {5, 1600}, {6, 3200}, {7, 5000},
                                                         {19, 5000}, {64, 5000}, {INT64_MAX, 5000}};
  for (auto [attempt, ms] : table) EXPECT_EQ(pathRecoveryRetryBackoff(attempt).count(), ms) << attempt;
}

TEST(PathRecoveryRetry, OnlyAFailedUnderlayRecoveryWithAGenerationIsRetried) {
  struct Case {
    const char* name;
    const char* desired;
    const char* reason;
    const char* generation;
    const char* state;
    const char* code;
    std::int64_t attempt;
    bool retry;
  };
  // The first row is a failure that is retried, and each refused row changes one input of it, so
  // the refusal can be put down to that input; the succeeded row also drops the code. The attempt
  // is the one that just failed: 19 still allows a twentieth, 20 allows nothing more.
  const Case cases[] = {
      {"retried", "on", "underlay_changed", "g1", "failed", "network_unavailable", 1, true},
      {"attempt 19", "on", "underlay_changed", "g1", "failed", "transport_unavailable", 19, true},
      {"attempt 20 is the last", "on", "underlay_changed", "g1", "failed", "network_unavailable", 20, false},
      {"manual", "on", "manual", "g1", "failed", "network_unavailable", 1, false},
      {"no generation", "on", "underlay_changed", "", "failed", "network_unavailable", 1, false},
      {"desired off", "off", "underlay_changed", "g1", "failed", "network_unavailable", 1, false},
      {"succeeded", "on", "underlay_changed", "g1", "succeeded", "", 1, false},
      {"capture_invalid", "on", "underlay_changed", "g1", "failed", "capture_invalid", 1, false},
      {"capture_missing", "on", "underlay_changed", "g1", "failed", "capture_missing", 1, false},
      {"recovery_canceled", "on", "underlay_changed", "g1", "failed", "recovery_canceled", 1, false},
      {"recovery_unavailable", "on", "underlay_changed", "g1", "failed", "recovery_unavailable", 1, false},
      {"underlay_unavailable", "on", "underlay_changed", "g1", "failed", "underlay_unavailable", 1, false},
  };
  for (const Case& c : cases) {
    pathRecoveryTransaction tx{.request = {.Reason = c.reason, .Generation = c.generation}};
    // Only the transaction carries the attempt number here, and the outcome keeps its default, so
    // the limit has to be read from the transaction's snapshot.
    tx.snapshot.Attempt = c.attempt;
    RecoverySnapshot outcome{.State = c.state, .LastErrorCode = c.code};
    EXPECT_EQ(shouldRetryPathRecovery(c.desired, tx, outcome), c.retry) << c.name;
  }
}

TEST(PathRecoveryRetry, TheRetryWaitEndsWithItsToken) {
  base::ManualClock clock;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background(clock));
  std::thread later([&] {
    // The clock may move only once the wait below is pending on it. Moved earlier, the 100ms would
    // be spent before the wait began, and the wait would not end because nothing else advances
    // this clock.
    ASSERT_TRUE(clock.WaitForPending(1));
    clock.Advance(100ms);
  });
  EXPECT_TRUE(waitForPathRecoveryRetry(ctx, 100ms).has_value());
  later.join();
  cancel();
  // The context is already canceled and nobody moves the clock, so the one-hour wait can only
  // return through the cancellation.
  auto cut = waitForPathRecoveryRetry(ctx, 1h);
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(base::Is(cut.error(), base::ErrCanceled));
}

using PathRecoveryRequests = SchedulerFixture;

TEST_F(PathRecoveryRequests, BadRequestsAreRefusedAndChangeNothing) {
  Make();
  // Each pair is wrong in a different way: an unknown reason, a slash in the generation, 129
  // characters, an empty reason, a leading dash. Three of them use the valid reason manual, so
  // there the generation alone causes the refusal.
  for (auto [reason, generation] : std::vector<std::pair<std::string, std::string>>{
           {"reboot", ""}, {"manual", "a/b"}, {"manual", std::string(129, 'g')}, {"", ""}, {"manual", "-x"}}) {
    auto answer = scheduler->RequestPathRecovery({.Reason = reason, .Generation = generation});
    ASSERT_FALSE(answer.has_value()) << reason << " " << generation;
    EXPECT_TRUE(base::Is(answer.error(), guardianapi::errPathRecoveryInvalid));
  }
  EXPECT_EQ(scheduler->CurrentPathRecovery(), idlePathRecoverySnapshot());
  EXPECT_EQ(scheduler->currentPathRecoveryStatus().NetworkGeneration, "");
  EXPECT_FALSE(scheduler->pathRecoveryBusy());
}

TEST_F(PathRecoveryRequests, EqualRequestsJoinTheOneThatRunsOrWaits) {
  Make();
  // The blanks are trimmed before requests are compared, which is why the plain manual request
  // below joins this one.
  const RecoverySnapshot first = Request(" manual ");
  EXPECT_EQ(first.RecoveryID, "recovery-1");
  EXPECT_EQ(first.State, "accepted");
  EXPECT_EQ(first.Stage, "queued");
  ASSERT_TRUE(host.Await([&] { return host.attempts.size() == 1; }));
  ASSERT_TRUE(ShowsState("recovery-1", "running"));
  EXPECT_EQ(scheduler->CurrentPathRecovery().Stage, "core_recovery");
  EXPECT_EQ(Request("manual").RecoveryID, "recovery-1") << "the running snapshot";
  EXPECT_TRUE(scheduler->pathRecoveryBusy());

  // A new generation waits behind it, and the same generation again joins the waiting one.
  host.Hold();
  // The host is held so that the first attempt cannot return while the waiting request is looked
  // at. The padded g2 is stored trimmed, so the plain g2 on the next request matches it.
  const RecoverySnapshot waiting = Request("underlay_changed", " g2 ");
  EXPECT_EQ(waiting.RecoveryID, "recovery-2") << "a joined request takes no number";
  EXPECT_EQ(Request("underlay_changed", "g2").RecoveryID, "recovery-2");
  EXPECT_EQ(scheduler->CurrentPathRecovery().RecoveryID, "recovery-1") << "the new one only waits";
  EXPECT_EQ(scheduler->currentPathRecoveryStatus().NetworkGeneration, "g2");
  host.Push(Succeeds());
  host.ReleaseHeld();
  ASSERT_TRUE(ShowsState("recovery-2", "succeeded"));
  EXPECT_EQ(host.Attempts(), 2u);
  EXPECT_EQ(host.attempts[1].request.Generation, "g2");

  // The generation of a finished recovery was handled; that of an ignored one was not.
  EXPECT_EQ(Request("underlay_changed", "g2").RecoveryID, "recovery-2");
  host.Set("off");
  const RecoverySnapshot ignored = Request("underlay_changed", "g3");
  EXPECT_EQ(ignored.State, "ignored");
  EXPECT_EQ(ignored.Stage, "off");
  EXPECT_EQ(ignored.RecoveryID, "recovery-3");
  host.Set("on");
  host.Push(Succeeds());
  // The ignored request used up number 3, so asking for g3 again gives recovery-4 and really runs,
  // while the repeated g2 above got the finished snapshot and started nothing.
  EXPECT_EQ(Request("underlay_changed", "g3").RecoveryID, "recovery-4");
  ASSERT_TRUE(ShowsState("recovery-4", "succeeded"));
  EXPECT_EQ(host.Attempts(), 3u);
  EXPECT_THAT(host.incidents, IsEmpty());
}

TEST_F(PathRecoveryRequests, ARequestWhileProtectionIsOffIsSettledAndLoggedAtOnce) {
  host.Set("off", "off");
  Make();
  const RecoverySnapshot ignored = Request("manual");
  EXPECT_EQ(ignored.State, "ignored");
  EXPECT_EQ(ignored.Stage, "off");
  EXPECT_EQ(scheduler->CurrentPathRecovery(), ignored);
  EXPECT_FALSE(scheduler->pathRecoveryBusy());
  // Nothing is awaited here: with protection off the request is settled and its line written
  // before the call returns, and the host is not asked for an attempt.
  ASSERT_EQ(NetworkRecoveryLines().size(), 1u);
  EXPECT_THAT(NetworkRecoveryLines()[0], HasSubstr(R"("state":"ignored","stage":"off")"));
  EXPECT_EQ(host.Attempts(), 0u);
}

// The daemon takes the status down once the drain is over, so an announcement still being told
// when the shutdown begins holds the drain until it returns.
TEST_F(PathRecoveryRequests, TheDrainWaitsForAnAnnouncementInFlight) {
  // With protection off the request settles without an attempt, so the blocked announcement is the
  // only thing the drain can be waiting for.
  host.Set("off", "off");
  Make();
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  // Only the first announcement blocks; later ones pass the used flag. The flag sits behind a
  // shared_ptr because a std::once_flag can be neither copied nor moved, and a lambda holding one
  // directly could not be stored in the host.
  host.on_changed = [&, once = std::make_shared<std::once_flag>()] {
    std::call_once(*once, [&] {
      entered.set_value();
      released.wait();
    });
  };
  std::thread requester([&] { Request("manual"); });
  // The wait is bounded so that an absent announcement fails the test instead of hanging it. It is
  // an EXPECT because an early return would destroy the joinable requester thread, and that ends
  // the whole process through std::terminate.
  EXPECT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the request announced nothing";
  scheduler->beginPathRecoveryShutdown();
  auto [early, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(200));
  EXPECT_FALSE(scheduler->waitForPathRecoveries(early).has_value()) << "drained while the host was being told";
  release.set_value();
  requester.join();
  EXPECT_TRUE(Drained());
}

TEST_F(PathRecoveryRequests, AManualRequestCancelsTheRunningUnderlayRecoveryAndRunsUnderItsOwnID) {
  Make();
  Request("underlay_changed", "g1");
  ASSERT_TRUE(host.Await([&] { return host.attempts.size() == 1; }));
  host.Push(Succeeds());
  EXPECT_EQ(Request("manual").RecoveryID, "recovery-2");
  ASSERT_TRUE(ShowsState("recovery-2", "succeeded"));
  ASSERT_EQ(host.outcomes.size(), 2u);
  EXPECT_EQ(host.outcomes[0].LastErrorCode, "recovery_canceled");
  EXPECT_EQ(host.attempts[1].request.Reason, "manual");
  EXPECT_THAT(host.incidents, IsEmpty()) << "a superseded recovery files no incident";
  const auto lines = NetworkRecoveryLines();
  // The canceled attempt still gets its own outcome line, written before that of its successor,
  // even though it files no incident.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr(R"("recovery_id":"recovery-1")"));
  EXPECT_THAT(lines[0], HasSubstr(R"("error_code":"recovery_canceled")"));
  EXPECT_THAT(lines[1], HasSubstr(R"("recovery_id":"recovery-2")"));
}

TEST_F(PathRecoveryRequests, TheCoresProgressShowsOnlyForTheCurrentRecoveryWithoutAFence) {
  Make();
  Request("underlay_changed", "g1");
  ASSERT_TRUE(host.Await([&] { return host.attempts.size() == 1; }));
  ASSERT_TRUE(ShowsState("recovery-1", "running"));
  // Progress is accepted when its ID matches the shown recovery. It replaces the stage and raises
  // the attempt from 1 to 2.
  scheduler->publishCorePathRecovery("recovery-1", {.State = "recovering", .Stage = "rebind_underlay", .Attempt = 2});
  EXPECT_EQ(scheduler->CurrentPathRecovery().Stage, "rebind_underlay");
  EXPECT_EQ(scheduler->CurrentPathRecovery().Attempt, 2);
  scheduler->publishCorePathRecovery("recovery-9", {.State = "recovering", .Stage = "commit"});
  EXPECT_EQ(scheduler->CurrentPathRecovery().Stage, "rebind_underlay");
  scheduler->beginPathRecoveryTransition(pathRecoveryTransition::kOther);
  // The ID matches again, so only the open fence can be what keeps the commit stage from showing.
  scheduler->publishCorePathRecovery("recovery-1", {.State = "recovering", .Stage = "commit"});
  EXPECT_NE(scheduler->CurrentPathRecovery().Stage, "commit") << "a fence hides progress";
  scheduler->endPathRecoveryTransition();
}

using PathRecoveryRetries = SchedulerFixture;

TEST_F(PathRecoveryRetries, AFailingUnderlayRecoveryRunsTwentyAttemptsWithBackoffAndOneIncident) {
  Make();
  // Twenty-five failures are scripted, more than the limit, so the run stops at twenty because of
  // the rule and not because the host ran out of results.
  for (int i = 0; i < 25; ++i) host.Push(Fails("network_unavailable"));
  Request("underlay_changed", "g1");
  ASSERT_TRUE(host.Await([&] { return host.outcomes.size() == 20 && host.running == 0; }));
  ASSERT_TRUE(Shows([](const RecoverySnapshot& s) { return s.State == "failed"; }));
  ASSERT_TRUE(host.Await([&] { return host.incidents.size() == 1; }));
  EXPECT_EQ(host.Attempts(), 20u);
  EXPECT_EQ(host.attempts[1].snapshot.State, "accepted") << "each retry starts from the queued snapshot";
  EXPECT_EQ(host.attempts[1].snapshot.LastErrorCode, "network_unavailable");
  EXPECT_EQ(host.attempts[1].snapshot.RecoveryID, "recovery-1");
  const RecoverySnapshot last = scheduler->CurrentPathRecovery();
  EXPECT_EQ(last.Attempt, 20);
  EXPECT_EQ(last.RecoveryID, "recovery-1");
  EXPECT_EQ(host.incidents, std::vector<std::string>{"recovery:failed:network_unavailable"});
  // Twenty attempts have nineteen waits between them. The first six double from 100ms to 3200ms,
  // and resize fills the other thirteen with the 5000ms cap.
  std::vector<std::chrono::milliseconds> want = {100ms, 200ms, 400ms, 800ms, 1600ms, 3200ms};
  want.resize(19, 5000ms);
  EXPECT_EQ(waits, want);
  EXPECT_EQ(NetworkRecoveryLines().size(), 20u);
  EXPECT_FALSE(scheduler->pathRecoveryBusy());
}

TEST_F(PathRecoveryRetries, FinalCodesAndManualRecoveriesEndAfterOneAttempt) {
  Make();
  host.Push(Fails("capture_missing"));
  Request("underlay_changed", "g1");
  ASSERT_TRUE(host.Await([&] { return host.incidents.size() == 1; }));
  // Here the code could be retried, but a manual recovery is not; for the one before it was the
  // code that ruled a retry out.
  host.Push(Fails("network_unavailable"));
  Request("manual");
  ASSERT_TRUE(host.Await([&] { return host.incidents.size() == 2; }));
  EXPECT_EQ(host.Attempts(), 2u);
  EXPECT_THAT(waits, IsEmpty());
  EXPECT_EQ(host.incidents,
            (std::vector<std::string>{"recovery:failed:capture_missing", "recovery:failed:network_unavailable"}));
}

TEST_F(PathRecoveryRetries, TheQueuedRetryIsShownWithTheNextAttemptAndTheLastCode) {
  // Set before Make, this keeps the retry wait from finishing by itself, so the state between two
  // attempts can be looked at.
  hold_retry_wait = true;
  Make();
  host.Push(Fails("network_unavailable"));
  Request("underlay_changed", "g1");
  ASSERT_TRUE(host.Await([&] { return waits.size() == 1; }));
  // The first attempt has failed and the second has not begun: the snapshot already carries
  // attempt 2 and still names the code of the failure that caused the wait.
  const RecoverySnapshot queued = scheduler->CurrentPathRecovery();
  EXPECT_EQ(queued.State, "accepted");
  EXPECT_EQ(queued.Stage, "queued");
  EXPECT_EQ(queued.Attempt, 2);
  EXPECT_EQ(queued.LastErrorCode, "network_unavailable");
  EXPECT_TRUE(scheduler->pathRecoveryBusy());

  // Shutdown cuts the wait short: no further attempt, the drain ends, requests are refused.
  scheduler->beginPathRecoveryShutdown();
  // The queued retry counted as busy, so the drain ends only because the shutdown also cancels
  // that wait.
  EXPECT_TRUE(Drained());
  EXPECT_EQ(host.Attempts(), 1u);
  auto refused = scheduler->RequestPathRecovery({.Reason = "manual"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), ErrPathRecoveryShuttingDown));
  EXPECT_EQ(refused.error().message(), "Guardian path recovery is shutting down");
  EXPECT_THAT(host.incidents, IsEmpty());
}

TEST_F(PathRecoveryRetries, ARetryWaitCutShortByANewRequestRunsTheNewOne) {
  hold_retry_wait = true;
  Make();
  host.Push(Fails("network_unavailable"));
  host.Push(Succeeds());
  Request("underlay_changed", "g1");
  ASSERT_TRUE(host.Await([&] { return waits.size() == 1; }));
  // A new generation ends the wait for g1 at once, and the second scripted result goes to g2. The
  // two attempts are thus one for each generation, and g1 gets no retry.
  EXPECT_EQ(Request("underlay_changed", "g2").RecoveryID, "recovery-2");
  ASSERT_TRUE(ShowsState("recovery-2", "succeeded"));
  EXPECT_EQ(host.Attempts(), 2u);
  EXPECT_THAT(host.incidents, IsEmpty());
}

using PathRecoveryFences = SchedulerFixture;

TEST_F(PathRecoveryFences, TurningOffRequeuesTheRunningRecoveryAndSettlesItAsIgnoredWithoutALine) {
  Make();
  Request("underlay_changed", "g1");
  ASSERT_TRUE(host.Await([&] { return host.attempts.size() == 1; }));
  // The fence cancels the running attempt and puts its recovery back in the queue rather than
  // reporting it as failed, so the attempt number stays 1 and no cancellation code shows.
  scheduler->beginPathRecoveryTransition(pathRecoveryTransition::kTurnOff);
  ASSERT_TRUE(Shows([](const RecoverySnapshot& s) { return s.State == "accepted"; }));
  const RecoverySnapshot requeued = scheduler->CurrentPathRecovery();
  EXPECT_EQ(requeued.RecoveryID, "recovery-1");
  EXPECT_EQ(requeued.Stage, "queued");
  EXPECT_EQ(requeued.Attempt, 1);
  EXPECT_EQ(requeued.LastErrorCode, "");
  EXPECT_TRUE(scheduler->pathRecoveryBusy());
  // The state is changed while the fence is still open, because closing it decides by the state
  // found then whether the queued recovery runs or is settled.
  host.Set("off", "off");
  const auto lines_before = NetworkRecoveryLines().size();
  scheduler->endPathRecoveryTransition();
  const RecoverySnapshot settled = scheduler->CurrentPathRecovery();
  EXPECT_EQ(settled.RecoveryID, "recovery-1");
  EXPECT_EQ(settled.State, "ignored");
  EXPECT_EQ(settled.Stage, "off");
  EXPECT_EQ(NetworkRecoveryLines().size(), lines_before) << "the fence's settlement writes no line";
  EXPECT_EQ(host.Attempts(), 1u);
  EXPECT_THAT(host.incidents, IsEmpty());
  EXPECT_FALSE(scheduler->pathRecoveryBusy());
}

TEST_F(PathRecoveryFences, AManualRecoveryInterruptedByAnotherTransitionEndsFailedAndIsNotRunAgain) {
  Make();
  Request("manual");
  ASSERT_TRUE(host.Await([&] { return host.attempts.size() == 1; }));
  // A manual recovery is not queued again when a fence interrupts it. It ends as failed while the
  // fence is still open, and closing the fence finds nothing to run.
  scheduler->beginPathRecoveryTransition(pathRecoveryTransition::kOther);
  ASSERT_TRUE(ShowsState("recovery-1", "failed"));
  EXPECT_EQ(scheduler->CurrentPathRecovery().LastErrorCode, "recovery_canceled");
  scheduler->endPathRecoveryTransition();
  EXPECT_FALSE(scheduler->pathRecoveryBusy());
  EXPECT_EQ(host.Attempts(), 1u);
  EXPECT_EQ(scheduler->CurrentPathRecovery().State, "failed");
  EXPECT_THAT(host.incidents, IsEmpty());
}

TEST_F(PathRecoveryFences, AnUnderlayRecoveryInterruptedByAnotherTransitionRunsAgainUnderItsID) {
  Make();
  Request("underlay_changed", "g1");
  ASSERT_TRUE(host.Await([&] { return host.attempts.size() == 1; }));
  scheduler->beginPathRecoveryTransition(pathRecoveryTransition::kOther);
  EXPECT_EQ(scheduler->CurrentPathRecovery().State, "accepted") << "shown re-queued at once";
  // The snapshot went back to accepted without waiting for the canceled attempt to return. Its
  // outcome is awaited and the state checked again, because a late cancellation must not replace
  // the queued snapshot.
  ASSERT_TRUE(host.Await([&] { return host.outcomes.size() == 1; }));
  ASSERT_TRUE(Shows([](const RecoverySnapshot& s) { return s.State == "accepted"; }));
  // A request while the fence is open waits and is shown; the same generation joins it.
  EXPECT_EQ(Request("underlay_changed", "g1").RecoveryID, "recovery-1");
  host.Push(Succeeds());
  scheduler->endPathRecoveryTransition();
  ASSERT_TRUE(ShowsState("recovery-1", "succeeded"));
  EXPECT_EQ(host.Attempts(), 2u);
  EXPECT_EQ(host.attempts[1].snapshot.RecoveryID, "recovery-1");
  EXPECT_THAT(host.incidents, IsEmpty());
}

TEST_F(PathRecoveryFences, ARequestDuringAFenceIsShownAndRunsWhenTheLastFenceCloses) {
  Make();
  // Fences nest: each begin needs its own end, and requests keep waiting until the last fence is
  // closed.
  scheduler->beginPathRecoveryTransition(pathRecoveryTransition::kOther);
  scheduler->beginPathRecoveryTransition(pathRecoveryTransition::kOther);
  const RecoverySnapshot waiting = Request("manual");
  EXPECT_EQ(scheduler->CurrentPathRecovery(), waiting);
  EXPECT_EQ(waiting.State, "accepted");
  EXPECT_TRUE(scheduler->pathRecoveryBusy());
  EXPECT_EQ(Request("manual").RecoveryID, "recovery-1") << "the pending one has the same generation";
  host.Push(Succeeds());
  scheduler->endPathRecoveryTransition();
  EXPECT_EQ(host.Attempts(), 0u) << "one fence is still open";
  scheduler->endPathRecoveryTransition();
  ASSERT_TRUE(ShowsState("recovery-1", "succeeded"));
  EXPECT_EQ(host.Attempts(), 1u);
  scheduler->endPathRecoveryTransition();  // an extra close does nothing
  EXPECT_FALSE(scheduler->pathRecoveryBusy());
}

TEST_F(PathRecoveryFences, AnAttemptEndingAfterTheLastFenceClosedOffSettlesThePendingOneWithALine) {
  Make();
  // Held, the attempt outlives the fence that cancels it, so it has not returned when the fence
  // closes.
  host.Hold();
  Request("underlay_changed", "g1");
  ASSERT_TRUE(host.Await([&] { return host.attempts.size() == 1; }));
  scheduler->beginPathRecoveryTransition(pathRecoveryTransition::kTurnOff);
  host.Set("off", "off");
  // Closing cannot settle the queued recovery while the old attempt is still in the host, so that
  // is left to the end of the attempt. This path writes a line, unlike a settlement made by the
  // closing call itself.
  scheduler->endPathRecoveryTransition();
  EXPECT_TRUE(scheduler->pathRecoveryBusy()) << "the attempt still runs";
  host.ReleaseHeld();
  ASSERT_TRUE(Shows([](const RecoverySnapshot& s) { return s.State == "ignored"; }));
  EXPECT_TRUE(host.Await([&] { return host.running == 0; }));
  EXPECT_EQ(host.Attempts(), 1u);
  const auto lines = NetworkRecoveryLines();
  ASSERT_EQ(lines.size(), 2u) << "the attempt's outcome and the settlement";
  EXPECT_THAT(lines[1], HasSubstr(R"("state":"ignored","stage":"off")"));
}

using PathRecoveryRetirement = SchedulerFixture;

TEST_F(PathRecoveryRetirement, AFailedRecoveryIsRetiredOnlyWhileProtectedAndIdle) {
  Make();
  host.Push(Fails("transport_unavailable"));
  Request("manual");
  ASSERT_TRUE(host.Await([&] { return host.incidents.size() == 1; }));
  // Wanting protection is not enough: while the host's state is needs_attention the failure stays
  // shown.
  host.Set("on", "needs_attention");
  EXPECT_FALSE(scheduler->retireFailedPathRecovery("core_verified"));
  EXPECT_EQ(scheduler->CurrentPathRecovery().State, "failed");
  host.Set("on", "protected");
  EXPECT_TRUE(scheduler->retireFailedPathRecovery("core_verified"));
  EXPECT_EQ(scheduler->CurrentPathRecovery(), idlePathRecoverySnapshot());
  EXPECT_THAT(logs.Messages(), ::testing::Contains("guardian_path_recovery_retired id=recovery-1 stage=failed "
                                                   "error_code=transport_unavailable attempt=1 reason=core_verified"));
  EXPECT_FALSE(scheduler->retireFailedPathRecovery("core_verified")) << "nothing failed any more";

  host.Push(Succeeds());
  Request("manual");
  ASSERT_TRUE(ShowsState("recovery-2", "succeeded"));
  EXPECT_FALSE(scheduler->retireFailedPathRecovery("core_verified"));
  // The succeeded snapshot can show before the scheduler has finished with the recovery, and
  // nothing is retired while it is busy, so the test waits for it to become idle first.
  ASSERT_TRUE(host.Await([&] { return host.running == 0; }));
  ASSERT_TRUE(Shows([&](const RecoverySnapshot&) { return !scheduler->pathRecoveryBusy(); }));
  scheduler->retireCompletedPathRecovery();
  EXPECT_EQ(scheduler->CurrentPathRecovery(), idlePathRecoverySnapshot());
}

TEST_F(PathRecoveryRetirement, NothingIsRetiredWhileARecoveryRuns) {
  Make();
  // No result is scripted, so the attempt stays in the host and both retirement calls meet a
  // running recovery.
  Request("manual");
  ASSERT_TRUE(host.Await([&] { return host.attempts.size() == 1; }));
  scheduler->retireCompletedPathRecovery();
  EXPECT_FALSE(scheduler->retireFailedPathRecovery("observed_protected"));
  EXPECT_EQ(scheduler->CurrentPathRecovery().State, "running");
}

}  // namespace
}  // namespace trelm::guardian::testing
