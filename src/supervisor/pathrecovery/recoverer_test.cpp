/*
 * Runs path recoveries against fakes and checks the resulting snapshot, returned error, log line
 * and order of side effects. A request enters through the operation, which drives the recoverer
 * through observing the network, blocking IPv6, validating the capture, rebinding, recovering
 * transports and verifying. The fakes return preset results and record what they were called with,
 * so a test arranges one failure and then reads where the recovery stopped. The operation,
 * recoverer and fakes share one control mutex and a manual clock that moves only when a test
 * advances it.
 */
#include "supervisor/pathrecovery/recoverer.h"

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"
#include "supervisor/pathrecovery/operation.h"
#include "supervisor/pathrecovery/snapshot_json.h"
#include "supervisor/underlay/recovery_error.h"

namespace trelm::supervisor::detail {
namespace {

// Both parse results and the new snapshot are dereferenced unchecked, so callers must pass a valid
// gateway address. The prefix is the same for every snapshot; tests tell networks apart by
// interface name.
UnderlaySnapshot Underlay(std::string iface, std::string_view gw) {
  return *newUnderlaySnapshot(iface, *base::ParseAddr(gw), {*base::ParsePrefix("10.0.0.2/24")});
}

// Whether another thread would find the mutex taken.
bool heldElsewhere(std::mutex& mu) {
  bool held = false;
  // The probe needs its own thread because calling try_lock on a std::mutex the current thread
  // already owns is undefined. If the probe does get the lock, it must release it itself, and the
  // join makes reading the result race-free.
  std::thread probe([&] {
    held = !mu.try_lock();
    if (!held) mu.unlock();
  });
  probe.join();
  return held;
}

// Every result defaults to success, and the observed interface is en1 while the fixture's
// recoverer starts from en0. An unarranged recovery therefore passes through every stage as a move
// between two networks.
struct FakeUnderlay final : underlayManager {
  std::mutex* control = nullptr;
  bool controlHeld = false;
  base::Result<UnderlaySnapshot> observed = Underlay("en1", "10.0.0.1");
  base::Status capture = base::Ok();
  base::Status rebound = base::Ok();
  std::vector<std::string> rebindServers;
  std::vector<std::string> rebindPrevious;  // interface of the previous snapshot per rebind
  base::Status blocked = base::Ok();
  std::vector<std::string> calls;  // "block" (with "locked" under the control lock), "validate"

  base::Result<UnderlaySnapshot> Observe(const base::Context&) override { return observed; }
  base::Status ValidateCapture(const base::Context&, const tunHandle&) override {
    // The call is recorded before the preset result is returned, so the order of calls is visible
    // even when validation fails.
    calls.push_back("validate");
    return capture;
  }
  base::Status BlockIPv6(const base::Context&) override {
    calls.push_back(control != nullptr && heldElsewhere(*control) ? "block locked" : "block");
    return blocked;
  }
  base::Status Rebind(const base::Context&, const tunHandle&, const UnderlaySnapshot& previous,
                      const UnderlaySnapshot&, const std::vector<std::string>& servers,
                      const std::vector<std::string>&) override {
    // The lock has to be sampled during the call, since its state after Recover returns would not
    // show whether the rebind ran under it.
    controlHeld = control != nullptr && heldElsewhere(*control);
    // Recorded for failed rebinds too, which lets a test see which snapshot a retry starts from.
    rebindPrevious.push_back(previous.Interface);
    rebindServers = servers;
    return rebound;
  }
};

struct FakeTransports final : recoveryTransports {
  base::Status result = base::Ok();
  int calls = 0;
  base::Status Recover(const base::Context&) override {
    ++calls;
    return result;
  }
};

// The slot name travels as a typed detail beside the message text. The stage table uses "main" and
// "udp" to get two different outcomes from the same kind of error.
base::Error SlotFailed(std::string slot) {
  base::Error err("transport " + slot + " did not come back");
  err.WithDetail(transportSetError{std::move(slot)});
  return err;
}

// Member order matters: the recoverer is built from the mutex, the fakes and the store, and the
// operation from the recoverer and the clock. Members are initialized in declaration order and
// destroyed in reverse, so each must be declared after what it refers to.
struct Fixture {
  std::mutex control;
  FakeUnderlay underlay;
  FakeTransports transports;
  base::Status verified = base::Ok();
  int verifies = 0;
  bypassStore store{{"5.6.7.8/32"}, {}, {}};
  livePathRecoverer recoverer{underlay, transports, tunHandle{.Name = "utun4"},
                              Underlay("en0", "192.168.1.1"), {"1.2.3.4/32"}, &store, {},
                              [this](const base::Context&) {
                                ++verifies;
                                return verified;
                              },
                              &control};
  base::ManualClock clock;
  pathRecoveryOperation op{recoverer, clock};

  // Gives the fake the mutex that the recoverer also receives; without it the fake would report
  // the lock as not held.
  Fixture() { underlay.control = &control; }
};

TEST(PathRecoveryTest, StagesAndCodes) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> arrange;
    std::string state, stage, code;
    bool error;
  };
  // This cancellation comes from a stage while the request's own context stays live, so it must
  // count as an ordinary failure with the code recovery_failed.
  auto canceled = [] { return base::Error(base::ErrCanceled); };
  // A failed IPv6 block is reported under validate_capture, not under a stage of its own. An
  // uncoded error becomes verification_failed in the verify stage but recovery_failed in capture
  // validation, and a code outside the stable set also becomes recovery_failed. A lost UDP
  // transport sets an error code yet returns no error.
  std::vector<Case> cases = {
      {"everything recovers", [](Fixture&) {}, "succeeded", "succeeded", "", false},
      {"no network",
       [](Fixture& f) { f.underlay.observed = base::Fail(NewPathRecoveryError(kCodeNetworkUnavailable, "")); },
       "blocked", "observe", "network_unavailable", true},
      {"observation cancelled", [&](Fixture& f) { f.underlay.observed = base::Fail(canceled()); },
       "blocked", "observe", "recovery_failed", true},
      {"capture gone",
       [](Fixture& f) { f.underlay.capture = base::Fail(NewPathRecoveryError(kCodeCaptureMissing, "x")); },
       "blocked", "validate_capture", "capture_missing", true},
      {"IPv6 cannot be blocked",
       [](Fixture& f) { f.underlay.blocked = base::Fail(NewPathRecoveryError(kCodeCaptureMissing, "z")); },
       "blocked", "validate_capture", "capture_missing", true},
      {"rebind fails",
       [](Fixture& f) { f.underlay.rebound = base::Fail(NewPathRecoveryError(kCodeUnderlayRebindFailed, "y")); },
       "blocked", "rebind_underlay", "underlay_rebind_failed", true},
      {"main transport stays down", [](Fixture& f) { f.transports.result = base::Fail(SlotFailed("main")); },
       "blocked", "transport_health", "transport_unavailable", true},
      {"transports cancelled", [&](Fixture& f) { f.transports.result = base::Fail(canceled()); },
       "blocked", "transport_health", "recovery_failed", true},
      {"only UDP stays down", [](Fixture& f) { f.transports.result = base::Fail(SlotFailed("udp")); },
       "needs_attention", "transport_health", "transport_unavailable", false},
      {"verification fails", [](Fixture& f) { f.verified = base::Fail(base::Error("DNS is not listening")); },
       "blocked", "verify", "verification_failed", true},
      {"an uncoded failure", [](Fixture& f) { f.underlay.capture = base::Fail(base::Error("odd")); },
       "blocked", "validate_capture", "recovery_failed", true},
      {"an unstable code", [](Fixture& f) { f.underlay.capture = base::Fail(NewPathRecoveryError("weird", "")); },
       "blocked", "validate_capture", "recovery_failed", true},
  };
  for (const auto& c : cases) {
    // A new fixture per case restarts the counters, which is why each case can expect recovery-1
    // and attempt 1.
    Fixture f;
    c.arrange(f);
    base::LogCapture log;
    auto [snapshot, err] = f.op.Recover(base::Context::Background(),
                                        {.Reason = "underlay_changed", .Generation = "abc"});
    EXPECT_EQ(snapshot.State, c.state) << c.name;
    EXPECT_EQ(snapshot.Stage, c.stage) << c.name;
    EXPECT_EQ(snapshot.ErrorCode, c.code) << c.name;
    EXPECT_EQ(err.has_value(), c.error) << c.name;
    EXPECT_EQ(snapshot.ID, "recovery-1") << c.name;
    EXPECT_EQ(snapshot.Reason, "underlay_changed") << c.name;
    EXPECT_EQ(snapshot.Generation, "abc") << c.name;
    EXPECT_EQ(snapshot.Attempt, 1) << c.name;
    // Holds for failures carrying text such as "x" as well: the error's message must not reach the
    // snapshot.
    EXPECT_TRUE(snapshot.Detail.empty()) << c.name;
    EXPECT_EQ(f.op.Snapshot(), snapshot) << c.name;
    // The condition groups as (succeeded or verify) ? 1 : 0. The UDP-only case expects 0, so
    // needs_attention ends the recovery before verification.
    EXPECT_EQ(f.verifies, c.state == "succeeded" || c.stage == "verify" ? 1 : 0) << c.name;
    if (c.error) {
      // An assertion rather than an expectation, because back() on an empty list is undefined.
      ASSERT_FALSE(log.Messages().empty()) << c.name;
      EXPECT_TRUE(log.Messages().back().starts_with(
          "network path recovery recovery-1 failed at " + c.stage + " (" + c.code + "): "))
          << c.name << ": " << log.Messages().back();
    }
  }
}

// A network that gained IPv6 since the capture is blocked before the capture is checked, under
// the control lock like every route change of a recovery.
TEST(PathRecoveryTest, IPv6BlockingIsDecidedAfreshBeforeTheCaptureIsChecked) {
  Fixture f;
  auto [done, err] = f.op.Recover(base::Context::Background(), {.Reason = "manual"});
  EXPECT_EQ(done.State, "succeeded");
  // Stops the test before the two index reads below if fewer calls were recorded.
  ASSERT_GE(f.underlay.calls.size(), 2u);
  EXPECT_EQ(f.underlay.calls[0], "block locked");
  EXPECT_EQ(f.underlay.calls[1], "validate");
}

TEST(PathRecoveryTest, TheLogLineCarriesTheDetailTheSnapshotLeavesOut) {
  Fixture f;
  f.underlay.observed = base::Fail(NewPathRecoveryError(kCodeNetworkUnavailable, ""));
  base::LogCapture log;
  f.op.Recover(base::Context::Background(), {.Reason = "manual"});
  // The error's text is its code, a colon and its message; with an empty message the line ends in
  // "network_unavailable: ", trailing space included.
  EXPECT_EQ(log.Messages().back(),
            "network path recovery recovery-1 failed at observe (network_unavailable): network_unavailable: ");
}

TEST(PathRecoveryTest, ProgressIsPublishedStageByStage) {
  Fixture f;
  std::vector<std::string> seen;
  f.verified = base::Ok();
  struct Spy final : recoveryTransports {
    pathRecoveryOperation* op = nullptr;
    std::vector<std::string>* seen = nullptr;
    base::Status Recover(const base::Context&) override {
      // Snapshot is read from inside a running Recover on the same thread, so it must not wait for
      // a lock that Recover holds during the transport stage.
      seen->push_back(op->Snapshot().State + "/" + op->Snapshot().Stage);
      return base::Ok();
    }
  } spy;
  spy.op = &f.op;
  spy.seen = &seen;
  // This recoverer has a null store and no control mutex, and the recovery must still succeed
  // without them.
  livePathRecoverer recoverer{f.underlay, spy, tunHandle{.Name = "utun4"},
                              Underlay("en0", "192.168.1.1"), {}, nullptr, {},
                              [](const base::Context&) { return base::Ok(); }};
  pathRecoveryOperation op{recoverer, f.clock};
  // The operation needs the recoverer, which needs the spy, so the spy can only be pointed at this
  // operation once all three exist.
  spy.op = &op;
  auto [done, err] = op.Recover(base::Context::Background(), {.Reason = "manual"});
  EXPECT_EQ(seen, (std::vector<std::string>{"recovering/transport_health"}));
  EXPECT_EQ(done.State, "succeeded");
  EXPECT_EQ(done.StartedAt, f.clock.Now());
}

TEST(PathRecoveryTest, PreviousAdvancesOnlyAfterASuccessfulRebind) {
  Fixture f;
  f.underlay.rebound = base::Fail(NewPathRecoveryError(kCodeUnderlayRebindFailed, "y"));
  f.op.Recover(base::Context::Background(), {.Reason = "manual"});
  EXPECT_EQ(f.recoverer.previous().Interface, "en0");
  f.underlay.rebound = base::Ok();
  auto [second, err] = f.op.Recover(base::Context::Background(), {.Reason = "manual"});
  // The failed first recovery used up recovery-1, so identifiers count attempts, not successes.
  EXPECT_EQ(second.ID, "recovery-2");
  // The failed rebind left en0 as the previous network, so the second attempt starts from en0
  // again; only its success moves previous to en1.
  EXPECT_EQ(f.underlay.rebindPrevious, (std::vector<std::string>{"en0", "en0"}));
  EXPECT_EQ(f.recoverer.previous().Interface, "en1");
  EXPECT_EQ(f.underlay.rebindServers, (std::vector<std::string>{"5.6.7.8/32"}))
      << "the live bypass set wins over the start list";
  EXPECT_TRUE(f.underlay.controlHeld) << "the routes move under the control lock";
}

TEST(PathRecoveryTest, ARequestWhoseCallerGaveUpRunsNothingAndLeavesTheSnapshot) {
  Fixture f;
  auto [first, ok] = f.op.Recover(base::Context::Background(), {.Reason = "manual"});
  ASSERT_FALSE(ok.has_value());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // The reason differs from the first request's, so a snapshot overwritten by this request would
  // fail the comparisons below.
  auto [shown, err] = f.op.Recover(ctx, {.Reason = "underlay_changed"});
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(base::Is(*err, base::ErrCanceled)) << err->message();
  EXPECT_EQ(shown, first);
  EXPECT_EQ(f.op.Snapshot(), first);
  // Both counts stay at the 1 left by the first recovery, showing that no stage ran for the
  // cancelled request.
  EXPECT_EQ(f.transports.calls, 1);
  EXPECT_EQ(f.verifies, 1);
}

TEST(PathRecoveryTest, IdleBeforeAnyRecovery) {
  Fixture f;
  auto idle = f.op.Snapshot();
  EXPECT_EQ(idle, PathRecoverySnapshot{.State = "idle"});
  EXPECT_EQ(pathRecoveryID(12), "recovery-12");
  // Empty generation, error code and detail are left out, while empty identifier, stage and reason
  // stay as "". An unset time is written as the first instant of year 1.
  EXPECT_EQ(PathRecoverySnapshotJSON(idle),
            R"({"recovery_id":"","state":"idle","stage":"","reason":"","attempt":0,)"
            R"("started_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z"})");
}

TEST(PathRecoveryTest, BlockedSnapshotJSON) {
  Fixture f;
  // A half-second start time checks the fraction's format: 1500 ms gives ".5Z", with trailing
  // zeros dropped.
  f.clock.Advance(std::chrono::milliseconds(1500));
  f.underlay.capture = base::Fail(NewPathRecoveryError(kCodeCaptureMissing, "hidden"));
  auto [blocked, err] = f.op.Recover(base::Context::Background(),
                                     {.Reason = "underlay_changed", .Generation = "0123456789abcdef"});
  std::string started = base::FormatRFC3339NanoUTC(blocked.StartedAt);
  EXPECT_TRUE(started.ends_with(".5Z")) << started;
  // The message "hidden" is absent from the reply. Both times are equal because the clock does not
  // move during the recovery.
  EXPECT_EQ(PathRecoverySnapshotJSON(blocked),
            R"({"recovery_id":"recovery-1","state":"blocked","stage":"validate_capture",)"
            R"("reason":"underlay_changed","generation":"0123456789abcdef","attempt":1,)"
            R"("last_error_code":"capture_missing","started_at":")" + started +
                R"(","updated_at":")" + started + R"("})");
}

}  // namespace
}  // namespace trelm::supervisor::detail
