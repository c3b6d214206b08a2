/*
 * Checks the restart wait without real delays: the code under test runs on a manual clock that a
 * helper thread moves forward, while lambdas stand in for the service restart and the status read.
 * The table cases give one fixed answer to every read and compare both lines, the verdict and the
 * number of reads. Separate tests cover the signs of tunnel trouble, a context that ends during
 * the wait, and the two text helpers. The clock driver has to be alive during the call, or a wait
 * on the manual clock would not end.
 */
#include "cli/guardian/guardian_restart.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/clock.h"

namespace trelm::cli {
namespace {

using namespace std::chrono_literals;

// The version being installed; v0.5.21 plays the old one throughout the cases.
constexpr const char* kNew = "v0.5.22";

// TunnelDownInfo and Core keep their defaults, so unless a test sets them, only `lastError` can
// signal tunnel trouble.
guardianapi::Status statusOf(std::string guardian, std::string desired, std::string state,
                             std::string core, std::string lastError = "") {
  guardianapi::Status s;
  s.GuardianVersion = std::move(guardian);
  s.Desired = std::move(desired);
  s.ProtectionState = std::move(state);
  s.CoreVersion = std::move(core);
  s.LastError = std::move(lastError);
  return s;
}

// Moves the manual clock on by one poll whenever the restart waits, so a 90 s deadline
// passes without sleeping.
class clockDriver {
 public:
  explicit clockDriver(base::ManualClock& clock) : thread_([this, &clock] {
      while (!stop_) {
        // Time moves only when something waits on the clock, so it cannot run ahead of the polling
        // and the number of reads stays exact. The 20 ms limit brings the loop back to `stop_`
        // when nothing waits.
        if (clock.WaitForPending(1, 20ms)) clock.Advance(500ms);
      }
    }) {}
  ~clockDriver() {
    // Must be set before the join, or the thread would loop on and the join would not return.
    stop_ = true;
    thread_.join();
  }

 private:
  // Declared before `thread_` because members are initialised in declaration order and the thread
  // reads this flag as soon as it starts.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct restartCase {
  std::string name;
  bool restartFails;
  // The status answered at every read; none: the read fails.
  std::optional<guardianapi::Status> answer;
  // The exact second line of the report; the first is the same in every case.
  std::string second;
  restartVerdict verdict;
  int reads;  // -1: every read until the deadline
};

class RestartVerdictTest : public testing::TestWithParam<restartCase> {};

TEST_P(RestartVerdictTest, ReportsTwoLinesAndAVerdict) {
  const restartCase& c = GetParam();
  base::ManualClock clock;
  const auto start = clock.Now();
  int reads = 0;
  // `wait` and `poll` keep their defaults of 90 s and 500 ms, on which the count of 181 reads
  // below depends.
  guardianRestart deps{
      .restart = [&](const base::Context&) -> base::Status {
        if (c.restartFails) {
          // The line break is deliberate: the expected report has "is linux-only" on one line,
          // which shows that the reason passes through oneLine.
          return base::Fail(base::Error("restarting the Guardian service is\nlinux-only"));
        }
        return base::Ok();
      },
      .status = [&](const base::Context&) -> base::Result<guardianapi::Status> {
        // Counted before the answer is chosen, so failed reads count too.
        ++reads;
        if (!c.answer) return base::Fail(base::Error("dial: no such file"));
        return *c.answer;
      },
  };
  restartReport got;
  {
    // The inner block joins the driver before the checks, so the clock stands still when they read
    // it.
    clockDriver driver(clock);
    got = restartGuardianAfterUpdateVerdict(base::Context::Background(clock), deps, kNew);
  }
  ASSERT_EQ(got.lines.size(), 2u);
  EXPECT_EQ(got.lines[0],
            "  Restarting the trelm Guardian on the new version. Protection stays on: the core "
            "is swapped behind the barrier (a second or two without internet, never in the "
            "clear).");
  EXPECT_EQ(got.lines[1], c.second);
  EXPECT_EQ(got.verdict, c.verdict);
  if (c.reads >= 0) {
    EXPECT_EQ(reads, c.reads);
  } else {
    // Reads fall at 0, 0.5, 1, … 90 s: 90 / 0.5 = 180 polls plus the first read. The one at 90 s
    // happens because the deadline is checked after reading.
    EXPECT_EQ(reads, 181) << "one read at the start and one per 500 ms poll for 90 s";
    EXPECT_GE(clock.Now() - start, 90s);
  }
}

// The start shared by the expected lines in which the Guardian answered but nothing settled.
const std::string kNotOnIt = "! The trelm Guardian runs ";

// The count of reads shows how each case leaves the loop: 0 when the restart fails, 1 when the
// first status settles or needs attention, -1 when polling lasts to the deadline. The two
// needs_attention rows differ only in LastError, which alone moves the verdict between tunnel
// trouble and unconfirmed. Each name becomes part of a test name, so it must be unique and free of
// spaces.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, RestartVerdictTest,
    testing::Values(
        restartCase{"RestartFails", true, std::nullopt,
                    "! Could not restart the trelm Guardian (restarting the Guardian service is "
                    "linux-only); it loads the new version the next time the trelm service "
                    "starts (sudo systemctl restart trelm.service).",
                    restartVerdict::kUnconfirmed, 0},
        restartCase{"NewVersionProtectionOff", false, statusOf(kNew, "off", "off", ""),
                    "✓ The trelm Guardian runs v0.5.22. Protection is off; trelm up turns it on "
                    "with the new version.",
                    restartVerdict::kSettled, 1},
        restartCase{"NewGuardianAndCore", false, statusOf(kNew, "on", "protected", kNew),
                    "✓ The trelm Guardian and the core run v0.5.22; protection stayed on.",
                    restartVerdict::kSettled, 1},
        restartCase{"OldVersionUntilTheDeadline", false,
                    statusOf("v0.5.21", "on", "protected", "v0.5.21"),
                    kNotOnIt + "v0.5.21, but the core is not on it yet (protection: Protected, "
                               "core v0.5.21). sudo trelm status shows where it stands; full "
                               "log: /var/log/trelm-guard.err.log",
                    restartVerdict::kUnconfirmed, -1},
        restartCase{"NeedsAttentionWithTunnelDownAtOnce", false,
                    statusOf(kNew, "on", "needs_attention", "v0.5.21", "tunnel_unreachable"),
                    kNotOnIt + "v0.5.22, but the core is not on it yet (protection: Repair "
                               "Required, core v0.5.21). sudo trelm status shows where it "
                               "stands; full log: /var/log/trelm-guard.err.log",
                    restartVerdict::kTunnelTrouble, 1},
        restartCase{"NeedsAttentionForAnotherReason", false,
                    statusOf(kNew, "on", "needs_attention", "v0.5.21", "config_invalid"),
                    kNotOnIt + "v0.5.22, but the core is not on it yet (protection: Repair "
                               "Required, core v0.5.21). sudo trelm status shows where it "
                               "stands; full log: /var/log/trelm-guard.err.log",
                    restartVerdict::kUnconfirmed, 1},
        restartCase{"NeverAnswers", false, std::nullopt,
                    "! The trelm Guardian did not answer after the restart. Full log: "
                    "/var/log/trelm-guard.err.log",
                    restartVerdict::kUnconfirmed, -1},
        restartCase{"EmptyVersionsAndState", false, statusOf("", "on", "", ""),
                    kNotOnIt + "unknown, but the core is not on it yet (protection: unknown, "
                               "core unknown). sudo trelm status shows where it stands; full "
                               "log: /var/log/trelm-guard.err.log",
                    restartVerdict::kUnconfirmed, -1}),
    [](const auto& info) { return info.param.name; });

TEST(RestartVerdict, TunnelTroubleIsSeenInEveryForm) {
  // "starting" with an old core neither settles nor breaks off the wait, so each case runs to its
  // deadline and is judged by the last status.
  guardianapi::Status base = statusOf(kNew, "on", "starting", "v0.5.21");
  // Five copies, each given a single sign of trouble below, so that no sign can hide behind
  // another.
  std::vector<guardianapi::Status> troubled(5, base);
  troubled[0].LastError = "tunnel_handshake_failed";
  troubled[1].LastError = "tunnel_local_route";
  troubled[2].LastError = "tunnel_unhealthy_undetermined: probe";
  // Its presence is enough; the fields stay at their defaults.
  troubled[3].TunnelDownInfo = guardianapi::TunnelDown{};
  troubled[4].Core = guardianapi::CoreRuntime{.Reachable = true, .TunnelHealthy = false};
  // The control case: a reachable core with a healthy tunnel must not count as trouble.
  guardianapi::Status healthy = base;
  healthy.Core = guardianapi::CoreRuntime{.Reachable = true, .TunnelHealthy = true};
  troubled.push_back(healthy);

  for (std::size_t i = 0; i < troubled.size(); ++i) {
    // A fresh clock for each case, with a wait of 1 s instead of 90 s to keep the polling short.
    base::ManualClock clock;
    guardianRestart deps{
        .restart = [](const base::Context&) { return base::Ok(); },
        .status = [&](const base::Context&) -> base::Result<guardianapi::Status> {
          return troubled[i];
        },
        .wait = 1s,
    };
    restartReport got;
    {
      clockDriver driver(clock);
      got = restartGuardianAfterUpdateVerdict(base::Context::Background(clock), deps, kNew);
    }
    // The healthy status was appended last, so only the last index expects kUnconfirmed.
    EXPECT_EQ(got.verdict, i + 1 == troubled.size() ? restartVerdict::kUnconfirmed
                                                     : restartVerdict::kTunnelTrouble)
        << "case " << i;
  }
}

TEST(RestartVerdict, AnEndedContextStopsTheWait) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  guardianRestart deps{
      .restart = [](const base::Context&) { return base::Ok(); },
      .status = [&](const base::Context&) -> base::Result<guardianapi::Status> {
        // Cancelling inside the read ends the context between the restart and the first pause, so
        // the loop stops at its wait, not at the deadline. The old version in the answer keeps the
        // outcome from settling first.
        cancel();
        return statusOf("v0.5.21", "on", "protected", "v0.5.21");
      },
  };
  restartReport got = restartGuardianAfterUpdateVerdict(ctx, deps, kNew);
  // at() throws if the second line is absent, where operator[] would be undefined.
  EXPECT_EQ(got.lines.at(1), "! Stopped waiting for the trelm Guardian: context canceled");
  EXPECT_EQ(got.verdict, restartVerdict::kUnconfirmed);
}

struct oneLineCase {
  // None stands for no error at all, which is not the same as an error with an empty message.
  std::optional<std::string> message;
  std::string folded;
};

class OneLineTest : public testing::TestWithParam<oneLineCase> {};

TEST_P(OneLineTest, FoldsWhiteSpace) {
  std::optional<base::Error> err;
  // Left unset for a row without a message, so oneLine takes its "no reason given" path.
  if (GetParam().message) err = base::Error(*GetParam().message);
  EXPECT_EQ(oneLine(err), GetParam().folded);
}

// In the third row a newline and a tab together fold into one space, and the closing "\r\n" leaves
// nothing behind.
INSTANTIATE_TEST_SUITE_P(Messages, OneLineTest,
                         testing::Values(oneLineCase{std::nullopt, "no reason given"},
                                         oneLineCase{"plain", "plain"},
                                         oneLineCase{"a\n\tb  c\r\n", "a b c"},
                                         oneLineCase{"  lead\n", "lead"}));

// The last two rows are the fallbacks: an empty state reads "unknown", and one without a label is
// returned unchanged.
TEST(ProtectionLabel, NamesKnownStatesAndShowsOthersAsThemselves) {
  const std::vector<std::pair<std::string, std::string>> labels = {
      {"off", "Off"},           {"blocked", "Blocked"},
      {"starting", "Starting"}, {"recovering", "Reconnecting"},
      {"needs_attention", "Repair Required"}, {"protected", "Protected"},
      {"", "unknown"},          {"paused", "paused"}};
  // The state is added to the failure message because the rows share one expectation.
  for (const auto& [state, label] : labels) EXPECT_EQ(protectionLabel(state), label) << state;
}

}  // namespace
}  // namespace trelm::cli
