/*
 * Runs runUpgrade against a fake machine and checks the functions that find and vet the Trelm.app
 * bundle. An upgrade case sets facts on a fakeMac, passes its io() to runUpgrade, then compares
 * what the callbacks recorded in ran, asked and logged with the expected steps, questions and
 * lines. Steps are written as plain integers that are cast to upgradeStep, so they must keep
 * matching that enum's values. The callbacks hold a pointer to the fakeMac, which therefore has to
 * stay in place until runUpgrade returns.
 */
#include "cli/update/upgrade_plan.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/dir.h"
#include "base/file.h"
#include "cli/shared/confirm_tty.h"

namespace trelm::cli {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::StartsWith;

// What the fake confirm callback does when called. kCannotAsk yields errCannotAsk, which
// runUpgrade rewrites into advice about --yes; kBroken yields a different error, which has to pass
// through untouched. kNotAsked turns the mere question into a test failure.
enum class answer { kNotAsked, kYes, kNo, kCannotAsk, kBroken };

// Every action records its step number, so a case reads as the steps that actually ran.
struct fakeMac {
  // A Result rather than a bool, so that a case can also make the query itself fail.
  base::Result<bool> running = false;
  bool desiredOn = false;
  std::optional<bool> configUsable;  // absent: the action itself is absent
  answer reply = answer::kNotAsked;
  // What stopProtection hands back. A case fills in its result; the error is overwritten only when
  // step 0 is the one told to fail.
  guardianDownOutcome down;
  // -1 equals no step number, so by default every step succeeds.
  int failStep = -1;
  // False leaves the four barrier callbacks empty, which is what barrierStepsPresent looks for.
  bool barrierSteps = true;

  std::vector<int> ran;
  std::vector<std::string> asked;
  std::vector<std::string> logged;

  // Records the number before deciding whether to fail, so a failing step is itself the last entry
  // in ran.
  base::Status step(int n) {
    ran.push_back(n);
    if (n == failStep) return base::Fail(base::Error("step " + std::to_string(n) + " broke"));
    return base::Ok();
  }

  // The numbers given to step() are the fake's side of the contract: 0 stop, 1 install, 2 restart,
  // 3 enable, 4 barrier up, 5 stop behind it, 6 start behind it, 7 hand over.
  upgradeIO io() {
    upgradeIO io{
        .guardianRunning = [this] { return running; },
        .loadDesiredOn = [this] { return desiredOn; },
        .confirm = [this](std::string_view q) -> base::Result<bool> {
          asked.emplace_back(q);
          switch (reply) {
            case answer::kYes: return true;
            case answer::kNo: return false;
            case answer::kCannotAsk: return base::Fail(errCannotAsk);
            case answer::kBroken: return base::Fail(base::Error("terminal went away"));
            // Answers yes after flagging the failure, so the run carries on and the case still
            // reports its steps.
            case answer::kNotAsked: ADD_FAILURE() << "asked without a reason"; return true;
          }
          // Each enumerator returns above; this gives the lambda a value for anything outside
          // them.
          return true;
        },
        .stopProtection = [this] {
          // Works on a copy and keeps the prepared result even when step 0 fails, because
          // runUpgrade publishes that result in outcome.Down in both situations.
          guardianDownOutcome out = down;
          if (auto st = step(0); !st) out.error = st;
          return out;
        },
        .installFiles = [this]() -> base::Result<upgradeFiles> {
          if (auto st = step(1); !st) return base::Fail(st.error());
          return upgradeFiles{"v0.5.22", "/Applications/Trelm.app", "/rt/v0.5.22/trelm"};
        },
        .restartGuardian = [this] { return step(2); },
        .enableGuardian = [this] { return step(3); },
        .log = [this](std::string_view line) { logged.emplace_back(line); },
    };
    if (barrierSteps) {
      io.barrierUp = [this] { return step(4); };
      io.stopGuardianBehindBarrier = [this] { return step(5); };
      io.startGuardianBehindBarrier = [this] { return step(6); };
      io.handOver = [this] { return step(7); };
    }
    // With no value the callback stays empty, and runUpgrade then counts the configuration as not
    // usable. The value is captured by copy, unlike the other callbacks, which go through this.
    if (configUsable) io.configUsable = [v = *configUsable] { return v; };
    return io;
  }
};

// The three facts a plan is chosen from, and the step numbers expected from them in order.
struct planCase {
  std::string name;
  bool running;
  bool desiredOn;
  std::optional<bool> configUsable;
  std::vector<int> steps;
};

class UpgradePlanTest : public testing::TestWithParam<planCase> {};

// Passes assumeYes as true, so even plans that interrupt a running Guardian must not ask; reply
// stays kNotAsked and would flag any question.
TEST_P(UpgradePlanTest, RunsThePlanOfTheFactsAndLogsEachStepFirst) {
  fakeMac mac{.running = GetParam().running, .desiredOn = GetParam().desiredOn,
              .configUsable = GetParam().configUsable};
  upgradeRun run = runUpgrade(true, mac.io());
  // run.error is a status, so true means the run succeeded.
  ASSERT_TRUE(run.error) << run.error.error().message();
  EXPECT_EQ(mac.ran, GetParam().steps);
  std::vector<std::string> lines;
  // Rebuilds the expected log from the step numbers. The match is exact, so an extra warning line
  // would fail the case as well as a missing step line.
  for (int n : GetParam().steps) lines.emplace_back(upgradeStepLine(upgradeStep(n)));
  EXPECT_THAT(mac.logged, ElementsAreArray(lines));
  EXPECT_THAT(mac.asked, IsEmpty());
  ASSERT_TRUE(run.outcome.Files);
  EXPECT_EQ(run.outcome.Files->version, "v0.5.22");
  // Only a completed hand over sets this flag, and hand over appears only in the plan for a
  // running Guardian with protection wanted.
  EXPECT_EQ(run.outcome.ProtectionRestored, GetParam().running && GetParam().desiredOn);
}

// Running with protection wanted takes the barrier plan, even though the configuration is reported
// unusable. Running without it takes 0, 1, 2. If Guardian is not running, desiredOn does not
// matter: a usable configuration adds step 3 after the install, and an unusable or unjudged one
// leaves the install alone.
INSTANTIATE_TEST_SUITE_P(
    Plans, UpgradePlanTest,
    testing::Values(planCase{"ProtectingGuardian", true, true, false, {4, 5, 1, 6, 7}},
                    planCase{"IdleGuardian", true, false, true, {0, 1, 2}},
                    planCase{"FreshWithConfig", false, true, true, {1, 3}},
                    planCase{"FreshWithoutConfig", false, false, false, {1}},
                    planCase{"NoWayToJudgeTheConfig", false, false, std::nullopt, {1}}),
    [](const auto& info) { return info.param.name; });

// The configuration is usable here, so reading the failed query as "not running" would give steps
// 1, 3. Getting 0, 1, 2 shows that the unknown state took the running branch.
TEST(UpgradeRun, AGuardianLaunchdCannotTellAboutIsTreatedAsRunning) {
  fakeMac mac{.running = base::Fail(base::Error("launchctl hung")), .configUsable = true};
  upgradeRun run = runUpgrade(true, mac.io());
  ASSERT_TRUE(run.error);
  EXPECT_THAT(mac.ran, ElementsAre(0, 1, 2));
  // The warning comes before the first step line, since the facts are gathered before the plan
  // exists.
  EXPECT_EQ(mac.logged.front(),
            "! could not determine whether Guardian is running (launchctl hung): treating it as "
            "running, so protection will be stopped and the service restarted");
}

// One reply to the question and its consequences. A refusal sets cancelled and leaves error empty,
// while a question that could not be put sets error and leaves cancelled false.
struct confirmCase {
  std::string name;
  bool desiredOn;
  answer reply;
  std::vector<int> steps;
  bool cancelled;
  std::string error;  // empty: success
};

class UpgradeConfirmTest : public testing::TestWithParam<confirmCase> {};

// Passes assumeYes as false with Guardian running, the combination that makes runUpgrade ask. The
// question must come exactly once, whatever the reply.
TEST_P(UpgradeConfirmTest, AsksBeforeTouchingARunningGuardian) {
  const confirmCase& c = GetParam();
  fakeMac mac{.running = true, .desiredOn = c.desiredOn, .reply = c.reply};
  upgradeRun run = runUpgrade(false, mac.io());
  EXPECT_EQ(mac.ran, c.steps);
  EXPECT_EQ(run.outcome.Cancelled, c.cancelled);
  ASSERT_EQ(mac.asked.size(), 1u);
  // Both questions begin with the same words, so the prefix for the idle case runs on to
  // "Protection is off right now" to tell them apart.
  EXPECT_THAT(mac.asked[0], StartsWith(c.desiredOn ? "The upgrade has to restart protection."
                                                   : "The upgrade has to restart the protection "
                                                     "service. Protection is off right now"));
  if (c.error.empty()) {
    EXPECT_TRUE(run.error);
  } else {
    ASSERT_FALSE(run.error);
    EXPECT_EQ(run.error.error().message(), c.error);
  }
}

// Besides the two yes rows, every row expects an empty step list: no reply other than yes may let
// a step run. The two kCannotAsk rows differ only in the bracketed effect on the network, which
// follows desiredOn.
INSTANTIATE_TEST_SUITE_P(
    Answers, UpgradeConfirmTest,
    testing::Values(
        confirmCase{"YesWhileProtecting", true, answer::kYes, {4, 5, 1, 6, 7}, false, ""},
        confirmCase{"YesWhileIdle", false, answer::kYes, {0, 1, 2}, false, ""},
        confirmCase{"NoChangesNothing", true, answer::kNo, {}, true, ""},
        confirmCase{"NoTerminalWhileProtecting", true, answer::kCannotAsk, {}, false,
                    "this upgrade could not be confirmed: this is not an interactive terminal "
                    "(the network drops for a few seconds during the upgrade). To confirm the "
                    "upgrade, run it again with --yes (./install.sh --yes, say, or trelm "
                    "app-install --yes)."},
        confirmCase{"NoTerminalWhileIdle", false, answer::kCannotAsk, {}, false,
                    "this upgrade could not be confirmed: this is not an interactive terminal "
                    "(protection is off right now, so the upgrade does not affect the network). "
                    "To confirm the upgrade, run it again with --yes (./install.sh --yes, say, "
                    "or trelm app-install --yes)."},
        confirmCase{"BrokenTerminal", false, answer::kBroken, {}, false, "terminal went away"}),
    [](const auto& info) { return info.param.name; });

// Checks that missing barrier callbacks are noticed before the loop starts. Found any later, the
// gap could appear when the old Guardian is already stopped and traffic is blocked.
TEST(UpgradeRun, RefusesAProtectedSwitchWithoutBarrierStepsBeforeAnyChange) {
  fakeMac mac{.running = true, .desiredOn = true, .barrierSteps = false};
  upgradeRun run = runUpgrade(true, mac.io());
  ASSERT_FALSE(run.error);
  EXPECT_EQ(run.error.error().message(),
            "upgrading while protection is on needs the switch-behind-a-barrier steps, which are "
            "not available here; nothing was changed");
  EXPECT_THAT(mac.ran, IsEmpty());
}

// A step told to fail and the start of the message it must produce. messageStart is a format
// pattern whose {} receives the failing step's own error text.
struct failureCase {
  std::string name;
  bool desiredOn;
  bool configUsable;
  bool running;
  // Makes the stop succeed but report a forced teardown, which changes what a later failure may
  // claim about the network.
  bool forcedDown;
  int failStep;
  std::string messageStart;
};

class UpgradeFailureTest : public testing::TestWithParam<failureCase> {};

TEST_P(UpgradeFailureTest, SaysWhatTheNetworkLooksLikeAfterAFailedStep) {
  const failureCase& c = GetParam();
  fakeMac mac{.running = c.running, .desiredOn = c.desiredOn, .configUsable = c.configUsable,
              .failStep = c.failStep};
  mac.down.result.Forced = c.forcedDown;
  upgradeRun run = runUpgrade(true, mac.io());
  ASSERT_FALSE(run.error);
  // With failStep 1, kDirect becomes "the upgrade did not finish: step 1 broke" followed by the
  // network line. fmt::runtime is needed because the pattern comes from the case and is not a
  // compile-time constant.
  const std::string want =
      fmt::format(fmt::runtime(c.messageStart), "step " + std::to_string(c.failStep) + " broke");
  EXPECT_THAT(run.error.error().message(), StartsWith(want));
  EXPECT_EQ(mac.ran.back(), c.failStep) << "no step runs after the failed one";
  EXPECT_FALSE(run.outcome.ProtectionRestored);
}

// Expected when protection was stopped cleanly or Guardian never ran, so nothing stands in the way
// of direct traffic.
constexpr const char* kDirect =
    "the upgrade did not finish: {}\nThe network still works (direct, unprotected).";
// Expected when the stop was forced: the message then must not promise a working network.
constexpr const char* kForced =
    "the upgrade did not finish: {}\nstopping protection went through the forced teardown";
// Expected for any failure once the barrier is up, whichever step broke.
constexpr const char* kBlocked =
    "the upgrade did not finish: {}\ntrelm is blocking all traffic, so the network is down but "
    "nothing is leaving unprotected.";

// Step 1 appears four times because its message depends on what went before: a clean stop, a
// forced stop, no stop at all, or a raised barrier. BarrierUp itself gets the "changed nothing"
// text, since a barrier that failed to rise is not counted as up.
INSTANTIATE_TEST_SUITE_P(
    Steps, UpgradeFailureTest,
    testing::Values(
        failureCase{"StopProtection", false, true, true, false, 0,
                    "stopping protection did not finish every step: {}\nthe new version's files "
                    "are not installed"},
        failureCase{"InstallAfterCleanDown", false, true, true, false, 1, kDirect},
        failureCase{"InstallAfterForcedDown", false, true, true, true, 1, kForced},
        failureCase{"RestartAfterCleanDown", false, true, true, false, 2, kDirect},
        failureCase{"RestartAfterForcedDown", false, true, true, true, 2, kForced},
        failureCase{"InstallOnFreshMac", false, false, false, false, 1, kDirect},
        failureCase{"EnableOnFreshMac", false, true, false, false, 3,
                    "the new version's files are installed, but the protection service did not "
                    "start: {}\nThe network is unaffected"},
        failureCase{"BarrierUp", true, false, true, false, 4,
                    "the upgrade did not start: {}\nThis run changed nothing."},
        failureCase{"StopOldGuardian", true, false, true, false, 5, kBlocked},
        failureCase{"InstallBehindBarrier", true, false, true, false, 1, kBlocked},
        failureCase{"StartNewGuardian", true, false, true, false, 6, kBlocked},
        failureCase{"HandOver", true, false, true, false, 7, kBlocked}),
    [](const auto& info) { return info.param.name; });

// Forced is not set here, yet ForcedTeardown must be true, because a stop that returns an error is
// counted as forced. Down is still filled in, and Files stays empty because the install is never
// reached.
TEST(UpgradeRun, AFailedDownIsAForcedTeardownAndTheStepFails) {
  fakeMac mac{.running = true, .failStep = 0};
  mac.down.result.LegacyCore = true;
  upgradeRun run = runUpgrade(true, mac.io());
  ASSERT_FALSE(run.error);
  EXPECT_TRUE(run.outcome.ForcedTeardown);
  ASSERT_TRUE(run.outcome.Down);
  EXPECT_TRUE(run.outcome.Down->LegacyCore);
  EXPECT_FALSE(run.outcome.Files);
}

// The status a successful stop leaves behind. When stops is false, an empty reason means that no
// warning is expected; when stops is true, reason is not read.
struct leftStateCase {
  std::string state;
  std::string lastError;
  bool stops;
  std::string reason;  // shown in the refusal or the warning
};

class UpgradeDownStateTest : public testing::TestWithParam<leftStateCase> {};

// The stop itself succeeds in every case; only the status it reports decides whether the run goes
// on.
TEST_P(UpgradeDownStateTest, ACoreStillRunningStopsTheUpgradeBeforeAnyFile) {
  const leftStateCase& c = GetParam();
  fakeMac mac{.running = true};
  mac.down.result.Status.ProtectionState = c.state;
  mac.down.result.Status.LastError = c.lastError;
  upgradeRun run = runUpgrade(true, mac.io());
  if (c.stops) {
    ASSERT_FALSE(run.error);
    EXPECT_THAT(run.error.error().message(),
                HasSubstr("Guardian confirmed that a trelm Core process is still running on "
                          "this system (core_still_running)"));
    // The status check belongs to step 0, so a refusal ends the run before the install.
    EXPECT_THAT(mac.ran, ElementsAre(0));
    return;
  }
  ASSERT_TRUE(run.error);
  EXPECT_THAT(mac.ran, ElementsAre(0, 1, 2));
  if (c.reason.empty()) {
    // The log also holds the step lines, so the test looks for the warning's prefix and does not
    // expect an empty log.
    EXPECT_THAT(mac.logged, testing::Not(testing::Contains(StartsWith("! Guardian"))));
  } else {
    EXPECT_THAT(mac.logged, testing::Contains("! Guardian could not confirm that protection is "
                                              "off (" + c.reason +
                                              "): the upgrade continues, but if protection will "
                                              "not start afterwards, start with sudo tail -50 "
                                              "/var/log/trelm-guard.err.log"));
  }
}

// A non-empty LastError takes precedence over the state: "blocked" with "dns_busy" warns about
// dns_busy, and "blocked" alone warns about blocked. core_still_running stops the upgrade from
// either field. An empty state counts the same as "off".
INSTANTIATE_TEST_SUITE_P(States, UpgradeDownStateTest,
                         testing::Values(leftStateCase{"off", "", false, ""},
                                         leftStateCase{"", "", false, ""},
                                         leftStateCase{"blocked", "core_still_running", true, ""},
                                         leftStateCase{"core_still_running", "", true, ""},
                                         leftStateCase{"blocked", "", false, "blocked"},
                                         leftStateCase{"blocked", "dns_busy", false, "dns_busy"}));

struct bundleCase {
  std::string executable;
  std::string bundle;  // empty: refused
};

class BundleRootTest : public testing::TestWithParam<bundleCase> {};

// The nested path contains Trelm.app twice and must give the outer one, /Volumes/x/Trelm.app.
// Lying under Trelm.app is not enough on its own: the Contents/MacOS path is refused.
TEST_P(BundleRootTest, CutsThePathAtTheFirstBundle) {
  auto root = bundleRootFromExecutable(GetParam().executable);
  if (GetParam().bundle.empty()) {
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error().message(), "executable \"" + GetParam().executable +
                                          "\" is not inside a Trelm.app bundle; pass --app-source");
    return;
  }
  ASSERT_TRUE(root);
  EXPECT_EQ(*root, GetParam().bundle);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, BundleRootTest,
    testing::Values(
        bundleCase{"/Applications/Trelm.app/Contents/Resources/trelm-cli", "/Applications/Trelm.app"},
        bundleCase{"/Volumes/x/Trelm.app/Contents/Resources/Trelm.app/Contents/Resources/trelm-cli",
                   "/Volumes/x/Trelm.app"},
        bundleCase{"/usr/local/bin/trelm", ""},
        bundleCase{"/Applications/Other.app/Contents/Resources/trelm-cli", ""},
        bundleCase{"/Applications/Trelm.app/Contents/MacOS/Trelm", ""}));

// A source that is not plainly a bundle of its own is refused in one line before any step.
TEST(AppSource, OnlyAnAbsoluteTrelmAppFolderThatIsNoLink) {
  base::TempDir dir;
  const std::string bundle = dir.Join("v0.5.22/Trelm.app");
  ASSERT_TRUE(base::MkdirAll(bundle + "/Contents", 0755));
  ASSERT_TRUE(base::MkdirAll(dir.Join("Other.app"), 0755));
  ASSERT_TRUE(base::MkdirAll(dir.Join("linked"), 0755));
  // The link is itself called Trelm.app and points to a good bundle, so the name check passes and
  // only the link check can refuse it.
  ASSERT_EQ(::symlink(bundle.c_str(), dir.Join("linked/Trelm.app").c_str()), 0);
  ASSERT_TRUE(base::MkdirAll(dir.Join("file"), 0755));
  // A regular file with the right name, to reach the folder check.
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("file/Trelm.app"), "not a bundle"));
  struct Case {
    std::string path;
    std::string error;  // empty: accepted
  };
  // Each refused path is built to trip one particular rule, and the full message shows which one
  // fired.
  const std::vector<Case> cases = {
      {bundle, ""},
      {"v0.5.22/Trelm.app", "--app-source must be an absolute path, not \"v0.5.22/Trelm.app\""},
      {dir.Join("Other.app"), "--app-source must name a Trelm.app bundle, not \"" + dir.Join("Other.app") + "\""},
      {dir.Join("linked/Trelm.app"),
       "--app-source \"" + dir.Join("linked/Trelm.app") + "\" is a symbolic link; pass the bundle it points to"},
      {dir.Join("file/Trelm.app"), "--app-source \"" + dir.Join("file/Trelm.app") + "\" is not a folder"},
      {dir.Join("missing/Trelm.app"),
       "--app-source \"" + dir.Join("missing/Trelm.app") + "\": no such file or directory"},
  };
  for (const Case& c : cases) {
    auto checked = checkAppSource(c.path);
    // An accepted path compares as an empty string, which is why the first case has an empty
    // error.
    EXPECT_EQ(checked ? "" : checked.error().message(), c.error) << c.path;
  }
}

}  // namespace
}  // namespace trelm::cli
