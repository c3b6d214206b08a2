/*
 * Runs the reconnect command against a fake Guardian that answers on a socket in a temporary
 * directory with scripted replies. Each test scripts the reply to the request and, where polls
 * follow, the snapshots they read, then checks the text, the error or the exit code. The replaced
 * wait and direct reconnect record what was asked of them, so the tests can tell which path ran
 * without waiting in real time.
 */
#include "cli/protection/reconnect.h"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "cli/shared/exit_codes.h"
#include "cli/shared/parser.h"
#include "cli/testing/fake_socket_server.h"

namespace trelm::cli {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;

// The arguments are pasted into the JSON unescaped, so they must not contain quotes or
// backslashes. An empty `code` stands for a recovery that gave no error code.
std::string snapshot(std::string id, std::string state, std::string stage, std::string code = "") {
  return R"({"recovery_id":")" + id + R"(","state":")" + state + R"(","stage":")" + stage +
         R"(","reason":"manual","last_error_code":")" + code +
         R"(","attempt":1,"started_at":"2026-12-15T01:00:00Z","updated_at":"2026-12-15T01:00:01Z"})";
}

// `dir` comes before `server` because the socket path is built from it; destruction runs the other
// way, so the server goes before its directory. deps() hands out pointers to this object, which
// must therefore stay in place and outlive them.
struct Guardian {
  base::TempDir dir;
  fakes::FakeSocketServer server{dir.Join("guardian.sock")};
  std::ostringstream out;
  std::vector<base::Duration> waits;

  reconnectDeps deps() {
    return reconnectDeps{
        .recovery = std::make_shared<const guardianapi::Client>(server.Path()),
        .out = &out,
        .wait = [this](const base::Context&, base::Duration d) -> base::Status {
          // Returns at once, so the polls follow each other without delay and `waits` keeps the
          // delays that were asked for.
          waits.push_back(d);
          return base::Ok();
        },
        .directReconnect = [this](const base::Context&, bool, std::ostream& o) -> base::Status {
          // A marker that no Guardian path prints, which shows that the fallback ran.
          o << "direct\n";
          return base::Ok();
        },
    };
  }
};

TEST(Reconnect, FollowsTheRecoveryUntilItSucceeds) {
  Guardian g;
  g.server.OnJSON("POST /v1/recoveries", 202, {snapshot("r1", "accepted", "queued")});
  g.server.OnJSON("GET /v1/recoveries/current", 200,
                  {snapshot("r1", "running", "rebind"), snapshot("r1", "succeeded", "done")});
  ASSERT_TRUE(reconnectWithDependencies(base::Context::Background(), false, g.deps()));
  EXPECT_EQ(g.out.str(), "• Protection  Reconnecting\n✓ Protection  Reconnected\n");
  // The accepted reply leads to a 250ms wait and a poll that finds it running, then a 500ms wait
  // and a poll that finds it succeeded. Nothing waits after that, hence two waits and two GETs.
  EXPECT_THAT(g.waits, ElementsAre(250ms, 500ms));
  EXPECT_THAT(g.server.Requests(), ElementsAre("POST /v1/recoveries", "GET /v1/recoveries/current",
                                               "GET /v1/recoveries/current"));
}

TEST(Reconnect, AFailedRecoveryWithoutACodePrintsTheSnapshotAndFails) {
  Guardian g;
  // The recovery has already failed in the reply to the request, so no poll is scripted. Its empty
  // error code is what turns into "recovery_failed" in the message.
  g.server.OnJSON("POST /v1/recoveries", 202, {snapshot("r2", "failed", "verify")});
  auto done = reconnectWithDependencies(base::Context::Background(), true, g.deps());
  EXPECT_EQ(done.error().message(), "recovery failed: recovery_failed");
  EXPECT_THAT(g.out.str(), testing::StartsWith("{\n  \"recovery_id\": \"r2\",\n  \"state\": \"failed\","));
  Guardian ignored;
  ignored.server.OnJSON("POST /v1/recoveries", 202, {snapshot("r3", "ignored", "cooldown")});
  EXPECT_EQ(reconnectWithDependencies(base::Context::Background(), false, ignored.deps()).error().message(),
            "recovery was not started: cooldown");
}

// A recovery asked while another still runs waits behind it: the poll goes on through the
// older one's snapshots until its own shows.
TEST(Reconnect, ARecoveryQueuedBehindAnOlderOneIsFollowedWhenItRuns) {
  Guardian g;
  g.server.OnJSON("POST /v1/recoveries", 202, {snapshot("recovery-3", "accepted", "queued")});
  // The second snapshot is a failure, but it belongs to recovery-2. Since 2 is below 3 it must
  // neither end the poll nor be reported as the outcome.
  g.server.OnJSON("GET /v1/recoveries/current", 200,
                  {snapshot("recovery-2", "running", "verify"), snapshot("recovery-2", "failed", "verify"),
                   snapshot("recovery-3", "running", "rebind"), snapshot("recovery-3", "succeeded", "done")});
  ASSERT_TRUE(reconnectWithDependencies(base::Context::Background(), false, g.deps()));
  EXPECT_EQ(g.out.str(), "• Protection  Reconnecting\n✓ Protection  Reconnected\n");
}

// A later recovery taking over, or one that never ends, ends the poll with its own status.
TEST(Reconnect, TheRecoveryBeingReplacedOrRunningOnEndsThePoll) {
  // "recovery-5" replaces recovery-4 because 5 is above 4; "r5" does so because it has no number
  // to compare.
  for (const char* later : {"recovery-5", "r5"}) {
    Guardian replaced;
    replaced.server.OnJSON("POST /v1/recoveries", 202, {snapshot("recovery-4", "accepted", "queued")});
    replaced.server.OnJSON("GET /v1/recoveries/current", 200, {snapshot(later, "running", "rebind")});
    auto done = reconnectWithDependencies(base::Context::Background(), false, replaced.deps());
    ASSERT_FALSE(done) << later;
    EXPECT_EQ(base::As<ExitCode>(done.error())->code, kExitRecoveryReplaced) << later;
    EXPECT_THAT(done.error().message(), HasSubstr(std::string("recovery recovery-4 was replaced by recovery ") + later));
  }

  Guardian endless;
  // An ID without a number can still be followed, since equal IDs are matched before any numbers
  // are compared.
  endless.server.OnJSON("POST /v1/recoveries", 202, {snapshot("r6", "running", "rebind")});
  endless.server.OnJSON("GET /v1/recoveries/current", 200, {snapshot("r6", "running", "rebind")});
  auto deps = endless.deps();
  deps.pollLimit = 50ms;
  // Sleeps 10ms of real time whatever delay is asked, so the 50ms limit is reached after about
  // five polls at most.
  deps.wait = [](const base::Context& ctx, base::Duration) -> base::Status {
    ctx.Wait(10ms);
    return base::Ok();
  };
  auto timed_out = reconnectWithDependencies(base::Context::Background(), false, deps);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(base::As<ExitCode>(timed_out.error())->code, kExitWaitTimedOut);
  EXPECT_THAT(timed_out.error().message(), HasSubstr("recovery r6 is still running after 50ms"));
}

TEST(Reconnect, AnUnavailableGuardianGoesToTheCoreDirectly) {
  Guardian g;
  g.server.Stop();
  ASSERT_TRUE(reconnectWithDependencies(base::Context::Background(), false, g.deps()));
  // No "Reconnecting" line comes first: that one is printed only after the Guardian has accepted
  // the request.
  EXPECT_EQ(g.out.str(), "direct\n");
  std::ostringstream out;
  // With no unit installed the call ends before the Core's socket is tried, so nothing has to
  // listen there. The progress line has been written by then.
  auto direct = directCoreReconnect(base::Context::Background(), false, out, false, g.dir.Join("core.sock"));
  EXPECT_EQ(direct.error().message(), "not configured yet. First run: sudo trelm setup <client-link>");
  EXPECT_EQ(out.str(), "• Protection  Reconnecting\n");
  EXPECT_EQ(reconnectWithDependencies(base::Context::Background(), false, reconnectDeps{})
                .error()
                .message(),
            "Guardian recovery client unavailable");
}

TEST(Reconnect, CheckAsksTheGuardianThenTheCore) {
  Guardian g;
  // An idle Guardian still passes the check, and no Core is listening in this half of the test.
  g.server.OnJSON("GET /v1/recoveries/current", 200, {snapshot("r1", "idle", "idle")});
  const guardianapi::Client client(g.server.Path());
  EXPECT_TRUE(reconnectCheck(base::Context::Background(), client, g.dir.Join("core.sock")));
  Guardian none;
  none.server.Stop();
  // Declared after `none`, so this server is gone before the directory that holds its socket is
  // removed.
  fakes::FakeSocketServer core(none.dir.Join("core.sock"));
  // A Core that answers false gives the "does not support" message, not the one for a Core that
  // could not be asked.
  core.OnJSON("GET /v0/capabilities", 200, {R"({"safe_reconnect":false})"});
  EXPECT_EQ(reconnectCheck(base::Context::Background(), guardianapi::Client(none.server.Path()),
                           core.Path())
                .error()
                .message(),
            "the running trelm does not support a safe reconnect");
}

}  // namespace
}  // namespace trelm::cli
