/*
 * Drives SwitchServer through a table of endings with fake dependencies in place of the Core. Each
 * case fixes what the four steps answer, and the fakes log their names as they are called. The
 * test then compares the log, the outcome tag, the full user text and the reachability of the arm
 * error with what the case expects.
 */
#include "coreapi/server_switch.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "coreapi/client.h"

namespace trelm::coreapi {
namespace {

using ::testing::ElementsAreArray;

base::Status Fails(std::string text) { return base::Fail(base::Error(std::move(text))); }

// The sentinel is wrapped as an error argument of Errorf, so base::Is can find it while the
// message still begins with its text. A plain string would take SwitchServer down the path for a
// refused arm.
base::Status Unanswered() {
  return base::Fail(base::Errorf("{}: Post \"http://local/v0/server\": i/o timeout",
                                 base::Error(ErrControlUnanswered)));
}

// Stands for a Core that never armed the switch: the rollback fails, yet SwitchServer treats it as
// proof that nothing took effect.
base::Status NothingToUndo() {
  return base::Fail(base::Errorf("{} (the control plane /v0/rollback returned 409)",
                                 base::Error(ErrNothingToRollback)));
}

TEST(SwitchServer, EveryEndingIsOneOutcome) {
  struct Case {
    std::string name;
    base::Status arm;
    bool healthy;
    base::Status rollback;
    base::Status commit;
    const base::Sentinel* tag;  // null: committed
    std::string text;
    std::vector<std::string> calls;
  };
  // A case also fills in answers for steps it does not reach. The refused arm, for example, has
  // healthy set to true, and its expected calls of just "arm" show that this answer is not
  // consulted.
  const std::vector<Case> cases = {
      {"healthy at once", base::Ok(), true, base::Ok(), base::Ok(), nullptr, "",
       {"arm", "healthy", "commit"}},
      {"a change already armed", Fails("the control plane /v0/server returned 409: there is already a change waiting to be confirmed"),
       true, base::Ok(), base::Ok(), &ErrSwitchArmFailed,
       "switching to B failed (nothing took effect, you are still on the previous server): the "
       "control plane /v0/server returned 409: there is already a change waiting to be confirmed",
       {"arm"}},
      {"unanswered, nothing to undo", Unanswered(), true, NothingToUndo(), base::Ok(),
       &ErrSwitchArmFailed,
       "switching to B failed (nothing took effect, you are still on the previous server): "
       "trelm's core did not answer in time: Post \"http://local/v0/server\": i/o timeout",
       {"arm", "rollback"}},
      {"unanswered, undo failed", Unanswered(), true, Fails("connection refused"), base::Ok(),
       &ErrSwitchRollbackFailed,
       "switching to B: trelm's core did not answer, and asking it to undo the switch did not "
       "succeed either (trelm's core did not answer in time: Post \"http://local/v0/server\": "
       "i/o timeout) — the dead-man timer will still restore everything when it fires, or you "
       "can run trelm down && trelm up",
       {"arm", "rollback"}},
      {"never healthy", base::Ok(), false, base::Ok(), base::Ok(), &ErrSwitchRolledBack,
       "switching to B could not bring the tunnel up; it was ROLLED BACK to the previous server",
       {"arm", "healthy", "rollback"}},
      {"never healthy, undo failed", base::Ok(), false, Fails("undo broke"), base::Ok(),
       &ErrSwitchRollbackFailed,
       "switching to B left the tunnel unhealthy, and the rollback failed too (undo broke) — the "
       "dead-man timer will still restore everything when it fires, or you can run trelm down "
       "&& trelm up",
       {"arm", "healthy", "rollback"}},
      {"commit failed", base::Ok(), true, base::Ok(), Fails("commit broke"),
       &ErrSwitchCommitFailed,
       "switching to B took effect but could not be confirmed (commit broke) — the dead-man "
       "timer may undo it when it fires, so run trelm down && trelm up to make the choice in the "
       "config take hold",
       {"arm", "healthy", "commit"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fakes capture the log and the case by reference, so both are declared before deps and
    // live for one round of the loop.
    std::vector<std::string> calls;
    SwitchDeps deps{
        .Arm =
            [&](const std::string& link, const std::string& udp) {
              EXPECT_EQ(link, "ss://b");
              EXPECT_EQ(udp, "ss://u");
              calls.push_back("arm");
              return c.arm;
            },
        .Healthy =
            [&] {
              calls.push_back("healthy");
              return c.healthy;
            },
        .Commit =
            [&] {
              calls.push_back("commit");
              return c.commit;
            },
        .Rollback =
            [&] {
              calls.push_back("rollback");
              return c.rollback;
            },
    };
    const base::Status done = SwitchServer(deps, "B", "ss://b", "ss://u");
    // The order is compared as well as the set of calls: a commit before the health check, or a
    // rollback after a refused arm, fails here.
    EXPECT_THAT(calls, ElementsAreArray(c.calls));
    if (c.tag == nullptr) {
      EXPECT_TRUE(done);
      continue;
    }
    // ASSERT, because error() is read next. A failure here leaves the whole test, so the cases
    // after it do not run.
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), c.text);
    EXPECT_TRUE(base::Is(done.error(), *c.tag));
    // The tag is for code to test, so its own text must not lead the sentence shown to the user.
    EXPECT_FALSE(done.error().message().starts_with(c.tag->text()));
    // When arming failed, its error must stay reachable behind the outcome tag. Both sides are
    // true for the two unanswered cases and false for the 409 case, so the check also catches a
    // tag that was added wrongly.
    if (!c.arm) {
      EXPECT_EQ(base::Is(done.error(), ErrControlUnanswered),
                base::Is(c.arm.error(), ErrControlUnanswered));
    }
  }
}

}  // namespace
}  // namespace trelm::coreapi
