/*
 * Runs a server switch as a short transaction: arm, wait for health, then commit or roll back.
 * SwitchServer holds the decisions and reaches the Core through the four functions of SwitchDeps,
 * which LiveSwitchDeps binds to the control socket. Failed endings pass through Outcome, which
 * joins the user's sentence with a tag that callers can test for.
 */
#include "coreapi/server_switch.h"

#include "base/context.h"
#include "coreapi/client.h"

namespace trelm::coreapi {
namespace {

// The text alone is the cause's sentence; the tag and the cause stay testable.
base::Status Outcome(const base::Sentinel& tag, std::string text,
                     std::optional<base::Error> cause = std::nullopt) {
  base::Error error(std::move(text));
  error.WithCause(base::Error(tag));
  if (cause) error.WithCause(std::move(*cause));
  return base::Fail(std::move(error));
}

}  // namespace

// The socket path is copied into each function, but the clock is captured by reference and must
// outlive the returned deps.
SwitchDeps LiveSwitchDeps(const std::string& socket, base::Clock& clock) {
  return {
      .Arm =
          [socket](const std::string& link, const std::string& udp) {
            base::json::Object body;
            body.Add("link", link).Add("udp", udp);
            // The arm request gets its own limit of 10 + 4 * 25 = 110 seconds, since the Core
            // applies the switch before it answers.
            return detail::postControlBodyWithin(socket, "/v0/server", body, kSwitchArmTimeout)
                .Result;
          },
      .Healthy = [socket, &clock] { return tunnelHealthyWithin(socket, kSwitchHealthLimit, clock); },
      .Commit = [socket] { return CommitControl(socket).Result; },
      .Rollback = [socket] { return RollbackControl(socket).Result; },
  };
}

bool tunnelHealthyWithin(const std::string& socket, std::chrono::nanoseconds limit,
                         base::Clock& clock) {
  const auto deadline = clock.Now() + limit;
  const base::Context ctx = base::Context::Background(clock);
  while (true) {
    auto report = FetchStatusReportContext(ctx, socket);
    if (report && report->TunnelHealthy) return true;
    // The deadline is looked at after a fetch that was not healthy, so even a zero limit gets one
    // try, and a healthy answer counts however long its fetch took.
    if (clock.Now() > deadline) return false;
    ctx.Wait(kSwitchHealthPoll);
  }
}

base::Status SwitchServer(const SwitchDeps& deps, const std::string& name, const std::string& link,
                          const std::string& udp_link) {
  if (auto armed = deps.Arm(link, udp_link); !armed) {
    const base::Error& failure = armed.error();
    // No answer leaves open whether the Core armed the switch, so it is asked to undo it.
    // ErrNothingToRollback settles the question as well as a successful undo does: both fall
    // through to the arm-failed outcome. An arm error of another kind skips the rollback, which
    // names no particular change and could undo one that was already waiting.
    if (base::Is(failure, ErrControlUnanswered)) {
      auto undone = deps.Rollback();
      if (!undone && !base::Is(undone.error(), ErrNothingToRollback)) {
        return Outcome(ErrSwitchRollbackFailed,
                       fmt::format("switching to {}: trelm's core did not answer, and asking it "
                                   "to undo the switch did not succeed either ({}) — the dead-man "
                                   "timer will still restore everything when it fires, or you can "
                                   "run trelm down && trelm up",
                                   name, failure.message()),
                       failure);
      }
    }
    return Outcome(ErrSwitchArmFailed,
                   fmt::format("switching to {} failed (nothing took effect, you are still on the "
                               "previous server): {}",
                               name, failure.message()),
                   failure);
  }
  if (!deps.Healthy()) {
    auto undone = deps.Rollback();
    if (!undone) {
      return Outcome(ErrSwitchRollbackFailed,
                     fmt::format("switching to {} left the tunnel unhealthy, and the rollback "
                                 "failed too ({}) — the dead-man timer will still restore "
                                 "everything when it fires, or you can run trelm down && trelm up",
                                 name, undone.error().message()),
                     undone.error());
    }
    return Outcome(ErrSwitchRolledBack,
                   fmt::format("switching to {} could not bring the tunnel up; it was ROLLED BACK "
                               "to the previous server",
                               name));
  }
  // A failed commit is not followed by a rollback: the tunnel is healthy on the new server, and
  // the text tells the user what the timer may still do.
  if (auto committed = deps.Commit(); !committed) {
    return Outcome(ErrSwitchCommitFailed,
                   fmt::format("switching to {} took effect but could not be confirmed ({}) — the "
                               "dead-man timer may undo it when it fires, so run trelm down && "
                               "trelm up to make the choice in the config take hold",
                               name, committed.error().message()),
                   committed.error());
  }
  return base::Ok();
}

}  // namespace trelm::coreapi
