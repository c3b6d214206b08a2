/*
 * Carries out an upgrade. It gathers three facts, has chooseUpgradePlan turn them into an ordered
 * list of steps, asks for consent when the plan interrupts Guardian, then logs and runs the steps
 * until one fails. Effects on the machine go through the upgradeIO callbacks. stepRunner writes
 * into the outcome as it goes, so a failed run still tells how far it got, and the barrierUp and
 * networkRestored flags decide what the failure message says about the network.
 */
#include <algorithm>

#include <fmt/format.h>

#include "cli/shared/confirm_tty.h"
#include "cli/update/upgrade_plan.h"

namespace trelm::cli {
namespace {

constexpr std::string_view kQuestionDesiredOn =
    "The upgrade has to restart protection. While it does, trelm blocks all traffic for a few "
    "seconds, so the network drops but nothing leaves unprotected. Continue now?";
constexpr std::string_view kQuestionDesiredOff =
    "The upgrade has to restart the protection service. Protection is off right now, so the "
    "network is unaffected. Continue now?";

bool planHas(const std::vector<upgradeStep>& plan, upgradeStep step) {
  return std::ranges::find(plan, step) != plan.end();
}

// Wrongly assuming "running" costs an unneeded stop and restart, whereas wrongly assuming "not
// running" would replace files under a live Guardian. A failed query is therefore logged and
// answered with true.
bool guardianRunningOrAssumed(const upgradeIO& io) {
  auto running = io.guardianRunning();
  if (running) return *running;
  io.log(fmt::format(
      "! could not determine whether Guardian is running ({}): treating it as running, so "
      "protection will be stopped and the service restarted",
      running.error().message()));
  return true;
}

// Success with false: the person said no.
base::Result<bool> confirmed(bool desiredOn, const upgradeIO& io) {
  auto answer = io.confirm(desiredOn ? kQuestionDesiredOn : kQuestionDesiredOff);
  if (answer) return *answer;
  // Only the lack of a terminal is turned into advice about --yes; any other error is passed on
  // with its own message.
  if (!base::Is(answer.error(), errCannotAsk)) return base::Fail(answer.error());
  return base::Fail(base::Errorf(
      "this upgrade could not be confirmed: this is not an interactive terminal ({}). To "
      "confirm the upgrade, run it again with --yes (./install.sh --yes, say, or trelm "
      "app-install --yes).",
      desiredOn ? "the network drops for a few seconds during the upgrade"
                : "protection is off right now, so the upgrade does not affect the network"));
}

// All four are required together, because a gap found halfway would leave traffic blocked with no
// way to finish the switch.
bool barrierStepsPresent(const upgradeIO& io) {
  return io.barrierUp && io.stopGuardianBehindBarrier && io.startGuardianBehindBarrier &&
         io.handOver;
}

// A down that left a Core running must stop the upgrade before a file is swapped; any other
// doubt is only worth a warning.
base::Status checkProtectionStopped(const guardianapi::Status& status, const upgradeIO& io) {
  // An empty state is taken as off, so a status without one neither warns nor stops the run.
  if (status.ProtectionState.empty() || status.ProtectionState == "off") return base::Ok();
  // LastError is the more specific of the two: "blocked" with "dns_busy" gives dns_busy, and
  // "blocked" alone gives blocked.
  const std::string reason = status.LastError.empty() ? status.ProtectionState : status.LastError;
  if (reason == "core_still_running") {
    return base::Fail(base::Errorf(
        "Guardian confirmed that a trelm Core process is still running on this system ({}): "
        "swapping the binary now would leave an unmanaged old Core holding the TUN, and the "
        "symptom only shows up later (core_ownership_uncertain — every trelm up re-verifies, "
        "but as long as that Core is running it keeps refusing). Start with sudo tail -50 "
        "/var/log/trelm-guard.err.log to find out which process it is, deal with it, then "
        "re-run the upgrade",
        reason));
  }
  io.log(fmt::format(
      "! Guardian could not confirm that protection is off ({}): the upgrade continues, but if "
      "protection will not start afterwards, start with sudo tail -50 "
      "/var/log/trelm-guard.err.log",
      reason));
  return base::Ok();
}

// Runs single steps and records their results in the caller's outcome. It holds references, so
// both the io and the outcome must outlive it.
struct stepRunner {
  const upgradeIO& io;
  upgradeOutcome& outcome;
  // Starts true because a plan without a stop step leaves the network as it was; a forced or
  // failed stop clears it for the rest of the run.
  bool networkRestored = true;

  base::Status run(upgradeStep step) {
    switch (step) {
      case upgradeStep::kStopProtection: return stopProtection();
      case upgradeStep::kInstallFiles: {
        auto files = io.installFiles();
        if (!files) return base::Fail(files.error());
        // Set only after a successful install, so an empty Files means the new version is not in
        // place.
        outcome.Files = *files;
        return base::Ok();
      }
      case upgradeStep::kRestartGuardian: return io.restartGuardian();
      case upgradeStep::kEnableGuardian: return io.enableGuardian();
      case upgradeStep::kBarrierUp: return io.barrierUp();
      case upgradeStep::kStopGuardianBehindBarrier: return io.stopGuardianBehindBarrier();
      case upgradeStep::kStartGuardianBehindBarrier: return io.startGuardianBehindBarrier();
      case upgradeStep::kHandOver: {
        auto handed = io.handOver();
        if (handed) outcome.ProtectionRestored = true;
        return handed;
      }
    }
    // Each step returns above; this only serves a value outside the enumerators.
    return base::Ok();
  }

  // Publishes the stop's result before looking at its error, so that callers can see it even when
  // the step fails.
  base::Status stopProtection() {
    guardianDownOutcome down = io.stopProtection();
    outcome.Down = down.result;
    // A false error status means the stop failed, and that counts as a forced teardown even if
    // Forced was not set.
    outcome.ForcedTeardown = down.result.Forced || !down.error;
    if (outcome.ForcedTeardown) networkRestored = false;
    if (!down.error) return down.error;
    return checkProtectionStopped(down.result.Status, io);
  }
};

// Once the barrier is up the blocked network matters more than which step broke, so one message
// covers all of those steps. Otherwise the text depends on the step and on networkRestored.
base::Error failureOf(upgradeStep step, const base::Error& cause, bool barrierUp,
                      bool networkRestored) {
  if (barrierUp) {
    return base::Errorf(
        "the upgrade did not finish: {}\ntrelm is blocking all traffic, so the network is down "
        "but nothing is leaving unprotected. Run the same upgrade again, or trelm up, to finish "
        "it; or run trelm down to get the network back without protection. Details: sudo tail "
        "-50 /var/log/trelm-guard.err.log",
        cause);
  }
  base::Error err(upgradeFailureMessageWithNetwork(step, cause, networkRestored));
  err.WithCause(cause);
  return err;
}

}  // namespace

// The order matters: facts, consent and the barrier check all come before the loop, so each return
// above it leaves the machine unchanged.
upgradeRun runUpgrade(bool assumeYes, const upgradeIO& io) {
  upgradeRun result;
  const bool running = guardianRunningOrAssumed(io);
  const bool desiredOn = io.loadDesiredOn();
  // A missing callback counts as an unusable configuration, and the short circuit keeps it from
  // being called.
  const bool usable = io.configUsable && io.configUsable();
  const std::vector<upgradeStep> plan = chooseUpgradePlan(running, desiredOn, usable);
  // Plans that interrupt a running Guardian contain one of these two steps; a plan with neither
  // goes ahead without a question.
  const bool touchesGuardian =
      planHas(plan, upgradeStep::kStopProtection) || planHas(plan, upgradeStep::kBarrierUp);

  if (touchesGuardian && !assumeYes) {
    auto yes = confirmed(desiredOn, io);
    if (!yes) {
      result.error = base::Fail(yes.error());
      return result;
    }
    if (!*yes) {
      // error keeps its success value: declining is not a failure, so callers have to check
      // Cancelled too.
      result.outcome.Cancelled = true;
      return result;
    }
  }
  if (planHas(plan, upgradeStep::kBarrierUp) && !barrierStepsPresent(io)) {
    result.error = base::Fail(base::Error(
        "upgrading while protection is on needs the switch-behind-a-barrier steps, which are not "
        "available here; nothing was changed"));
    return result;
  }

  stepRunner runner{.io = io, .outcome = result.outcome};
  bool barrierUp = false;
  for (upgradeStep step : plan) {
    // Logged before the step runs, so the last line names the step that hung or failed.
    io.log(upgradeStepLine(step));
    auto done = runner.run(step);
    if (!done) {
      result.error =
          base::Fail(failureOf(step, done.error(), barrierUp, runner.networkRestored));
      return result;
    }
    // Set only after the step has succeeded, so a barrier that failed to rise gets the ordinary
    // message and not the one about blocked traffic.
    if (step == upgradeStep::kBarrierUp) barrierUp = true;
  }
  return result;
}

}  // namespace trelm::cli
