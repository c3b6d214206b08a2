/*
 * Checks the uninstall in pieces, with no real launchctl and with deletions confined to a
 * temporary folder. Plans and gate verdicts are compared as plain values. The functions that run
 * commands get a scripted runner that records each command line and returns chosen exit statuses,
 * so a test can assert both what was run and what was printed. The last test works on real files
 * and links, because its subject is how paths are resolved.
 */
#include "cli/setup/uninstall_plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "base/file.h"
#include "cli/setup/uninstall_darwin.h"
#include "cli/shared/remove_plan_path.h"

namespace trelm::cli {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using words = std::vector<std::string>;

// The expected paths are written out again here instead of being taken from the plan, so a path
// added, dropped or moved in the builder fails the comparison until this list is changed as well.
const std::vector<std::string> kAlwaysRemoved = {
    "/Library/LaunchDaemons/com.orvane.trelm.guard.plist",
    "/usr/local/bin/trelm",
    "/var/lib/trelm/core-process.json",
    "/var/lib/trelm/guardian-state.json",
    "/var/lib/trelm/upgrade-intent.json",
    "/var/lib/trelm/maintenance-hold.json",
    "/var/lib/trelm/throughput-history.json",
};
const std::vector<std::string> kUnifiedRemoved = {
    "/Library/Application Support/trelm/runtime",
    "/Applications/Trelm.app",
    "/Library/LaunchDaemons/com.orvane.trelm.helper.plist",
    "/Library/Application Support/trelm/helper",
};
// These follow from the home "/Users/ana" used in the cases; another home in planCase would need
// other paths here.
const std::vector<std::string> kUserRemoved = {
    "/Users/ana/Library/LaunchAgents/com.orvane.trelm.menu.plist",
    "/Users/ana/Library/LaunchAgents/com.legacy.trelm.menu.plist",
};

// One console user and layout combination. withUser is stated apart from uid and home, so that the
// test does not repeat the builder's own condition for a known user.
struct planCase {
  std::string name;
  int uid;
  std::string home;
  bool unified;
  bool withUser;  // the plan must hold the user's agent and files
};

class UninstallPlanTest : public testing::TestWithParam<planCase> {};

TEST_P(UninstallPlanTest, ListsTheLayoutsPathsInOrderAndKeepsConfigAndState) {
  const planCase& c = GetParam();
  darwinUninstallPlan plan = buildDarwinUninstallPlan(c.uid, c.home, c.unified);

  // The expectation grows in the builder's order: guard, then helper, then menu agent. Vectors
  // compare element by element, so a right set in a wrong order fails.
  std::vector<words> commands = {{"launchctl", "bootout", "system/com.orvane.trelm.guard"}};
  std::vector<std::string> paths = kAlwaysRemoved;
  if (c.unified) {
    commands.push_back({"launchctl", "bootout", "system/com.orvane.trelm.helper"});
    paths.insert(paths.end(), kUnifiedRemoved.begin(), kUnifiedRemoved.end());
  }
  if (c.withUser) {
    commands.push_back({"launchctl", "bootout", "gui/501/com.orvane.trelm.menu"});
    paths.insert(paths.end(), kUserRemoved.begin(), kUserRemoved.end());
  }
  EXPECT_EQ(plan.LaunchctlCommands, commands);
  EXPECT_EQ(plan.RemovePaths, paths);
  EXPECT_THAT(plan.KeepPaths, ElementsAre("/etc/trelm", "/var/lib/trelm"));
  // A kept folder must not be listed for removal itself, although files inside it are:
  // "/var/lib/trelm/core-process.json" goes while "/var/lib/trelm" stays.
  for (const std::string& kept : plan.KeepPaths) {
    EXPECT_THAT(plan.RemovePaths, testing::Not(testing::Contains(kept)));
  }
}

// The last two cases each break one half of the rule for a known user: uid 0 with a home, and uid
// 501 without one. Both expect the same plan as no user at all.
INSTANTIATE_TEST_SUITE_P(
    Layouts, UninstallPlanTest,
    testing::Values(planCase{"UnifiedWithUser", 501, "/Users/ana", true, true},
                    planCase{"UnifiedWithoutUser", 0, "", true, false},
                    planCase{"LegacyWithUser", 501, "/Users/ana", false, true},
                    planCase{"LegacyWithoutUser", 0, "", false, false},
                    planCase{"RootIsNoConsoleUser", 0, "/var/root", true, false},
                    planCase{"UidWithoutHome", 501, "", true, false}),
    [](const auto& info) { return info.param.name; });

// With the unified layout and a known user the plan holds its maximum of three bootouts, so each
// branch that adds a command is covered.
TEST(UninstallPlan, WaitsForEveryBootoutTargetInPlanOrder) {
  EXPECT_THAT(bootoutTargets(buildDarwinUninstallPlan(501, "/Users/ana", true)),
              ElementsAre("system/com.orvane.trelm.guard", "system/com.orvane.trelm.helper",
                          "gui/501/com.orvane.trelm.menu"));
}

// retry is the whole expected command line, or nullopt when the command must not be retried.
struct fallbackCase {
  words command;
  std::optional<words> retry;
};

class AsuserFallbackTest : public testing::TestWithParam<fallbackCase> {};

TEST_P(AsuserFallbackTest, RetriesOnlyAUserDomainBootout) {
  EXPECT_EQ(asuserBootoutFallback(GetParam().command), GetParam().retry);
}

// Only the first command qualifies. Each of the others departs from it in one way: a system
// domain, a label that is absent or empty, a uid that is not a number or is empty, a verb other
// than bootout, or a fourth word.
INSTANTIATE_TEST_SUITE_P(
    Commands, AsuserFallbackTest,
    testing::Values(
        fallbackCase{{"launchctl", "bootout", "gui/501/com.orvane.trelm.menu"},
                     words{"launchctl", "asuser", "501", "launchctl", "bootout",
                           "gui/501/com.orvane.trelm.menu"}},
        fallbackCase{{"launchctl", "bootout", "system/com.orvane.trelm.guard"}, std::nullopt},
        fallbackCase{{"launchctl", "bootout", "gui/501"}, std::nullopt},
        fallbackCase{{"launchctl", "bootout", "gui/501/"}, std::nullopt},
        fallbackCase{{"launchctl", "bootout", "gui/ana/com.orvane.trelm.menu"}, std::nullopt},
        fallbackCase{{"launchctl", "bootout", "gui//com.orvane.trelm.menu"}, std::nullopt},
        fallbackCase{{"launchctl", "print", "gui/501/com.orvane.trelm.menu"}, std::nullopt},
        fallbackCase{{"launchctl", "bootout", "gui/501/x", "extra"}, std::nullopt}));

// Answers each command line with the exit status given for it (0 when not listed); a status
// of -1 is a launchctl that could not run at all.
struct scriptedLaunchctl {
  std::map<words, int> exits;
  std::vector<words> ran;

  // The returned function holds a pointer to this object, so the object must outlive it and stay
  // where it is. That also lets a test read `ran` after the calls.
  commandRunner runner() {
    return [this](const words& w) -> base::Status {
      // Recorded before the status is looked up, so failed runs are counted too.
      ran.push_back(w);
      auto it = exits.find(w);
      if (it == exits.end() || it->second == 0) return base::Ok();
      // This error carries no exit status, which commandExitCode reports as -1; the branch below
      // attaches one with withExitCode.
      if (it->second < 0) return base::Fail(base::Error("fork: no memory"));
      return base::Fail(withExitCode(base::Error("exit status " + std::to_string(it->second)),
                                     it->second));
    };
  }
};

const words kMenuBootout = {"launchctl", "bootout", "gui/501/com.orvane.trelm.menu"};
const words kMenuRetry = {"launchctl", "asuser", "501", "launchctl", "bootout",
                          "gui/501/com.orvane.trelm.menu"};
const words kGuardBootout = {"launchctl", "bootout", "system/com.orvane.trelm.guard"};

// exits scripts the answers, while ran and printed are what must come out: the command lines in
// order and the exact text.
struct bestEffortCase {
  std::string name;
  words command;
  std::map<words, int> exits;
  std::vector<words> ran;
  std::string printed;
};

class LaunchctlBestEffortTest : public testing::TestWithParam<bestEffortCase> {};

TEST_P(LaunchctlBestEffortTest, ReportsInsteadOfFailing) {
  const bestEffortCase& c = GetParam();
  scriptedLaunchctl launchctl{.exits = c.exits};
  std::ostringstream out;
  runLaunchctlBestEffort(launchctl.runner(), c.command, out);
  EXPECT_EQ(launchctl.ran, c.ran);
  EXPECT_EQ(out.str(), c.printed);
}

// Status 3 from a bootout means the job was not loaded and prints nothing, but the same status
// from print is reported. Status 5 on the gui target leads to one retry through asuser. A retry
// that succeeds or ends with 3 keeps the output empty; one that fails otherwise gives a single
// line with both errors.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, LaunchctlBestEffortTest,
    testing::Values(
        bestEffortCase{"Success", kGuardBootout, {}, {kGuardBootout}, ""},
        bestEffortCase{"NeverLoadedIsSilent", kGuardBootout, {{kGuardBootout, 3}}, {kGuardBootout}, ""},
        bestEffortCase{"SystemFailureIsReported", kGuardBootout, {{kGuardBootout, 5}},
                       {kGuardBootout},
                       "! launchctl bootout system/com.orvane.trelm.guard: exit status 5\n"},
        bestEffortCase{"MenuRetriedAsTheUser", kMenuBootout, {{kMenuBootout, 5}},
                       {kMenuBootout, kMenuRetry}, ""},
        bestEffortCase{"MenuRetryFindsNothingLoaded", kMenuBootout,
                       {{kMenuBootout, 5}, {kMenuRetry, 3}}, {kMenuBootout, kMenuRetry}, ""},
        bestEffortCase{"MenuNeverLoadedNeedsNoRetry", kMenuBootout, {{kMenuBootout, 3}},
                       {kMenuBootout}, ""},
        bestEffortCase{"BothFailuresAreReported", kMenuBootout,
                       {{kMenuBootout, 5}, {kMenuRetry, -1}}, {kMenuBootout, kMenuRetry},
                       "! launchctl bootout gui/501/com.orvane.trelm.menu: exit status 5 (retried "
                       "launchctl asuser 501 launchctl bootout gui/501/com.orvane.trelm.menu: "
                       "fork: no memory)\n"},
        bestEffortCase{"ExitThreeOfAPrintIsAFailure",
                       {"launchctl", "print", "system/x"},
                       {{{"launchctl", "print", "system/x"}, 3}},
                       {{"launchctl", "print", "system/x"}},
                       "! launchctl print system/x: exit status 3\n"}),
    [](const auto& info) { return info.param.name; });

// An error that never had a status gives -1, and wrapping must not lose one: status 3 is still
// found beneath the added "bootout" context.
TEST(CommandExitCode, IsMinusOneWithoutAnExit) {
  EXPECT_EQ(commandExitCode(base::Error("signal: killed")), -1);
  EXPECT_EQ(commandExitCode(base::Wrap(withExitCode(base::Error("exit status 3"), 3), "bootout")),
            3);
}

// The guard's print fails at once, which means gone, and costs one call. The menu's print succeeds
// each time and uses up its 20 tries, making 21 calls in all. Pauses fall only between tries, so
// there are 19 of 150 ms, 2850 ms together, which the message rounds to about 3s.
TEST(WaitForLaunchdTargetsGone, AsksUntilEachJobIsGoneAndNamesOneThatStays) {
  const words guardPrint = {"launchctl", "print", "system/com.orvane.trelm.guard"};
  const words menuPrint = {"launchctl", "print", "gui/501/com.orvane.trelm.menu"};
  // menuPrint is left out on purpose: an unlisted command succeeds, so that job looks loaded for
  // the whole wait.
  scriptedLaunchctl launchctl{.exits = {{guardPrint, 113}}};
  std::vector<std::chrono::milliseconds> pauses;
  std::ostringstream out;
  // The pause is only recorded, so the test takes no real time.
  waitForLaunchdTargetsGone(launchctl.runner(),
                            {"system/com.orvane.trelm.guard", "gui/501/com.orvane.trelm.menu"},
                            [&](std::chrono::milliseconds d) { pauses.push_back(d); }, out);
  ASSERT_EQ(launchctl.ran.size(), 21u);
  EXPECT_EQ(launchctl.ran.front(), guardPrint);
  EXPECT_EQ(launchctl.ran[1], menuPrint);
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(19, std::chrono::milliseconds(150)));
  EXPECT_EQ(out.str(),
            "! gui/501/com.orvane.trelm.menu is still loaded in launchd (waited about 3s) — it "
            "has KeepAlive set, so it may restart a binary that has already been deleted; "
            "logging out once clears it\n");
}

struct gateCase {
  std::optional<std::string> state;
  uninstallGate gate;
};

class UninstallGateTest : public testing::TestWithParam<gateCase> {};

// The gate compares exact words, so each state that refuses needs a case of its own below.
TEST_P(UninstallGateTest, RefusesWhileProtectionRunsAndClearsAStrandedBarrierFirst) {
  EXPECT_EQ(uninstallGateFor(GetParam().state), GetParam().gate);
}

// Only "off" lets the uninstall proceed directly. An unfamiliar state, an empty one and no answer
// all ask for the teardown first.
INSTANTIATE_TEST_SUITE_P(
    States, UninstallGateTest,
    testing::Values(gateCase{"starting", uninstallGate::kRefuse},
                    gateCase{"protected", uninstallGate::kRefuse},
                    gateCase{"blocked", uninstallGate::kRefuse},
                    gateCase{"recovering", uninstallGate::kRefuse},
                    gateCase{"off", uninstallGate::kProceed},
                    gateCase{"needs_attention", uninstallGate::kTeardownFirst},
                    gateCase{"", uninstallGate::kTeardownFirst},
                    gateCase{std::nullopt, uninstallGate::kTeardownFirst}));

// Root deletes the user's agent through the folders of the user's home; a LaunchAgents folder
// the user turned into a link to a folder of someone else's must never lead the deletion there.
TEST(RemovePlanPath, DeletesFilesAndTreesButNeverThroughAPlantedLink) {
  base::TempDir dir;
  namespace fs = std::filesystem;
  const fs::path root(dir.path());
  fs::create_directories(root / "app/Trelm.app/Contents");
  // A file deep inside makes the bundle a tree that is not empty, so deleting it has to be
  // recursive.
  ASSERT_TRUE(base::WriteFileAtomic((root / "app/Trelm.app/Contents/Info.plist").string(), "x"));
  fs::create_directories(root / "other");
  const std::string theirs = (root / "other/com.orvane.trelm.menu.plist").string();
  ASSERT_TRUE(base::WriteFileAtomic(theirs, "theirs"));
  fs::create_directories(root / "home/Library");
  // The planned path now runs through a link in its parent folder and would reach the file in
  // "other" if the link were followed.
  fs::create_symlink(root / "other", root / "home/Library/LaunchAgents");

  EXPECT_TRUE(removePlanPath((root / "app/Trelm.app").string()));
  EXPECT_FALSE(fs::exists(root / "app/Trelm.app"));
  EXPECT_TRUE(removePlanPath((root / "app/missing").string())) << "missing counts as deleted";

  auto planted =
      removePlanPath((root / "home/Library/LaunchAgents/com.orvane.trelm.menu.plist").string());
  // The call has to report failure as well as leave the file alone; the read below proves the
  // second part.
  EXPECT_FALSE(planted);
  auto kept = base::ReadFile(theirs);
  ASSERT_TRUE(kept) << "the file behind the link is still there";
  EXPECT_EQ(*kept, "theirs");

  EXPECT_TRUE(removePlanPath((root / "home/Library/LaunchAgents").string()));
  // symlink_status looks at the link itself. A plain exists on the path would follow a link to its
  // target, so it could not tell a link that is gone from one that dangles.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "home/Library/LaunchAgents")))
      << "a link in the plan is removed itself";
  EXPECT_TRUE(fs::exists(theirs));
}

}  // namespace
}  // namespace trelm::cli
