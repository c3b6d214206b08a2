/*
 * Pins down the update decisions against a fixed moment and hand-built states, so no result
 * depends on the machine's clock. The release-version tests come first because Decide's refusals
 * rest on that form and order. The Decide tests pass a check and a state and look at both halves
 * of the answer, the verdict with its reason and the state to be saved next. The
 * interrupted-attempt table swaps the liveness probe for a fixed answer, and only the last test
 * asks about real processes.
 */
#include "autoupdate/decide.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace trelm::autoupdate {
namespace {

// Ages are taken back from this one moment, so a case one minute short of a limit stays exactly
// one minute short.
const base::TimePoint kNow = base::ParseRFC3339("2026-12-16T12:00:00Z")->time;

base::ZonedTime ago(std::chrono::nanoseconds d) { return {kNow - d, 0}; }

TEST(AutoUpdateDecide, ReleaseVersionForm) {
  for (std::string_view yes : {"v0.5.21", "v0.0.0", "v10.20.30"}) EXPECT_TRUE(IsReleaseVersion(yes)) << yes;
  // A suffix spoils the form even after three good numbers, and v0.05.21 fails for its leading
  // zero alone.
  for (std::string_view no : {"0.5.21", "v0.5", "v0.5.21.1", "v0.05.21", "v0.5.21-rc1", "v0.5.21+dirty", "dev", "", "v..", "v0.5.x"}) {
    EXPECT_FALSE(IsReleaseVersion(no)) << no;
  }
  // Compared as numbers, 10 is above 9; as text "v0.10.0" would sort before "v0.9.9".
  EXPECT_TRUE(NewerRelease("v0.10.0", "v0.9.9"));
  EXPECT_FALSE(NewerRelease("v0.5.21", "v0.5.21"));
  EXPECT_FALSE(NewerRelease("v0.5.20", "v0.5.21"));
  // A current build without the release form is not treated as older, so nothing counts as newer
  // than it.
  EXPECT_FALSE(NewerRelease("v0.5.22", "dev"));
}

TEST(AutoUpdateDecide, EachRuleInOrder) {
  const Check newer{.Current = "v0.5.21", .Latest = "v0.5.22", .Available = true, .Verified = true};
  // Together with `newer` this state installs: the version matches and was first seen exactly 24 h
  // ago, the shortest age that passes. The refusing rows depart from it, so the reason they get
  // belongs to their own change.
  State seen_a_day_ago;
  seen_a_day_ago.Latest = "v0.5.22";
  seen_a_day_ago.LatestSeenAt = ago(24h);
  // Works on a copy, so one row's change cannot reach another row.
  auto with = [&](auto change) {
    State s = seen_a_day_ago;
    change(s);
    return s;
  };
  struct row {
    std::string name;
    bool enabled;
    Check check;
    State state;
    bool install;
    std::string reason;
  };
  const std::vector<row> rows = {
      {"off", false, newer, seen_a_day_ago, false, "auto-update is off"},
      {"unverified", true, {.Current = "v0.5.21", .Latest = "v0.5.22", .Available = true, .Verified = false},
       seen_a_day_ago, false, "the release could not be verified"},
      {"not available", true, {.Current = "v0.5.22", .Latest = "v0.5.22", .Available = false, .Verified = true},
       seen_a_day_ago, false, "already up to date"},
      {"suffixed build", true, {.Current = "v0.5.21-dirty", .Latest = "v0.5.22", .Available = true, .Verified = true},
       seen_a_day_ago, false, "current build v0.5.21-dirty is not an official release; run trelm update manually"},
      {"an older latest reported available never installs", true,
       {.Current = "v0.5.21", .Latest = "v0.5.20", .Available = true, .Verified = true},
       with([](State& s) { s.Latest = "v0.5.20"; }), false, "already up to date"},
      {"in flight", true, newer, with([](State& s) { s.InFlight = InFlight{.From = "v0.5.21", .To = "v0.5.22"}; }), false,
       "an interrupted update to v0.5.22 is being finished first"},
      {"failed version", true, newer, with([](State& s) { s.FailedVersion = "v0.5.22"; }), false,
       "v0.5.22 failed to start here before; waiting for a newer release"},
      {"23 h 59 min", true, newer, with([](State& s) { s.LatestSeenAt = ago(23h + 59min); }), false,
       "v0.5.22 has been the latest for less than a day"},
      {"started 30 min ago", true, newer,
       with([](State& s) {
         // The soak has passed, so only the "started" record can refuse: 30 min lies inside
         // kInFlight's hour.
         s.LastResult = "started";
         s.LastVersion = "v0.5.22";
         s.LastAt = ago(30min);
       }),
       false, "an update to v0.5.22 is already running"},
      {"started 61 min ago", true, newer,
       with([](State& s) {
         // At 61 min the hour is over and the same record no longer holds the version off.
         s.LastResult = "started";
         s.LastVersion = "v0.5.22";
         s.LastAt = ago(61min);
       }),
       true, "installing v0.5.22"},
      {"24 h", true, newer, seen_a_day_ago, true, "installing v0.5.22"},
      {"a version given up on is decided afresh", true, newer,
       with([](State& s) {
         // A "failed" result for this very version a minute ago does not block it; FailedVersion
         // does, as the row above shows.
         s.LastResult = "failed";
         s.LastVersion = "v0.5.22";
         s.LastAt = ago(1min);
       }),
       true, "installing v0.5.22"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const Decision d = Decide(kNow, r.enabled, r.check, r.state);
    EXPECT_EQ(d.install, r.install);
    EXPECT_EQ(d.reason, r.reason);
    // Decide puts the "started" record into `next` itself, so the caller can save it before it
    // starts anything. A refusal leaves the last result as it was.
    if (d.install) {
      EXPECT_EQ(d.next.LastResult, "started");
      EXPECT_EQ(d.next.LastVersion, r.check.Latest);
      EXPECT_EQ(d.next.LastAt.time, kNow);
      EXPECT_EQ(d.next.LastDetail, "");
    } else {
      EXPECT_EQ(d.next.LastResult, r.state.LastResult);
    }
  }
}

TEST(AutoUpdateDecide, ANewLatestIsRecordedWhateverTheOutcome) {
  State old;
  old.Latest = "v0.5.21";
  old.LatestSeenAt = ago(72h);
  const Check c{.Current = "v0.5.21", .Latest = "v0.5.22", .Available = true, .Verified = true};
  // Switched off, the version is still recorded, so its day counts from first sight. Switched on,
  // it is refused because its age is zero.
  for (bool enabled : {false, true}) {
    const Decision d = Decide(kNow, enabled, c, old);
    EXPECT_FALSE(d.install);
    EXPECT_EQ(d.next.Latest, "v0.5.22");
    EXPECT_EQ(d.next.LatestSeenAt.time, kNow);
  }
  // The same latest again keeps its first-seen time.
  const Decision again = Decide(kNow + 1h, true, c, Decide(kNow, true, c, old).next);
  // If the second check moved this to kNow + 1h, repeated checks would keep restarting the 24 h
  // soak.
  EXPECT_EQ(again.next.LatestSeenAt.time, kNow);
  // An empty latest changes nothing.
  EXPECT_EQ(Decide(kNow, true, Check{.Current = "v0.5.21"}, old).next, old);
}

TEST(AutoUpdateDecide, InterruptedAttempts) {
  // The age is measured against the 2 min launch grace when `pid` is 0, and against the 30 min
  // budget when a live process is recorded.
  auto attempt = [](int pid, std::chrono::nanoseconds age, int resumes) {
    State s;
    s.InFlight = InFlight{.From = "v0.5.21", .To = "v0.5.22", .Rollback = "/r", .PID = pid, .At = ago(age), .Resumes = resumes};
    return s;
  };
  const auto alive = [](int) { return true; };
  const auto gone = [](int) { return false; };
  struct row {
    std::string name;
    State state;
    std::function<bool(int)> alive;
    InterruptedAction want;
  };
  // A process that is gone is resumed at once, whatever its age, until Resumes reaches
  // kMaxResumes: 2 still resumes and 3 gives up.
  const std::vector<row> rows = {
      {"nothing in flight", State{}, alive, InterruptedAction::NothingInFlight},
      {"no PID at 1 min: still launching", attempt(0, 1min, 0), gone, InterruptedAction::StillRunning},
      {"no PID at 3 min", attempt(0, 3min, 0), gone, InterruptedAction::ResumeIt},
      {"alive inside the budget", attempt(77, 29min, 1), alive, InterruptedAction::StillRunning},
      {"alive past the budget", attempt(77, 31min, 1), alive, InterruptedAction::ResumeIt},
      {"gone inside the budget", attempt(77, 5min, 2), gone, InterruptedAction::ResumeIt},
      {"gone after three resumes", attempt(77, 5min, 3), gone, InterruptedAction::GiveUp},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(Interrupted(kNow, r.state, r.alive), r.want);
  }
}

TEST(AutoUpdateDecide, ProcessAliveProbe) {
  // For kill, 0 means the caller's own process group and -1 all processes it may signal, so these
  // must be refused before the probe or they would look alive.
  EXPECT_FALSE(ProcessAlive(0));
  EXPECT_FALSE(ProcessAlive(-1));
  EXPECT_TRUE(ProcessAlive(::getpid()));
  EXPECT_TRUE(ProcessAlive(1));  // someone else's process: permission refused counts as alive
}

}  // namespace
}  // namespace trelm::autoupdate
