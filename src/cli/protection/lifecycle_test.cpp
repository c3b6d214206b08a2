/*
 * Drives the up and down actions against scripted Guardian and Core servers, and checks what is
 * printed, what the Guardian is asked and which steps run in what order. Machine holds one such
 * scene: the servers, a temporary directory, both output streams and the list of steps. A test
 * scripts the replies, swaps single callbacks in the set that deps() returns, and then runs the
 * action. Further tests call the forced teardown directly, check when a Core's routes may be
 * removed, and take up a Guardian switch that was left unfinished.
 */
#include "cli/guardian/lifecycle.h"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "cli/guardian/lifecycle_darwin.h"
#include "cli/protection/protection_actions.h"
#include "cli/shared/exit_codes.h"
#include "cli/shared/parser.h"
#include "cli/testing/fake_socket_server.h"
#include "cli/testing/hung_socket.h"

namespace trelm::cli {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

// Pastes the three values into the document as they are, so they must not need JSON escaping. The
// desired state stays "on" and DNS stays managed in each document, also in those whose protection
// is "off".
std::string statusDoc(std::string protection, std::string phase, std::string last_error = "") {
  return R"({"schema_version":1,"status_generation":1,"desired":"on","phase":")" + phase +
         R"(","protection_state":")" + protection + R"(","last_error":")" + last_error +
         R"(","dns_state":"managed","dns_managed":true,"dns_service":"Wi-Fi","capabilities":[]})";
}

// The latency and the mode come back in the printed summary as "27ms" and "UDP Relay  On".
constexpr char kCoreReport[] = R"({"tunnel_healthy":true,"latency_ms":27,"udp_mode":"proxy"})";

// A Guardian and a Core on real sockets, and every lifecycle step recorded instead of run.
struct Machine {
  // Declared ahead of the servers because their socket paths are built from it. Members are
  // destroyed in reverse order, so both servers are gone before the directory is.
  base::TempDir dir;
  fakes::FakeSocketServer guardian{dir.Join("guardian.sock")};
  fakes::FakeSocketServer core{dir.Join("core.sock")};
  std::vector<std::string> steps;
  std::ostringstream out;
  std::ostringstream err;
  protectionPaths paths{.config_path = dir.Join("config.yaml"), .core_socket = dir.Join("core.sock")};

  Machine() {
    // Without this file up stops before it does anything, so each scene begins with one; the test
    // for a missing configuration points the path elsewhere.
    EXPECT_TRUE(base::WriteFileAtomic(paths.config_path, "server: \"\"\n"));
    // The reply a status request gets unless a test scripts its own. A later OnJSON for the same
    // request takes its place, replies are given in turn, and the last one is repeated for further
    // requests, which is what lets a single document answer a long poll.
    guardian.OnJSON("GET /v1/status", 200, {statusDoc("starting", "activating")});
  }

  std::function<base::Status()> record(std::string name, base::Status result = base::Ok()) {
    // The name and the result are copied, because the callback is run long after record has
    // returned. The Machine itself is held by pointer and must outlive the callback. The step is
    // noted before the result is returned, so a failing step appears in steps as well.
    return [this, name, result] {
      steps.push_back(name);
      return result;
    };
  }
  std::function<base::Status(const base::Context&)> recordCtx(std::string name,
                                                             base::Status result = base::Ok()) {
    return [this, name, result](const base::Context&) {
      steps.push_back(name);
      return result;
    };
  }

  // The starting point is an installed Guardian that answers, with no older Core and with every
  // recorded step succeeding. Both readiness callbacks look at the fake server, so guardian.Stop()
  // alone makes the Guardian absent. Passing false gives the view of an owner without
  // administrator rights.
  guardianLifecycleDeps deps(bool root = true) {
    // The short poll interval and the limits of two seconds keep a failed wait brief. The limits
    // are visible to the tests, because messages quote them, as in "within 2s".
    return guardianLifecycleDeps{
        .privileged = [root] { return root; },
        .guardianInstalled = [] { return true; },
        .writeGuardianUnit = [this](const std::string&) { steps.push_back("write unit"); return base::Status(base::Ok()); },
        .enableGuardian = record("enable"),
        .guardianReady = [this](const base::Context&) { return guardian.Listening(); },
        .guardianListening = [this] { return guardian.Listening(); },
        .legacyInstalled = [] { return false; },
        .legacyLoaded = [](const base::Context&) -> base::Result<bool> { return false; },
        .bootoutLegacyUnit = recordCtx("bootout legacy"),
        .removeLegacyUnit = record("remove legacy"),
        .migrationRequest = [](const base::Context&, const std::string&)
            -> base::Result<guardianapi::MigrationRequest> { return guardianapi::MigrationRequest{}; },
        .client = std::make_shared<const guardianapi::Client>(guardian.Path(), 5s),
        .pollInterval = 1ms,
        .protectWaitLimit = 2s,
        .changeBound = 2s,
        .statusBound = 2s,
        .stopCore = recordCtx("stop core"),
        .forceTeardown = recordCtx("bootout guardian"),
        .stopOrphanedCore = recordCtx("stop orphan"),
        .markDesiredOff = record("desired off"),
        .clearMaintenanceHold = record("clear hold"),
        .restoreSystemDNS = recordCtx("restore dns"),
        .clearBarrierRoutes = recordCtx("clear barrier"),
        .flushPFReset = recordCtx("flush pf"),
        .clearCoreResidue = recordCtx("clear core residue"),
        .barrierCleanupCommands = {"/sbin/route -n delete -net 0.0.0.0/2", "/sbin/route -n delete -net 64.0.0.0/2"},
        .errout = &err,
    };
  }

  base::Status up(const guardianLifecycleDeps& d) {
    return guardianUpAction(base::Context::Background(), out, err, paths, d);
  }
  base::Status down(const guardianLifecycleDeps& d) {
    return guardianDownAction(base::Context::Background(), out, err, paths, d);
  }
};

// An error that carries no ExitCode counts as 1, the plain failure status.
int exitCodeOf(const base::Status& status) {
  if (status) return 0;
  const auto* code = base::As<ExitCode>(status.error());
  return code ? code->code : 1;
}

TEST(Up, ProtectsAndPrintsTheSummary) {
  Machine m;
  m.guardian.OnJSON("POST /v1/up", 200, {statusDoc("starting", "activating")});
  // The first document answers the question asked before /v1/up and the second the poll after it.
  // "starting" is no outcome yet, so up keeps waiting; "protected" ends the wait.
  m.guardian.OnJSON("GET /v1/status", 200, {statusDoc("starting", "activating"), statusDoc("protected", "committed")});
  m.core.OnJSON("GET /v0/status", 200, {kCoreReport});
  ASSERT_TRUE(m.up(m.deps()));
  EXPECT_EQ(m.out.str(),
            "• Guardian taking over and starting trelm protection\n"
            "✓ Guardian trelm is now Protected\n"
            "\ntrelm is on\n"
            "  Status     Protected\n"
            "  Tunnel     27ms\n"
            "  UDP Relay  On\n"
            "  DNS        Handled by trelm (Wi-Fi)\n");
  // Asked for its status first: a Guardian that cannot answer that is not asked for more.
  EXPECT_THAT(m.guardian.Requests(),
              ElementsAre("GET /v1/status", "POST /v1/up", "GET /v1/status"));
  // The unit is not written again, because the Guardian is already installed.
  EXPECT_THAT(m.steps, ElementsAre("enable"));
}

TEST(Up, WithoutTheCoresReportItSaysItStarted) {
  Machine m;
  // With no Core to give the latency and the UDP mode, one closing line replaces the summary
  // table. up still succeeds, since the Guardian's answer decides.
  m.core.Stop();
  // Protection is already confirmed in the reply to /v1/up, so nothing is left to wait for.
  m.guardian.OnJSON("POST /v1/up", 200, {statusDoc("protected", "committed")});
  ASSERT_TRUE(m.up(m.deps()));
  EXPECT_THAT(m.out.str(), testing::EndsWith("✓ Guardian trelm is now Protected\n✅ trelm started.\n"));
}

TEST(Up, FailsBeforeAnyGuardianWorkWithoutAConfiguration) {
  Machine m;
  // Names a file that was never created. The error has to come before any request, any step and
  // any output, as the checks below show.
  m.paths.config_path = m.dir.Join("missing.yaml");
  auto up = m.up(m.deps());
  EXPECT_EQ(up.error().message(), "not configured yet. First run: sudo trelm setup <client-link>");
  EXPECT_TRUE(m.guardian.Requests().empty());
  EXPECT_TRUE(m.steps.empty());
  EXPECT_EQ(m.out.str(), "");
}

TEST(Up, ACoreStartFailureComesWithAdvice) {
  Machine m;
  // The code in the reply selects the advice at the head of the message. The Guardian's own line
  // follows it, so the code can still be read there.
  m.guardian.OnJSON("POST /v1/up", 500,
                    {R"({"error":"guardian operation failed","code":"core_tunnel_unreachable"})"});
  auto up = m.up(m.deps());
  ASSERT_FALSE(up);
  EXPECT_THAT(up.error().message(),
              StartsWith("trelm could not start: trelm cannot reach your server — no TCP "
                         "connection came up to that address. \n"));
  EXPECT_THAT(up.error().message(),
              HasSubstr("\nGuardian /v1/up returned 500: guardian operation failed "
                        "(code=core_tunnel_unreachable)"));
}

TEST(Up, NeedsAttentionEndsTheWaitWithItsAdvice) {
  Machine m;
  m.guardian.OnJSON("POST /v1/up", 200, {statusDoc("starting", "activating")});
  // The last_error value is used twice: it selects the advice about the TUN device, and it is
  // quoted unchanged at the end.
  m.guardian.OnJSON("GET /v1/status", 200,
                    {statusDoc("needs_attention", "needs_attention", "core_tun_open_failed")});
  auto up = m.up(m.deps());
  EXPECT_THAT(up.error().message(), StartsWith("trelm could not start: could not open the TUN device"));
  EXPECT_THAT(up.error().message(),
              testing::EndsWith("\nGuardian protection needs attention: core_tun_open_failed"));
}

// The wait has an end of its own: protection turned off, a kill switch left holding, or no
// outcome within the limit each end it with their own status instead of polling for ever.
TEST(Up, TheWaitEndsOnOffBlockedAndItsLimit) {
  struct Case {
    std::string status;
    int code;
    std::string message;
  };
  // In the third case the status does not change, so up polls until the limit of two seconds from
  // deps() has passed, and then names the last state and phase it saw. The second case adds the
  // kill switch note, because a user who is left blocked needs to know how to get the network
  // back.
  for (const auto& c : std::vector<Case>{
           {statusDoc("off", "idle"), kExitProtectionOff, "protection went off while trelm up waited"},
           {statusDoc("blocked", "barrier_active"), kExitBlocked,
            "the Guardian did not bring protection up; trelm status shows where it stands\nThe "
            "kill switch holds: every connection is blocked, so nothing leaves unprotected. sudo "
            "trelm down gives the network back."},
           {statusDoc("starting", "activating"), kExitWaitTimedOut,
            "the Guardian did not report protection on within 2s (it says starting, phase activating)"},
       }) {
    Machine m;
    m.guardian.OnJSON("POST /v1/up", 200, {statusDoc("starting", "activating")});
    m.guardian.OnJSON("GET /v1/status", 200, {c.status});
    auto up = m.up(m.deps());
    EXPECT_EQ(exitCodeOf(up), c.code) << c.status;
    EXPECT_THAT(up.error().message(), HasSubstr(c.message));
  }
}

TEST(Up, OwnershipNeedsItsStepsAndAnAnsweringGuardian) {
  Machine m;
  auto missing = m.deps();
  // A missing callback has to be noticed before the first step runs and not when its turn comes,
  // or the machine would be left half set up.
  missing.writeGuardianUnit = nullptr;
  EXPECT_EQ(m.up(missing).error().message(), "Guardian lifecycle dependencies unavailable");
  auto silent = m.deps();
  // Not installed makes up write the unit and enable it. Never ready then produces the error that
  // names the socket, shows the recent log and says where to look next.
  silent.guardianInstalled = [] { return false; };
  silent.guardianReady = [](const base::Context&) { return false; };
  auto up = m.up(silent);
  EXPECT_THAT(up.error().message(),
              StartsWith("the Guardian service did not start (socket " + m.guardian.Path() +
                         " never became ready). Recent guardian log:\n"));
  EXPECT_THAT(up.error().message(),
              testing::EndsWith("To dig in: sudo launchctl print system/com.orvane.trelm.guard; "
                                "full log at /var/log/trelm-guard.err.log"));
  // Both runs record into the same list, so these two entries, which belong to the second run,
  // also show that the first run stopped before any step.
  EXPECT_THAT(m.steps, ElementsAre("write unit", "enable"));
}

TEST(Up, AnOwnerIsToldAtOnceWhenStartingTheGuardianNeedsAnAdministrator) {
  Machine m;
  // With the server stopped, the default guardianListening callback says that nothing listens.
  // Without administrator rights there is then no way forward, and up has to say so.
  m.guardian.Stop();
  auto d = m.deps(false);
  // A wait for a socket nobody can start would be all the owner got.
  d.guardianReady = [](const base::Context&) -> bool {
    ADD_FAILURE() << "waited for the socket";
    return false;
  };
  auto up = m.up(d);
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().message(),
            "the trelm Guardian is not running, and starting it needs administrator rights: run "
            "sudo trelm up");
  EXPECT_TRUE(m.steps.empty()) << "nothing was installed or enabled";
}

TEST(Up, AnOwnerAsksARunningGuardianWithoutInstallingIt) {
  Machine m;
  m.guardian.OnJSON("POST /v1/up", 200, {statusDoc("protected", "committed")});
  auto d = m.deps(false);
  // Must not matter here. The Guardian answers, so an owner's run only sends it requests and
  // leaves the unit and the service as they are.
  d.guardianInstalled = [] { return false; };
  ASSERT_TRUE(m.up(d));
  EXPECT_TRUE(m.steps.empty());
  EXPECT_THAT(m.guardian.Requests(), ElementsAre("GET /v1/status", "POST /v1/up"));
}

TEST(Up, AHungGuardianIsNamedWithTheNextStepsAtOnce) {
  Machine m;
  m.guardian.Stop();
  // This socket can be connected to but gives no reply, unlike a stopped server, which fails at
  // once. Only a time limit ends such a request.
  fakes::HungSocket hung(m.dir.Join("hung.sock"));
  ASSERT_TRUE(hung.Listening());
  auto d = m.deps();
  d.client = std::make_shared<const guardianapi::Client>(hung.Path());
  // The default callback looks at the server stopped above and would report a Guardian that never
  // came up, which is a different error.
  d.guardianReady = [](const base::Context&) { return true; };
  // Limits the status question that comes before /v1/up, and returns in the message as "within
  // 300ms".
  d.statusBound = 300ms;
  auto up = m.up(d);
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().message(),
            "the trelm Guardian (on " + hung.Path() +
                ") did not answer when asked to report its status within 300ms. Run sudo trelm "
                "doctor; if it stays silent, restart it: sudo launchctl kickstart -k "
                "system/com.orvane.trelm.guard");
}

// Once protection is confirmed, `up` starts the console user's menu-bar agent; neither a
// console nobody is logged in at nor an agent that does not start fails `up`: each is a
// warning, and the summary follows it.
TEST(Up, StartsTheConsoleUsersMenuAfterProtectionAndOnlyWarnsWhenItCannot) {
  struct Case {
    base::Result<int> console;
    base::Status menu;
    std::string warning;
  };
  // The menu starts, nobody is logged in at the console, or the agent does not start. An empty
  // warning marks the case in which nothing may be written to the error stream.
  const std::vector<Case> cases = {
      {501, base::Ok(), ""},
      {base::Fail(base::Error("no logged-in console user")), base::Ok(),
       "no logged-in console user"},
      {501, base::Fail(base::Error("Trelm menu LaunchAgent is not installed")),
       "Trelm menu LaunchAgent is not installed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warning);
    Machine m;
    // Without a Core the output closes with the short line, so one expectation fits all three
    // cases.
    m.core.Stop();
    m.guardian.OnJSON("POST /v1/up", 200, {statusDoc("protected", "committed")});
    auto deps = m.deps();
    std::vector<int> started_for;
    deps.consoleUID = [&](const base::Context&) {
      m.steps.push_back("console user");
      return c.console;
    };
    deps.ensureMenu = [&](const base::Context&, int uid) {
      m.steps.push_back("menu");
      // Keeps the user ID that was passed on, to show that the menu is started for the console
      // user and not for root, who runs up here.
      started_for.push_back(uid);
      return c.menu;
    };
    ASSERT_TRUE(m.up(deps));
    EXPECT_THAT(m.out.str(), testing::EndsWith("✓ Guardian trelm is now Protected\n✅ trelm started.\n"));
    if (c.warning.empty()) {
      EXPECT_EQ(m.err.str(), "");
      EXPECT_THAT(started_for, ElementsAre(501));
    } else {
      // The warning goes to the error stream, while the lines that confirm protection stay on
      // standard output. Protection is in place by then, so the result remains a success.
      EXPECT_EQ(m.err.str(), "\u26a0\ufe0f  trelm is protected, but the menu bar did not start: " + c.warning + "\n");
    }
    EXPECT_THAT(m.steps, testing::Contains("console user"));
    EXPECT_EQ(m.steps.front(), "enable") << "the menu comes after the Guardian is up";
  }
}

// A failed `up` never starts the menu.
TEST(Up, AFailedUpStartsNoMenu) {
  Machine m;
  m.guardian.OnJSON("POST /v1/up", 500, {R"({"error":"guardian operation failed","code":"core_tunnel_unhealthy"})"});
  m.guardian.OnJSON("GET /v1/status", 200, {statusDoc("off", "idle")});
  auto deps = m.deps();
  // One flag serves both callbacks, because after a failure up may neither look for the console
  // user nor start the menu.
  bool asked = false;
  deps.consoleUID = [&](const base::Context&) -> base::Result<int> {
    asked = true;
    return 501;
  };
  deps.ensureMenu = [&](const base::Context&, int) -> base::Status {
    asked = true;
    return base::Ok();
  };
  EXPECT_FALSE(m.up(deps));
  EXPECT_FALSE(asked);
}

// Whatever made `up` fail, a kill switch left holding is said, with the way back.
TEST(Up, AFailedUpSaysWhenTheKillSwitchHolds) {
  const std::string kNote =
      "\nThe kill switch holds: every connection is blocked, so nothing leaves unprotected. "
      "sudo trelm down gives the network back.";
  struct Case {
    std::string after;
    bool note;
  };
  // Only "blocked" brings the note. "needs_attention" does not by itself say that connections are
  // held back, so a note there would claim too much.
  for (const Case& c : std::vector<Case>{{statusDoc("blocked", "rolled_back"), true},
                                         {statusDoc("needs_attention", "needs_attention"), false},
                                         {statusDoc("off", "idle"), false}}) {
    SCOPED_TRACE(c.after);
    Machine m;
    m.guardian.OnJSON("POST /v1/up", 500,
                      {R"({"error":"guardian operation failed","code":"core_tunnel_unhealthy"})"});
    // The first document answers the question before /v1/up, and the second is what up finds when
    // it asks again after the 500. The note depends on that second answer, not on the error code,
    // which is the same in all three cases.
    m.guardian.OnJSON("GET /v1/status", 200, {statusDoc("off", "idle"), c.after});
    auto up = m.up(m.deps());
    ASSERT_FALSE(up);
    // testing::Value turns the match into a bool, so one expectation covers both the presence and
    // the absence of the note.
    EXPECT_EQ(testing::Value(up.error().message(), testing::EndsWith(kNote)), c.note)
        << up.error().message();
  }
}

TEST(Down, RootCleanStop) {
  Machine m;
  m.guardian.OnJSON("POST /v1/down", 200, {statusDoc("off", "idle")});
  ASSERT_TRUE(m.down(m.deps()));
  EXPECT_EQ(m.out.str(),
            "• Guardian stopping trelm protection and restoring the network\n"
            "✓ Guardian trelm stopped, network restored\n"
            "✅ Protection is off. It stays off after a reboot; trelm up turns it back on.\n");
  // When the Guardian confirms the stop, the network is its work alone, and none of the local
  // teardown steps run.
  EXPECT_TRUE(m.steps.empty());
}

// "Network restored" is said only when the Guardian says off and no blocking route is left:
// an "off" answer over a barrier still in the table says what holds and what to run.
TEST(Down, NeverSaysRestoredWhileTheBarrierStands) {
  Machine m;
  m.guardian.OnJSON("POST /v1/down", 200, {statusDoc("off", "idle")});
  auto d = m.deps();
  // Overrides the Guardian's "off": the routing table is asked separately, and a blocking route
  // found there turns the stop into a failure.
  d.barrierInTable = [](const base::Context&) { return true; };
  auto down = m.down(d);
  EXPECT_EQ(exitCodeOf(down), 1);
  EXPECT_EQ(m.out.str(),
            "• Guardian stopping trelm protection and restoring the network\n"
            "✓ Guardian the stop ran, but the kill switch still holds\n"
            "Nothing connects until they are gone. Run sudo trelm down again; if they stay, sudo trelm "
            "uninstall removes them (it keeps /etc/trelm).\n");
  // The warning names both findings, the routes in the table and the Guardian's own state, so the
  // reader can see that they disagree.
  EXPECT_EQ(m.err.str(),
            "\u26a0\ufe0f  The kill switch still blocks the network: its blocking routes are in the "
            "routing table (Guardian: protection off).\n");

  // A new scene, so that the streams start out empty. The Guardian gives the same reply and only
  // the answer about the table differs, which is enough to bring "network restored" back.
  Machine clear;
  clear.guardian.OnJSON("POST /v1/down", 200, {statusDoc("off", "idle")});
  auto free = clear.deps();
  free.barrierInTable = [](const base::Context&) { return false; };
  ASSERT_TRUE(clear.down(free));
  EXPECT_THAT(clear.out.str(), testing::HasSubstr("network restored"));
}

TEST(Down, OwnerWithoutAnAnsweringGuardianNeedsAnAdministrator) {
  Machine m;
  // The first of three ways in which an owner cannot get protection turned off: nothing listens,
  // and a stop by force needs root. No step may have run by then.
  m.guardian.Stop();
  auto down = m.down(m.deps(false));
  EXPECT_EQ(down.error().message(),
            "the trelm Guardian is not answering; forcing protection off needs administrator "
            "rights: run sudo trelm down");
  EXPECT_TRUE(m.steps.empty());
  Machine hung_machine;
  // The second way: something listens and never replies. guardianListening is overridden below,
  // because the default would look at this stopped server and report the first case instead.
  hung_machine.guardian.Stop();
  fakes::HungSocket hung(hung_machine.dir.Join("hung.sock"));
  auto d = hung_machine.deps(false);
  d.client = std::make_shared<const guardianapi::Client>(hung.Path());
  d.guardianListening = [] { return true; };
  d.statusBound = 300ms;
  EXPECT_EQ(hung_machine.down(d).error().message(),
            "the trelm Guardian (on " + hung.Path() +
                ") did not answer when asked to report its status within 300ms. Run sudo trelm "
                "doctor; if it stays silent, restart it: sudo launchctl kickstart -k "
                "system/com.orvane.trelm.guard; forcing protection off needs administrator "
                "rights: run sudo trelm down");
  Machine refused;
  // The third way: the Guardian answers but refuses. The code requires_menu_or_root gets a message
  // of its own that sends the owner to sudo.
  refused.guardian.OnJSON("POST /v1/down", 403, {R"({"error":"no","code":"requires_menu_or_root"})"});
  EXPECT_EQ(refused.down(refused.deps(false)).error().message(),
            "this version of the trelm Guardian only lets an administrator turn protection off: "
            "run sudo trelm down");
}

TEST(Down, RootWithoutAGuardianTearsDownInOrder) {
  Machine m;
  m.guardian.Stop();
  ASSERT_TRUE(m.down(m.deps()));
  // The stopping steps come before the removals, because the residue step refuses to touch the
  // routes while a Core still answers. The intent is saved first and then once more at the end;
  // one of the two attempts has to succeed, as a later test shows.
  EXPECT_THAT(m.steps, ElementsAre("desired off", "clear hold", "stop core", "bootout guardian",
                                   "stop orphan", "clear core residue", "clear barrier", "flush pf",
                                   "restore dns", "desired off"));
  EXPECT_THAT(m.out.str(), HasSubstr("✓ Guardian trelm was force-stopped\nDone: recorded the intent"));
  EXPECT_EQ(m.err.str(),
            "  … the trelm Guardian does not answer; waiting a few seconds for it before stopping "
            "everything by force\n"
            "\u26a0\ufe0f  Guardian did not respond, so the forced teardown was used instead.\n");
}

// A probe of the older unit that fails cannot rule an older Core out: the forced path runs,
// and the boot-out of a unit that may not exist is not reported.
TEST(Down, RootWithAnUnknownOlderCoreForcesTheTeardown) {
  Machine m;
  auto d = m.deps();
  d.legacyLoaded = [](const base::Context&) -> base::Result<bool> { return base::Fail(base::Error("launchctl: no")); };
  d.bootoutLegacyUnit = m.recordCtx("bootout legacy", base::Fail(base::Error("not loaded")));
  ASSERT_TRUE(m.down(d));
  // The Guardian would answer in this scene, yet it is not asked. Its stop covers only the Core it
  // controls, so an older Core that might be running calls for the forced path.
  EXPECT_TRUE(m.guardian.Requests().empty());
  // The older unit is booted out ahead of everything else in the teardown.
  EXPECT_EQ(m.steps.front(), "bootout legacy");
  EXPECT_THAT(m.err.str(), HasSubstr("An older Core outside Guardian's control may be running"));
}

TEST(Down, FailedCleanStopThenFailedStepsListEveryFailureAndTheHint) {
  Machine m;
  // The failed stop makes down go on to the forced teardown, and its reason becomes the first
  // entry in the list of failures.
  m.guardian.OnJSON("POST /v1/down", 500, {R"({"error":"guardian operation failed","code":"dns_restore_failed"})"});
  auto d = m.deps();
  d.stopOrphanedCore = m.recordCtx("stop orphan", base::Fail(base::Error("kill: EPERM")));
  d.restoreSystemDNS = m.recordCtx("restore dns", base::Fail(base::Error("networksetup: exit 4")));
  auto down = m.down(d);
  ASSERT_FALSE(down);
  // Failures are listed in the order in which they happened, each with a few words on which step
  // it was. A failed step does not end the teardown: the DNS step runs and reports after the step
  // for the leftover Core has failed. The hint at the end puts sudo in front of each line from
  // barrierCleanupCommands.
  EXPECT_EQ(down.error().message(),
            "the forced stop did not finish every step:\n"
            "Guardian's shutdown transaction failed: Guardian /v1/down returned 500: guardian "
            "operation failed (code=dns_restore_failed). To dig in: sudo trelm doctor; the full "
            "reason is in the Guardian log, sudo tail -50 /var/log/trelm-guard.err.log (trelm logs "
            "shows it together with the Core log)\n"
            "stopping a Core left behind by Guardian: kill: EPERM\n"
            "restoring system DNS (web pages stay broken without it; you can run sudo trelm dns "
            "off by hand): networksetup: exit 4\n"
            "Next: sudo trelm uninstall (stops every service and restores the network, keeping " +
                m.paths.config_path +
                "); or by hand, sudo launchctl bootout system/com.orvane.trelm.guard, then remove "
                "the blocking routes one by one:\n"
                "  sudo /sbin/route -n delete -net 0.0.0.0/2\n"
                "  sudo /sbin/route -n delete -net 64.0.0.0/2");
}

TEST(Down, TheIntentCountsAsFailedOnlyWhenBothAttemptsFail) {
  int calls = 0;
  Machine second_only;
  auto d = second_only.deps();
  d.markDesiredOff = [&calls]() -> base::Status {
    // Succeeds on the first call and fails on the second, so the intent is already on disk when
    // the error comes, and the teardown counts as complete.
    return ++calls == 2 ? base::Fail(base::Error("disk full")) : base::Ok();
  };
  EXPECT_TRUE(forcedGuardianTeardown(base::Context::Background(), StopPurpose::kStop, std::nullopt, "/c", d));
  Machine both;
  auto e = both.deps();
  e.markDesiredOff = []() -> base::Status { return base::Fail(base::Error("read-only")); };
  auto failed = forcedGuardianTeardown(base::Context::Background(), StopPurpose::kStop, std::nullopt, "/c", e);
  ASSERT_FALSE(failed);
  // The first error carries the explanation and the second is added as it is, which is why
  // "read-only" stands on two lines in a row before the hint.
  EXPECT_THAT(failed.error().message(),
              HasSubstr("\nrecording the intent to stop (protection may still start itself on the "
                        "next boot): read-only\nread-only\nNext: "));
  // The upgrade purpose leaves the intent and the hold alone.
  Machine upgrade;
  ASSERT_TRUE(forcedGuardianTeardown(base::Context::Background(), StopPurpose::kUpgrade, std::nullopt, "/c",
                                     upgrade.deps()));
  // Seven of the ten steps of a normal stop, in the same order. The intent stays "on" so that
  // protection can come back once the upgrade is done.
  EXPECT_THAT(upgrade.steps, ElementsAre("stop core", "bootout guardian", "stop orphan",
                                         "clear core residue", "clear barrier", "flush pf", "restore dns"));
}

}  // namespace
}  // namespace trelm::cli

namespace trelm::cli {
namespace {

// A forced stop whose Core still serves must not take that Core's capture away: its traffic
// would leave outside the tunnel.
TEST(ClearCoreResidue, OnlyWhenNoCoreAnswers) {
  base::TempDir dir;
  int removed = 0;
  const auto remove = [&removed] { ++removed; };
  // No server has been created at this path yet, so nothing answers and the removal runs once.
  ASSERT_TRUE(clearCoreResidue(dir.Join("core.sock"), remove));
  EXPECT_EQ(removed, 1);
  // A server now listens on the very path that was silent before, so the answer on the socket is
  // the only thing that changed between the two calls.
  fakes::FakeSocketServer core(dir.Join("core.sock"));
  ASSERT_TRUE(core.Listening());
  auto refused = clearCoreResidue(core.Path(), remove);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("so the routes it installed were left to it"));
  // Still 1: the refusal came before the removal, not after it.
  EXPECT_EQ(removed, 1);
}

}  // namespace
}  // namespace trelm::cli

namespace trelm::cli {
namespace {

// One gateway and one bypassed server. The tests look for these values in what up sends to the
// Guardian and in what down passes to the removal, so a lost or altered field would show.
const guardianapi::MigrationRequest kSwitchRequest{.Gateway = "192.168.1.1", .ServerBypass = {"203.0.113.9/32"}};

// An unfinished Guardian switch on disk, as a run killed behind its barrier leaves it.
guardianLifecycleDeps withPendingSwitch(Machine& m, std::vector<guardianapi::MigrationRequest>* removed) {
  // The callbacks below hold the Machine by reference and the removed list by pointer, so both
  // must outlive the returned set.
  auto d = m.deps();
  d.pendingSwitch = [] { return base::Result<pendingSwitchRecord>(pendingSwitchRecord{kSwitchRequest, true}); };
  d.clearPendingSwitch = m.record("clear switch record");
  d.removeSwitchBarrier = [&m, removed](const base::Context&, const guardianapi::MigrationRequest& request) {
    m.steps.push_back("remove switch barrier");
    // Keeps a copy of each request, so a test can check how often the barrier was removed and with
    // which gateway and addresses.
    removed->push_back(request);
    return base::Status(base::Ok());
  };
  return d;
}

TEST(PendingSwitch, UpHandsTheRecordedBarrierToTheGuardianAndClearsTheRecord) {
  Machine m;
  std::vector<guardianapi::MigrationRequest> removed;
  // The unfinished switch is completed through /v1/migrate, which takes the place of /v1/up. Only
  // this request carries the recorded gateway and bypass list to the Guardian.
  m.guardian.OnJSON("POST /v1/migrate", 200, {statusDoc("protected", "committed")});
  m.guardian.OnJSON("GET /v1/status", 200, {statusDoc("protected", "committed")});
  m.core.OnJSON("GET /v0/status", 200, {kCoreReport});
  ASSERT_TRUE(m.up(withPendingSwitch(m, &removed))) << m.err.str();
  EXPECT_THAT(m.guardian.Requests(), testing::Contains("POST /v1/migrate"));
  EXPECT_THAT(m.guardian.Requests(), testing::Not(testing::Contains("POST /v1/up")));
  const auto bodies = m.guardian.Bodies();
  // Matches the body as text, so the gateway has to come directly before the bypass list, as well
  // as hold the recorded values.
  EXPECT_THAT(bodies, testing::Contains(HasSubstr(R"("gateway":"192.168.1.1","server_bypass":["203.0.113.9/32"])")));
  // The record is cleared as the last step, when the Guardian has accepted the hand-over. Clearing
  // it earlier would lose the barrier's details if the request were refused.
  EXPECT_THAT(m.steps, ElementsAre("enable", "clear switch record"));
  EXPECT_TRUE(removed.empty()) << "the new Guardian owns the barrier now";
}

TEST(PendingSwitch, AHandOverTheGuardianRefusesKeepsTheRecord) {
  Machine m;
  std::vector<guardianapi::MigrationRequest> removed;
  m.guardian.OnJSON("POST /v1/migrate", 409,
                    {R"({"error":"guardian protection needs attention","code":"needs_attention"})"});
  auto up = m.up(withPendingSwitch(m, &removed));
  ASSERT_FALSE(up);
  EXPECT_THAT(up.error().message(), HasSubstr("finish the unfinished Guardian switch: "));
  // The record has to survive the refusal, so that a later up or down can still find the gateway
  // and the addresses of the barrier.
  EXPECT_THAT(m.steps, testing::Not(testing::Contains("clear switch record")));
}

TEST(PendingSwitch, DownRemovesTheWholeSwitchBarrierAndTheRecord) {
  Machine m;
  std::vector<guardianapi::MigrationRequest> removed;
  m.guardian.OnJSON("POST /v1/down", 200, {statusDoc("off", "idle")});
  m.guardian.OnJSON("GET /v1/status", 200, {statusDoc("off", "idle")});
  (void)m.down(withPendingSwitch(m, &removed));
  // The result of down is ignored above, because this test is only about the leftovers. The
  // barrier must be removed exactly once, and with the request as it was recorded.
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0], kSwitchRequest);
  EXPECT_THAT(m.steps, testing::Contains("remove switch barrier"));
  // The record has to go along with the barrier, or the next up would try to hand over a barrier
  // that no longer exists.
  EXPECT_THAT(m.steps, testing::Contains("clear switch record"));
}

}  // namespace
}  // namespace trelm::cli
