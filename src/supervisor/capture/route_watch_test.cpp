/*
 * Checks which ticks of a route watch lead to a repair and which messages reach the log, with the
 * time passed in as an argument so that nothing sleeps. A string of letters scripts the probe, one
 * per tick, and a list of texts scripts the repairs; the fixture records the tick of each repair
 * beside the captured log. Other tests feed the lookup decision and the route tool's result
 * directly, and the last runs the live repair against a shell script.
 */
#include "supervisor/capture/route_watch.h"

#include <sys/stat.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/defer.h"
#include "base/file.h"
#include "base/log.h"
#include "platform/system_command.h"
#include "supervisor/capture/platform_darwin.h"

namespace trelm::supervisor::detail {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;

const routeWatchMessages kTexts{"recovered", "broken", "failed: {}", "repaired"};

// Ticks a watch over a scripted probe and repair, one tick every 30 s from t0.
class WatchTest : public testing::Test {
 protected:
  // `states[i]` is the probe's answer at tick i: 'g' good, 'b' broken, 'u' undecided,
  // 'e' probe error. `failures[k]` is the k-th repair's error text ("" succeeds;
  // "nochange" wraps ErrRehijackNoChange; past the end: succeed).
  void Run(std::string states, std::vector<std::string> failures) {
    // Shared by reference with both lambdas, so the loop below must advance this variable and not
    // declare its own; otherwise each probe would read the first letter.
    std::size_t at = 0;
    const routeProbe probe = [&](const base::Context&) -> base::Result<RouteProbe> {
      const char state = states[at];
      if (state == 'e') return base::Fail(base::Error("lookup failed"));
      // 'b' becomes {false, true}, a definite breakage, while 'u' becomes {false, false}, which
      // must not count as one.
      return RouteProbe{state == 'g', state != 'u'};
    };
    const routeRepair repair = [&](const base::Context&) -> base::Status {
      repair_ticks_.push_back(static_cast<int>(at));
      // The tick is recorded first, so the size less one is this repair's index: the first repair
      // reads failures[0].
      const std::size_t k = repair_ticks_.size() - 1;
      if (k >= failures.size() || failures[k].empty()) return base::Ok();
      if (failures[k] == "nochange") {
        return base::Fail(base::Errorf("{}: probing", base::Error(ErrRehijackNoChange)));
      }
      return base::Fail(base::Error(failures[k]));
    };
    const kernelRouteWatch::TimePoint t0{std::chrono::hours(1000)};
    kernelRouteWatch watch(kTexts, probe, repair);
    for (at = 0; at < states.size(); ++at) watch.tick(base::Context::Background(), t0 + at * 30s);
  }

  std::vector<int> repair_ticks_;
  base::LogCapture log_;
};

// Twelve ticks cover 0 s to 330 s, so only two repairs fall due and the third "busy" is never
// used. The second failure has the same text as the first and adds no log line.
TEST_F(WatchTest, SameFailureIsLoggedOnceAndRetriedEveryFiveMinutes) {
  Run("bbbbbbbbbbbb", {"busy", "busy", "busy"});
  EXPECT_THAT(repair_ticks_, ElementsAre(0, 10));  // 0 s and 300 s
  EXPECT_THAT(log_.Messages(), ElementsAre("broken", "failed: busy"));
}

// The last of the 21 ticks is at 600 s, which makes a third repair due. Its "two" repeats the
// failure logged just before it, so only "one" and "two" appear.
TEST_F(WatchTest, ChangingFailuresAreEachLogged) {
  Run("bbbbbbbbbbbbbbbbbbbbb", {"one", "two", "two"});
  EXPECT_THAT(repair_ticks_, ElementsAre(0, 10, 20));
  EXPECT_THAT(log_.Messages(), ElementsAre("broken", "failed: one", "failed: two"));
}

// A repair that fails with ErrRehijackNoChange does not start the five-minute wait: the repairs
// come at 0 s, 30 s and 60 s. The repeated failure is still logged once.
TEST_F(WatchTest, NoChangeIsRetriedAtTheNextTick) {
  Run("bbb", {"nochange", "nochange", ""});
  EXPECT_THAT(repair_ticks_, ElementsAre(0, 1, 2));
  EXPECT_THAT(log_.Messages(),
              ElementsAre("broken",
                          "failed: rehijack left the installed routes unchanged: probing",
                          "repaired"));
}

TEST_F(WatchTest, RecoveryAndUndecidedProbes) {
  // Repaired at 0; good again at 30 s; broken again at 60 s (too soon to repair) until 300 s.
  Run("bgbbbbbbbbbgueg", {});
  // Recovery does not reset the interval: the second breakage, seen at 60 s, waits until 300 s,
  // five minutes after the first repair. The later undecided and failed probes neither repair nor
  // log, and the good answer after them is no second recovery.
  EXPECT_THAT(repair_ticks_, ElementsAre(0, 10));
  EXPECT_THAT(log_.Messages(),
              ElementsAre("broken", "repaired", "recovered", "broken", "repaired", "recovered"));
}

TEST(RouteWatchTest, RoutesReadyUsesTheFlag) {
  base::LogCapture log;
  bool ready = false;
  int repairs = 0;
  // The repair sets the flag that the watch reads, so the first tick finds it false and repairs,
  // and the second finds it true and logs the recovery.
  kernelRouteWatch watch = routesReadyWatch([&] { return ready; }, [&](const base::Context&) {
    ++repairs;
    ready = true;
    return base::Ok();
  });
  const kernelRouteWatch::TimePoint t0{std::chrono::hours(1000)};
  watch.tick(base::Context::Background(), t0);
  watch.tick(base::Context::Background(), t0 + 30s);
  EXPECT_EQ(repairs, 1);
  EXPECT_THAT(log.Messages(),
              ElementsAre(testing::StartsWith("routes_ready is false while trelm is running"),
                          "routes_ready: reinstalled the capture routes",
                          "routes_ready recovered: the capture routes are marked installed again"));
}

TEST(RouteWatchTest, ServerBypassDecision) {
  struct Case {
    std::vector<routeLookup> lookups;
    bool good, known;
    std::string error;
  };
  // No lookups leave the answer unknown. One server inside the utun is enough to break the whole
  // answer, and " UTUN5 " must match "utun5" despite its case and spaces. A failed lookup becomes
  // an error that starts with the address.
  const std::vector<Case> cases = {
      {{}, false, false, ""},
      {{{"1.2.3.4", "en0", {}}, {"5.6.7.8", "en0", {}}}, true, true, ""},
      {{{"1.2.3.4", "en0", {}}, {"5.6.7.8", " UTUN5 ", {}}}, false, true, ""},
      {{{"1.2.3.4", "", base::Error("exit status 1: not in table")}}, false, false,
       "route get 1.2.3.4: exit status 1: not in table"},
  };
  for (const auto& c : cases) {
    const auto decided = decideServerBypassIntact("utun5", c.lookups);
    if (!c.error.empty()) {
      ASSERT_FALSE(decided);
      EXPECT_EQ(decided.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(decided);
    EXPECT_EQ(decided->good, c.good);
    EXPECT_EQ(decided->known, c.known);
  }
}

TEST(RouteWatchTest, EgressRepairOutcome) {
  EXPECT_TRUE(egressRepairOutcome(std::nullopt, "add net default: gateway 10.0.0.1\n", "en0",
                                  "10.0.0.1"));
  // The exit status alone does not decide: status 1 with "File exists" is a success, while status
  // 0 with "Network is unreachable" below is a failure.
  EXPECT_TRUE(egressRepairOutcome(base::Error("exit status 1"),
                                  "route: writing to routing socket: File exists\n", "en0",
                                  "10.0.0.1"));
  const auto failed = egressRepairOutcome(
      std::nullopt, "add net default: gateway 10.0.0.1: Network is unreachable\n", "en0",
      "10.0.0.1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "route add -ifscope en0 default 10.0.0.1: route failed: add net default: gateway "
            "10.0.0.1: Network is unreachable (add net default: gateway 10.0.0.1: Network is "
            "unreachable)");
}

// The route tool is a script here: the default route is on en1, and the scoped default is
// either missing (the repair puts it in) or there already ("File exists": not the repair's).
TEST(RouteWatchTest, TheEgressRepairReportsOnlyARouteItPutIn) {
  for (const bool exists : {false, true}) {
    base::TempDir dir;
    // The script branches on its third argument. The repair's own arguments start with "-n",
    // "add", so one more argument is passed ahead of them.
    const std::string standin = dir.Join("standin");
    std::ofstream(standin) << "#!/bin/sh\n"
                              "case \"$3\" in\n"
                              "  get) printf '   route to: default\\n    gateway: 10.9.0.1\\n  interface: en1\\n' ;;\n"
                           << (exists ? "  add) echo 'route: writing to routing socket: File exists' >&2; exit 1 ;;\n"
                                      : "  add) echo 'add net default: gateway 10.9.0.1' ;;\n")
                           << "esac\n";
    // The stream creates the file without execute permission. It is a temporary, so the script is
    // already flushed and closed here.
    ASSERT_EQ(::chmod(standin.c_str(), 0755), 0);
    ::setenv(std::string(platform::kStandinEnv).c_str(), standin.c_str(), 1);
    // The environment belongs to the whole process, so the variable is cleared at the end of each
    // round, even when an ASSERT returns early.
    base::Defer unset([] { ::unsetenv(std::string(platform::kStandinEnv).c_str()); });

    std::vector<std::vector<std::string>> installed;
    ASSERT_TRUE(liveEgressRepair(base::Context::Background(),
                                 [&](const std::vector<std::string>& args) { installed.push_back(args); }))
        << exists;
    if (exists) {
      EXPECT_THAT(installed, testing::IsEmpty());
    } else {
      // The device and the gateway come from the script's answer to "get", not from constants in
      // the repair.
      EXPECT_THAT(installed, testing::ElementsAre(std::vector<std::string>{"-n", "add", "-ifscope", "en1",
                                                                           "default", "10.9.0.1"}));
    }
  }
}

}  // namespace
}  // namespace trelm::supervisor::detail
