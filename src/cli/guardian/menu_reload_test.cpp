/*
 * Exercises the menu reload without launchd: the command planning as a table, the full run against
 * a fake launchd that records its calls, the time budget on a manual clock, and the parsing of
 * stat and launchctl output. fakeHome ties the fake launchd, the plist and the removals together
 * and hands them over as menuBootstrapDeps. The order of the recorded calls is the main evidence,
 * so removals are written into the same list as launchctl commands.
 */
#include "cli/guardian/menu_reload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "base/clock.h"
#include "cli/guardian/menu_agent_deps.h"

namespace trelm::cli {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using words = std::vector<std::string>;

const std::string kPlist = "/Users/ana/Library/LaunchAgents/com.orvane.trelm.menu.plist";
const std::string kLegacyPlist = "/Users/ana/Library/LaunchAgents/com.legacy.trelm.menu.plist";
const std::string kCurrent = "gui/501/com.orvane.trelm.menu";
const std::string kLegacy = "gui/501/com.legacy.trelm.menu";
// The uid appears twice: asuser takes the bare number, while bootstrap takes the domain gui/501.
const words kBootstrap = {"asuser", "501", "launchctl", "bootstrap", "gui/501", kPlist};

struct commandsCase {
  bool current;
  bool legacy;
  bool force;
  std::vector<words> commands;
};

class MenuCommandsTest : public testing::TestWithParam<commandsCase> {};

TEST_P(MenuCommandsTest, ListsTheCommandsForWhatIsLoaded) {
  const commandsCase& c = GetParam();
  EXPECT_EQ(menuLaunchdCommands(501, c.current, c.legacy, c.force, kPlist), c.commands);
}

// The first two rows show that force changes nothing when the current agent is not loaded. The
// legacy bootout comes first in each row that has the legacy agent loaded.
INSTANTIATE_TEST_SUITE_P(
    States, MenuCommandsTest,
    testing::Values(
        commandsCase{false, false, false, {kBootstrap, {"kickstart", "-k", kCurrent}}},
        commandsCase{false, false, true, {kBootstrap, {"kickstart", "-k", kCurrent}}},
        commandsCase{true, false, false, {{"kickstart", kCurrent}}},
        commandsCase{true, false, true,
                     {{"bootout", kCurrent}, kBootstrap, {"kickstart", "-k", kCurrent}}},
        commandsCase{true, true, false, {{"bootout", kLegacy}, {"kickstart", kCurrent}}},
        commandsCase{false, true, false,
                     {{"bootout", kLegacy}, kBootstrap, {"kickstart", "-k", kCurrent}}},
        commandsCase{true, true, true,
                     {{"bootout", kLegacy}, {"bootout", kCurrent}, kBootstrap,
                      {"kickstart", "-k", kCurrent}}}));

// launchd as a map of loaded targets that the commands change, recording every call.
class fakeLaunchd final : public menuLaunchdControl {
 public:
  std::map<std::string, bool> loaded;
  std::vector<std::string> calls;
  // Matched against the first word of a command, so a failing bootstrap is listed as "asuser".
  std::set<std::string> failingRuns;
  // Keeps the legacy label loaded through its own bootout, as if something had started it again.
  bool legacyComesBack = false;
  // Makes Run block until the context ends, in place of a launchctl that never returns.
  bool hang = false;

  base::Result<bool> Loaded(const base::Context&, const std::string& target) override {
    calls.push_back("loaded? " + target);
    // operator[] inserts false for an unknown target, so a label that a test does not mention
    // counts as not loaded.
    return loaded[target];
  }
  base::Status Run(const base::Context& ctx, const words& args) override {
    std::string line;
    for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
    calls.push_back(line);
    if (hang) {
      ctx.WaitDone();
      return base::Fail(*ctx.Err());
    }
    // Checked after the call is recorded and before the map changes, so a failing command shows up
    // in calls but has no effect.
    if (failingRuns.contains(args.front())) return base::Fail(base::Error("exit status 5"));
    // Takes effect at once, so one query after a bootout is enough to end the wait, unless the
    // legacy label is set to come back.
    if (args.front() == "bootout") loaded[args.back()] = args.back() == kLegacy && legacyComesBack;
    // The bootstrap leaves the map as it is, and only the kickstart marks the current label as
    // loaded. A run that skipped the kickstart would therefore fail verification.
    if (args.front() == "kickstart") loaded[kCurrent] = true;
    return base::Ok();
  }
};

struct fakeHome {
  fakeLaunchd launchd;
  bool plistExists = true;
  std::vector<std::string> removed;

  // The returned functions and the control pointer refer to this object, so it must outlive the
  // call that uses them.
  menuBootstrapDeps deps() {
    return {
        .homeDir = [](int uid) -> base::Result<std::string> {
          if (uid != 501) return base::Fail(base::Error("unknown uid"));
          return std::string("/Users/ana");
        },
        .fileExists = [this](const std::string& path) -> base::Result<bool> {
          return path == kPlist && plistExists;
        },
        .remove = [this](const std::string& path) {
          removed.push_back(path);
          // Logged among the launchd calls so that a test can place the removal between the last
          // bootout and the bootstrap.
          launchd.calls.push_back("remove " + path);
          return base::Ok();
        },
        .control = &launchd,
    };
  }
};

// Built from kPlist, which must stay defined above it in this file: constants at namespace scope
// are initialised in order of definition.
const std::string kHint =
    " (reload manually as the console user (not root): launchctl bootout "
    "gui/501/com.orvane.trelm.menu; launchctl bootstrap gui/501 " + kPlist + ")";

TEST(MenuReload, KicksALoadedAgentAndVerifies) {
  fakeHome home;
  home.launchd.loaded = {{kCurrent, true}};
  ASSERT_TRUE(ensureMacOSMenuReloaded(base::Context::Background(), 501, false, home.deps()));
  // Two queries before the command and two after it: the inspection, then the verification.
  // Nothing is removed, because no bootstrap is part of this run.
  EXPECT_THAT(home.launchd.calls,
              ElementsAre("loaded? " + kCurrent, "loaded? " + kLegacy, "kickstart " + kCurrent,
                          "loaded? " + kCurrent, "loaded? " + kLegacy));
}

TEST(MenuReload, AForcedReloadBootsOutWaitsAndBootstrapsAsTheUser) {
  fakeHome home;
  home.launchd.loaded = {{kCurrent, true}, {kLegacy, true}};
  ASSERT_TRUE(ensureMacOSMenuReloaded(base::Context::Background(), 501, true, home.deps()));
  // The single query after each bootout is the unload wait, which ends at once here. The legacy
  // plist is removed only after both labels are gone and right before the bootstrap.
  EXPECT_THAT(home.launchd.calls,
              ElementsAre("loaded? " + kCurrent, "loaded? " + kLegacy, "bootout " + kLegacy,
                          "loaded? " + kLegacy, "bootout " + kCurrent, "loaded? " + kCurrent,
                          "remove " + kLegacyPlist,
                          "asuser 501 launchctl bootstrap gui/501 " + kPlist,
                          "kickstart -k " + kCurrent, "loaded? " + kCurrent,
                          "loaded? " + kLegacy));
}

struct refusalCase {
  std::string name;
  int uid;
  bool plistExists;
  std::set<std::string> failingRuns;
  bool legacyComesBack;
  bool currentLoaded;
  std::string error;
};

class MenuReloadFailureTest : public testing::TestWithParam<refusalCase> {};

TEST_P(MenuReloadFailureTest, SaysWhyAndHowToReloadByHand) {
  const refusalCase& c = GetParam();
  fakeHome home{.plistExists = c.plistExists};
  home.launchd.failingRuns = c.failingRuns;
  home.launchd.legacyComesBack = c.legacyComesBack;
  // The legacy agent is loaded in each case, so a run that gets as far as launchctl begins its
  // changes with the legacy bootout.
  home.launchd.loaded = {{kLegacy, true}, {kCurrent, c.currentLoaded}};
  auto st = ensureMacOSMenuReloaded(base::Context::Background(), c.uid, false, home.deps());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), c.error);
  // A bad uid or a missing plist must be refused before launchd is even queried, not merely before
  // a change.
  if (c.uid < 1 || !c.plistExists) {
    EXPECT_THAT(home.launchd.calls, IsEmpty()) << "nothing is run";
  }
}

// The first three errors carry no hint, since they come before the reload starts. LegacyStays has
// the current agent loaded, so its run is a bootout and a plain kickstart that both succeed, and
// only the verification fails. BootstrapFails and NeverStarts begin without the current agent and
// break at different steps of the same list.
INSTANTIATE_TEST_SUITE_P(
    Failures, MenuReloadFailureTest,
    testing::Values(
        refusalCase{"Nobody", 0, true, {}, false, false, "no logged-in console user"},
        refusalCase{"NoHome", 502, true, {}, false, false,
                    "find console user home: unknown uid"},
        refusalCase{"NotInstalled", 501, false, {}, false, false,
                    "Trelm menu LaunchAgent is not installed"},
        refusalCase{"BootstrapFails", 501, true, {"asuser"}, false, false,
                    "launchctl asuser 501 launchctl bootstrap gui/501 " + kPlist +
                        ": exit status 5" + kHint},
        refusalCase{"LegacyStays", 501, true, {}, true, true,
                    "legacy menu label is still running" + kHint},
        refusalCase{"NeverStarts", 501, true, {"kickstart"}, false, false,
                    "launchctl kickstart -k " + kCurrent + ": exit status 5" + kHint}),
    [](const auto& info) { return info.param.name; });

TEST(MenuReload, AHangingLaunchctlIsCutByTheBudget) {
  base::ManualClock clock;
  const auto start = clock.Now();
  fakeHome home;
  home.launchd.hang = true;
  std::atomic<bool> stop{false};
  // The call below blocks this thread, so another one has to move the clock. It waits for the
  // reload's timer to be registered before advancing, as an earlier advance would not count
  // towards the deadline. The 20 ms limit lets the loop notice stop.
  std::thread driver([&] {
    while (!stop) {
      if (clock.WaitForPending(1, 20ms)) clock.Advance(kMenuReloadBudget);
    }
  });
  auto st = ensureMacOSMenuReloaded(base::Context::Background(clock), 501, true, home.deps());
  // Set before the join, because the driver loops until it sees the flag.
  stop = true;
  driver.join();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("context deadline exceeded"));
  // Exactly one budget has passed: the deadline cut the hanging command, and no further wait was
  // started that needed another advance.
  EXPECT_EQ(clock.Now() - start, kMenuReloadBudget);
}

struct uidCase {
  std::string output;
  int uid;  // 0: none
};

class ConsoleUIDTest : public testing::TestWithParam<uidCase> {};

TEST_P(ConsoleUIDTest, CountsOnlyAUserAboveRoot) {
  auto uid = parseConsoleUID(GetParam().output);
  if (GetParam().uid == 0) {
    ASSERT_FALSE(uid);
    EXPECT_EQ(uid.error().message(), "no logged-in console user");
  } else {
    ASSERT_TRUE(uid);
    EXPECT_EQ(*uid, GetParam().uid);
  }
}

// White space around the number is accepted. Root, a negative number, empty text, trailing letters
// and a value too large for int are all refused with the same message.
INSTANTIATE_TEST_SUITE_P(Outputs, ConsoleUIDTest,
                         testing::Values(uidCase{"501\n", 501}, uidCase{"  502 ", 502},
                                         uidCase{"0\n", 0}, uidCase{"-1", 0}, uidCase{"", 0},
                                         uidCase{"501x", 0}, uidCase{"99999999999999", 0}));

TEST(MenuTargetAbsent, ReadsLaunchctlsNotLoadedAnswersInAnyCase) {
  for (const char* output : {"Could not find service \"x\" in domain for user gui: 501",
                             "SERVICE NOT FOUND", "Bad request.\nNo such process",
                             "service is disabled"}) {
    EXPECT_TRUE(menuTargetAbsent(output)) << output;
  }
  // A refusal and an empty answer must not pass as "not loaded", otherwise Loaded would hide a
  // real launchctl failure.
  EXPECT_FALSE(menuTargetAbsent("Operation not permitted"));
  EXPECT_FALSE(menuTargetAbsent(""));
}

}  // namespace
}  // namespace trelm::cli
