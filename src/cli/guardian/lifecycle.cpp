/*
 * Turns protection on and off by asking a running Guardian, working on the system through the
 * steps in guardianLifecycleDeps. The up path settles who owns protection, sends one change (a
 * migration or an Up), then polls the status until it shows an outcome. The down path splits on
 * privilege: an ordinary owner can ask for a clean stop, while root falls back to a forced
 * teardown when asking fails. Protection changes pass through changeProtection, which wants a
 * status answer first. No state is held here between calls; the unfinished switch record and the
 * desired state live behind the deps, so up and down must treat them consistently.
 */
#include "cli/guardian/lifecycle.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <optional>

#include "base/file.h"
#include "base/strings.h"
#include "cli/guardian/guardian_call.h"
#include "cli/guardian/lifecycle_errors.h"
#include "cli/shared/exit_codes.h"
#include "cli/shared/parser.h"
#include "install/service_logs.h"

namespace trelm::cli {
namespace {

using namespace std::chrono_literals;

// Named in the startup failure message for the reader to open; the quoted tail comes from
// install::GuardianLogTail.
constexpr std::string_view kGuardianErrLog = "/var/log/trelm-guard.err.log";
// Used here just for the warning text. The clearPendingSwitch step deletes the record by its own
// path, so the two have to agree.
constexpr std::string_view kSwitchHandoffPath = "/var/lib/trelm/switch-handoff.json";
// Applies to the probe made while stopping. The up path calls legacyLoaded with the caller's
// context and no extra limit.
constexpr base::Duration kLegacyProbeLimit = 5s;
constexpr base::Duration kDisarmLimit = 10s;
constexpr base::Duration kDNSRestoreLimit = 20s;

std::ostream& errOf(const guardianLifecycleDeps& deps) {
  return deps.errout != nullptr ? *deps.errout : std::cerr;
}

bool dialUnix(const std::string& path) {
  sockaddr_un addr{};
  // The path must leave room for a terminating zero, which the zeroed struct supplies since only
  // the path's own bytes are copied. A path as long as sun_path counts as not listening instead of
  // being cut to a different name.
  if (path.size() >= sizeof(addr.sun_path)) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // A successful connect is the whole test: no data is exchanged, so this shows that a listener
  // exists, not that it can serve a request.
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

// Dereferences deps.client, so callers must have checked it. Without progress the sink is null,
// which keeps short status reads quiet while long changes report to the lifecycle's own stream.
guardianCall callFor(const guardianLifecycleDeps& deps, std::string what, base::Duration bound,
                     bool progress) {
  return guardianCall{.socket = deps.client->SocketPath(),
                      .what = std::move(what),
                      .bound = bound,
                      .progress = progress ? &errOf(deps) : nullptr,
                      .progress_every = deps.progressEvery};
}

base::Result<guardianapi::Status> readStatus(const base::Context& ctx,
                                             const guardianLifecycleDeps& deps) {
  return callGuardian<guardianapi::Status>(
      ctx, callFor(deps, "report its status", deps.statusBound, false),
      [&](const base::Context& bounded) { return deps.client->GetStatus(bounded); });
}

// A Guardian that cannot report its status within seconds would not answer a protection
// change within a minute either: asked first, a hung one is found out at once.
base::Result<guardianapi::Status> changeProtection(
    const base::Context& ctx, const guardianLifecycleDeps& deps, std::string what,
    const std::function<base::Result<guardianapi::Status>(const base::Context&)>& request) {
  // The probe runs under statusBound (5 s by default) and its error is returned as it is, so the
  // change is not sent at all when the probe fails. The change then gets the longer changeBound
  // and progress notices.
  if (auto alive = readStatus(ctx, deps); !alive) return base::Fail(alive.error());
  return callGuardian<guardianapi::Status>(
      ctx, callFor(deps, std::move(what), deps.changeBound, true), request);
}

// Prefers the single dial, because guardianReady may wait for the socket to appear. With neither
// step supplied the Guardian counts as not running.
bool listeningNow(const base::Context& ctx, const guardianLifecycleDeps& deps) {
  if (deps.guardianListening) return deps.guardianListening();
  return deps.guardianReady && deps.guardianReady(ctx);
}

// The owner may ask a running Guardian; installing, starting or handing over to it are an
// administrator's, and are refused at once rather than after a wait that cannot succeed.
base::Result<guardianOwnership> ownerOwnership(const base::Context& ctx,
                                               const guardianLifecycleDeps& deps) {
  if (!listeningNow(ctx, deps)) {
    return base::Fail(base::Errorf(
        "the trelm Guardian is not running, and starting it needs administrator rights: run {}",
        "sudo trelm up"));
  }
  // A failed probe is let through here: only a definite yes refuses the owner.
  if (auto loaded = deps.legacyLoaded(ctx); loaded && *loaded) {
    return base::Fail(base::Errorf(
        "an older trelm Core that the Guardian does not manage is running, and handing it over "
        "needs administrator rights: run {}",
        "sudo trelm up"));
  }
  // An unreadable record does not stop the owner either. With no obstacle found, the default
  // ownership goes back (not migrated, no legacy Core serving), which makes the up path send a
  // plain Up.
  if (deps.pendingSwitch) {
    if (auto record = deps.pendingSwitch(); record && record->pending) {
      return base::Fail(base::Errorf(
          "a switch to a new trelm Guardian is unfinished, and finishing it needs administrator "
          "rights: run {}",
          "sudo trelm up"));
    }
  }
  return guardianOwnership{};
}

// Shared ending for the owner's refusals, so that they name the command that can go on to a forced
// stop.
base::Error adminMessage(const std::string& reason) {
  return base::Errorf("{}; forcing protection off needs administrator rights: run {}{}", reason,
                      "sudo trelm down", "");
}

// (may run, known)
std::pair<bool, bool> legacyCoreMayBeRunning(const base::Context& ctx,
                                             const guardianLifecycleDeps& deps) {
  // A missing probe gives the same answer as a failed one: it may be running, but nobody knows.
  // Root acts on the first value alone, while the owner path needs both before it refuses.
  if (!deps.legacyLoaded) return {true, false};
  auto [probe, cancel] = base::WithTimeout(ctx, kLegacyProbeLimit);
  auto loaded = deps.legacyLoaded(probe);
  cancel();
  if (!loaded) return {true, false};
  return {*loaded, true};
}

// A missing step counts as success. The time limit keeps a stuck bootout from holding up the
// teardown that follows it.
base::Status disarmLegacyCoreUnit(const base::Context& ctx, const guardianLifecycleDeps& deps) {
  if (!deps.bootoutLegacyUnit) return base::Ok();
  auto [limited, cancel] = base::WithTimeout(ctx, kDisarmLimit);
  auto done = deps.bootoutLegacyUnit(limited);
  cancel();
  if (done) return done;
  return base::Fail(base::Errorf(
      "could not disable the older Core's start-at-boot (launchd job): {}\nIt has KeepAlive "
      "set, so it may restart itself. Run sudo trelm uninstall — that stops and removes both "
      "legacy labels (com.orvane.trelm and com.legacy.trelm), whereas booting out just one of "
      "them can miss",
      done.error()));
}

// Needs a non-null deps.client. The purpose selects the request, so the Guardian can tell an
// upgrade's stop from a user's; both still pass the status probe in changeProtection first.
base::Result<guardianapi::Status> cleanGuardianDown(const base::Context& ctx, StopPurpose purpose,
                                                    const guardianLifecycleDeps& deps) {
  return changeProtection(ctx, deps, "turn protection off", [&](const base::Context& bounded) {
    return purpose == StopPurpose::kUpgrade ? deps.client->DownForUpgrade(bounded)
                                            : deps.client->Down(bounded);
  });
}

// Looks for an HTTPError inside the error. Failures without one, such as a dial that failed, give
// an empty string, which matches no named code.
std::string guardianCode(const base::Error& err) {
  const auto* http = base::As<guardianapi::HTTPError>(err);
  return http ? http->Code : "";
}

// Asks for a clean stop and never forces one. Its result is filled only when the Guardian agrees;
// otherwise the error says why, and the checks run from the cheapest obstacle to the request
// itself.
guardianDownOutcome ownerDown(const base::Context& ctx, StopPurpose purpose,
                              const guardianLifecycleDeps& deps) {
  guardianDownOutcome out;
  if (!listeningNow(ctx, deps)) {
    out.error = base::Fail(adminMessage("the trelm Guardian is not answering"));
    return out;
  }
  // An unknown answer does not refuse here: the clean request is harmless to try, and the
  // Guardian's reply decides.
  if (auto [may_run, known] = legacyCoreMayBeRunning(ctx, deps); may_run && known) {
    out.error = base::Fail(
        adminMessage("an older trelm Core that the Guardian does not manage is running"));
    return out;
  }
  if (!deps.client) {
    out.error = base::Fail(base::Error("Guardian lifecycle dependencies unavailable"));
    return out;
  }
  auto stopped = cleanGuardianDown(ctx, purpose, deps);
  if (stopped) {
    out.result.Status = std::move(*stopped);
    return out;
  }
  // This refusal is about rights, not a failed stop, so it gets its own wording and must be tested
  // before the general HTTP case below.
  if (guardianCode(stopped.error()) == "requires_menu_or_root") {
    out.error = base::Fail(base::Errorf(
        "this version of the trelm Guardian only lets an administrator turn protection off: "
        "run {}{}",
        "sudo trelm down", ""));
    return out;
  }
  // Without an HTTP error the Guardian gave no verdict, so the message is passed on without
  // claiming that a shutdown was tried and failed.
  if (base::As<guardianapi::HTTPError>(stopped.error()) == nullptr) {
    out.error = base::Fail(adminMessage(stopped.error().message()));
    return out;
  }
  out.error = base::Fail(adminMessage(
      fmt::format("the trelm Guardian could not turn protection off cleanly ({})",
                  stopped.error().message())));
  return out;
}

// Forced is set before the outcome is looked at, so a teardown that failed halfway still reports
// that force was used.
void forcedResult(guardianDownOutcome& out, base::Status teardown) {
  out.result.Forced = true;
  if (teardown) {
    // After a forced stop there is no Guardian reply to copy, so the state is filled in by hand.
    // When the teardown fails it is left alone, since protection may still be partly up.
    out.result.Status.ProtectionState = "off";
  } else {
    out.error = std::move(teardown);
  }
}

// Tries the clean stop only when the Guardian answers and no legacy Core may be running; the other
// paths end in forcedGuardianTeardown. A clean stop leaves Forced false.
guardianDownOutcome rootDown(const base::Context& ctx, StopPurpose purpose,
                             const std::string& config_path, const guardianLifecycleDeps& deps) {
  guardianDownOutcome out;
  // The quick dial exists to print this notice before guardianReady starts its wait; without it
  // the command would seem to hang.
  if (deps.guardianListening && !deps.guardianListening()) {
    errOf(deps) << "  … the trelm Guardian does not answer; waiting a few seconds for it before "
                   "stopping everything by force\n"
                << std::flush;
  }
  if (deps.guardianReady && deps.guardianReady(ctx)) {
    // The Guardian does not manage a legacy Core, so its clean stop could succeed and leave that
    // Core running. An unknown answer is therefore treated like a yes: a probe that times out
    // after 5 s gives (true, false) and leads to force.
    if (auto [may_run, known] = legacyCoreMayBeRunning(ctx, deps); may_run) {
      // Must come before the teardown: the launchd job has KeepAlive set, so a Core stopped while
      // its job is loaded could be started again.
      auto disarmed = disarmLegacyCoreUnit(ctx, deps);
      auto teardown = forcedGuardianTeardown(ctx, purpose, std::nullopt, config_path, deps);
      out.result.LegacyCore = true;
      std::vector<base::Error> errors;
      if (!teardown) errors.push_back(teardown.error());
      // A failed bootout is reported only when a legacy Core was definitely seen. If the probe
      // gave no answer there may be no such job, and the failure would mean nothing.
      if (!disarmed && known) errors.push_back(disarmed.error());
      forcedResult(out, errors.empty() ? base::Ok() : base::Fail(base::Join(std::move(errors))));
      return out;
    }
    // A missing client is turned into an ordinary failure, so root still reaches the forced stop
    // below. The explicit Result gives both branches one type.
    auto stopped = deps.client ? cleanGuardianDown(ctx, purpose, deps)
                               : base::Result<guardianapi::Status>(base::Fail(
                                     base::Error("Guardian lifecycle dependencies unavailable")));
    if (stopped) {
      out.result.Status = std::move(*stopped);
      return out;
    }
    // Kept in the result as well as passed to the teardown, because a teardown in which each step
    // succeeds returns no error and would lose the reason for using force.
    out.result.Cause = stopped.error();
    forcedResult(out, forcedGuardianTeardown(ctx, purpose, stopped.error(), config_path, deps));
    return out;
  }
  // Nothing answered, so no request was sent and there is no shutdown failure to pass as a cause.
  forcedResult(out, forcedGuardianTeardown(ctx, purpose, std::nullopt, config_path, deps));
  return out;
}

}  // namespace

bool waitGuardianSocket(const base::Context& ctx, const std::string& socket_path,
                        base::Duration limit, base::Duration interval) {
  if (interval <= base::Duration(0)) interval = 200ms;
  const auto deadline = ctx.clock().Now() + limit;
  while (true) {
    if (dialUnix(socket_path)) return true;
    // Checked after the dial, so even a zero limit gets one try. With a 1 s limit, a 200 ms
    // interval and instant failures, dials happen at 0, 200, 400, 600, 800 and 1000 ms, then it
    // gives up.
    if (ctx.clock().Now() >= deadline) return false;
    // Wait returns false when the context ends, which is reported as not ready, the same as
    // running out of time.
    if (!ctx.Wait(interval)) return false;
  }
}

// Brings the system to a state where the Guardian can be asked for protection. The result tells
// the caller what is left: legacyServing means nothing more now, migrated means the change was
// already sent and its status is attached, and neither means an Up is still due.
base::Result<guardianOwnership> ensureGuardianOwnership(const base::Context& ctx,
                                                        const std::string& config_path,
                                                        const guardianLifecycleDeps& deps) {
  // All required steps are checked before anything is changed, so a partly filled record cannot
  // leave a half-done install. migrationRequest may be absent only when legacyHandoffAtNextStart
  // makes it unnecessary.
  if (!deps.client || !deps.guardianInstalled || !deps.writeGuardianUnit || !deps.enableGuardian ||
      !deps.guardianReady || !deps.legacyInstalled || !deps.legacyLoaded ||
      !deps.removeLegacyUnit || (!deps.migrationRequest && !deps.legacyHandoffAtNextStart)) {
    return base::Fail(base::Error("Guardian lifecycle dependencies unavailable"));
  }
  // A missing privileged step counts as administrator here, unlike in guardianDownLifecycleFor,
  // where it counts as owner.
  if (deps.privileged && !deps.privileged()) return ownerOwnership(ctx, deps);
  if (!deps.guardianInstalled()) {
    if (auto written = deps.writeGuardianUnit(config_path); !written) {
      return base::Fail(base::Errorf("install Guardian: {}", written.error()));
    }
  }
  auto loaded = deps.legacyLoaded(ctx);
  if (!loaded) return base::Fail(base::Errorf("inspect legacy Core: {}", loaded.error()));
  // The legacy Core keeps serving and no migration is sent. The Guardian is enabled without
  // waiting for its socket, and the caller stops here too.
  if (*loaded && deps.legacyHandoffAtNextStart) {
    if (auto enabled = deps.enableGuardian(); !enabled) {
      return base::Fail(base::Errorf("enable the Guardian service: {}", enabled.error()));
    }
    return guardianOwnership{.legacyServing = true};
  }
  std::optional<guardianapi::MigrationRequest> request;
  bool pending = false;
  // Read only when no legacy Core is loaded; a loaded one gets a freshly built request below.
  // Unlike on the down path, an unreadable record is an error, because going on could leave a
  // switch half finished.
  if (!*loaded && deps.pendingSwitch) {
    auto record = deps.pendingSwitch();
    if (!record) return base::Fail(record.error());
    if (record->pending) {
      pending = true;
      request = record->request;
    }
  }
  // The unit is removed before the Guardian is enabled, and a failure ends the call there, so the
  // Guardian is not started next to a leftover legacy service.
  if (!*loaded) {
    if (deps.legacyInstalled()) {
      if (auto removed = deps.removeLegacyUnit(); !removed) {
        return base::Fail(base::Errorf("cleaning up the legacy Core service: {}", removed.error()));
      }
    }
  } else {
    // Built before the Guardian is enabled, so a handoff that cannot be validated fails while the
    // legacy Core is still untouched.
    auto built = deps.migrationRequest(ctx, config_path);
    if (!built) return base::Fail(base::Errorf("validate legacy Core handoff: {}", built.error()));
    request = std::move(*built);
  }
  if (auto enabled = deps.enableGuardian(); !enabled) {
    return base::Fail(base::Errorf("bootstrap Guardian: {}", enabled.error()));
  }
  // Enabling the service does not prove that it runs, so the socket must answer before a request
  // goes out. The log tail goes into the error because a service that fails at startup has no
  // other way to explain itself here.
  if (!deps.guardianReady(ctx)) {
    return base::Fail(base::Errorf(
        "the Guardian service did not start (socket {} never became ready). Recent guardian "
        "log:\n{}\nTo dig in: {}; full log at {}",
        deps.client->SocketPath(), install::GuardianLogTail(10),
        "sudo launchctl print system/com.orvane.trelm.guard", kGuardianErrLog));
  }
  // Past this line request is always set, either from the record or from the running legacy Core,
  // which is what makes the dereference below valid.
  if (!*loaded && !pending) return guardianOwnership{};
  auto migrated = changeProtection(ctx, deps, "take over from the older Core",
                                   [&](const base::Context& bounded) {
                                     return deps.client->Migrate(bounded, *request);
                                   });
  if (!migrated) {
    return base::Fail(pending ? base::Errorf("finish the unfinished Guardian switch: {}",
                                             migrated.error())
                              : base::Errorf("migrate legacy Core: {}", migrated.error()));
  }
  // Cleared only after the migration succeeded, so a failed attempt can be taken up again by the
  // next run. Failing to delete it is just a warning, since the takeover itself is done.
  if (pending && deps.clearPendingSwitch) {
    if (auto cleared = deps.clearPendingSwitch(); !cleared) {
      errOf(deps) << fmt::format(
          "! the Guardian switch finished, but its record {} could not be removed: {}\n",
          kSwitchHandoffPath, cleared.error().message());
    }
  }
  return guardianOwnership{.status = std::move(*migrated), .migrated = true};
}

// Judges the given status before reading a new one, so a change that already reached its outcome
// returns without waiting. Failing outcomes are told apart by exit code, and a failed status read
// ends the wait at once.
base::Result<guardianapi::Status> waitGuardianProtected(const base::Context& ctx,
                                                        guardianapi::Status status,
                                                        const guardianLifecycleDeps& deps) {
  const base::Duration interval =
      deps.pollInterval > base::Duration(0) ? deps.pollInterval : base::Duration(100ms);
  const auto started = ctx.clock().Now();
  const auto deadline = started + deps.protectWaitLimit;
  auto next_notice = started + deps.progressEvery;
  while (true) {
    if (status.ProtectionState == "protected") return status;
    // Tested before the off state, so a Guardian that is both off and in need of attention reports
    // its own error, not that somebody turned it off.
    if (status.Phase == "needs_attention") {
      return base::Fail(needsAttention(status.LastError));
    }
    if (status.ProtectionState == "off") {
      return base::Fail(ExitCodeError(
          "protection went off while trelm up waited for it (a trelm down, or the menu, turned "
          "it off); run trelm up again to turn it on",
          kExitProtectionOff));
    }
    // Both values are required: blocked in another phase is taken as still in progress and polled
    // again.
    if (status.ProtectionState == "blocked" && status.Phase == "barrier_active") {
      return base::Fail(ExitCodeError(
          fmt::format("the Guardian did not bring protection up{}; trelm status shows where it "
                      "stands",
                      status.LastError.empty() ? "" : " (" + status.LastError + ")"),
          kExitBlocked));
    }
    // Comes after the outcome tests, so a final state read right at the deadline still counts. The
    // limit is not checked during a read, so the last one can carry the wait a little past it.
    if (ctx.clock().Now() >= deadline) {
      return base::Fail(ExitCodeError(
          fmt::format("the Guardian did not report protection on within {} (it says {}, phase "
                      "{}); trelm status shows where it stands",
                      base::FormatDuration(deps.protectWaitLimit), status.ProtectionState,
                      status.Phase),
          kExitWaitTimedOut));
    }
    const auto now = ctx.clock().Now();
    if (deps.progressEvery > base::Duration(0) && now >= next_notice) {
      errOf(deps) << fmt::format(
                         "  … still waiting for the trelm Guardian to bring protection up ({}, "
                         "phase {}; {} so far)\n",
                         status.ProtectionState, status.Phase,
                         base::FormatDuration(base::Round(now - started, std::chrono::seconds(1))))
                  << std::flush;
      // Counted from this notice, not from a fixed grid. With a 10 s period, a notice delayed to
      // 14 s by a slow read is followed by one at 24 s, not at 20 s.
      next_notice = now + deps.progressEvery;
    }
    if (!ctx.Wait(interval)) {
      return base::Fail(base::Error("interrupted while waiting for the trelm Guardian to bring "
                                    "protection up"));
    }
    auto next = readStatus(ctx, deps);
    if (!next) return base::Fail(next.error());
    status = std::move(*next);
  }
}

base::Result<guardianUpResult> guardianUpLifecycle(const base::Context& ctx,
                                                   const std::string& config_path,
                                                   const guardianLifecycleDeps& deps) {
  auto owned = ensureGuardianOwnership(ctx, config_path, deps);
  if (!owned) return base::Fail(owned.error());
  // Returns before any Up or wait: the legacy Core still serves, and the Guardian takes over at
  // its next start.
  if (owned->legacyServing) return guardianUpResult{.LegacyServing = true};
  guardianapi::Status status = owned->status;
  // A migration is itself the request to bring protection up, so sending an Up after it would
  // repeat the change.
  if (!owned->migrated) {
    auto up = changeProtection(ctx, deps, "turn protection on", [&](const base::Context& bounded) {
      return deps.client->Up(bounded);
    });
    if (!up) return base::Fail(up.error());
    status = std::move(*up);
  }
  auto protected_status = waitGuardianProtected(ctx, std::move(status), deps);
  if (!protected_status) return base::Fail(protected_status.error());
  guardianUpResult result{.Status = std::move(*protected_status)};
  // The menu comes last and its failures become a warning, because protection is already on and
  // the command has done its job.
  if (deps.consoleUID && deps.ensureMenu) {
    auto uid = deps.consoleUID(ctx);
    if (!uid) {
      result.MenuWarning = uid.error();
    } else if (auto menu = deps.ensureMenu(ctx, *uid); !menu) {
      result.MenuWarning = menu.error();
    }
  }
  return result;
}

// Chooses the owner or root path, and for root also cleans up after an unfinished Guardian switch,
// which neither a clean stop nor the forced steps know about.
guardianDownOutcome guardianDownLifecycleFor(const base::Context& ctx, StopPurpose purpose,
                                             const std::string& config_path,
                                             const guardianLifecycleDeps& deps) {
  const bool privileged = deps.privileged && deps.privileged();
  if (!privileged) return ownerDown(ctx, purpose, deps);
  std::optional<guardianapi::MigrationRequest> pending_switch;
  // Read before the stop, while an unreadable record is ignored so that it cannot keep protection
  // from being turned off. An upgrade leaves the record alone, and a later up can finish the
  // switch from it.
  if (purpose == StopPurpose::kStop && deps.pendingSwitch) {
    auto record = deps.pendingSwitch();
    if (record && record->pending) pending_switch = record->request;
  }
  guardianDownOutcome out = rootDown(ctx, purpose, config_path, deps);
  if (pending_switch) {
    // The switch's server routes are the command's own, not the Guardian's: they go with it.
    auto removeBarrier = [&](const base::Context& bounded) -> base::Status {
      if (deps.removeSwitchBarrier) return deps.removeSwitchBarrier(bounded, *pending_switch);
      return deps.clearBarrierRoutes(bounded);
    };
    if (deps.removeSwitchBarrier || deps.clearBarrierRoutes) {
      if (auto cleared = removeBarrier(ctx); !cleared) {
        base::Error left = base::Errorf(
            "removing the barrier left by an unfinished Guardian switch: {}", cleared.error());
        // out.error is true when the stop went well, and then the barrier error stands alone.
        // Otherwise both are joined, so the earlier failure is not lost.
        out.error = base::Fail(out.error ? left : base::Join({out.error.error(), left}));
      }
    }
    if (deps.clearPendingSwitch) (void)deps.clearPendingSwitch();
  }
  return out;
}

// Runs the steps in a fixed order and does not stop at a failure, since one broken step must not
// keep the network from being restored. Success means that no failure was recorded, whatever the
// cause was.
base::Status forcedGuardianTeardown(const base::Context& ctx, StopPurpose purpose,
                                    const std::optional<base::Error>& cause,
                                    const std::string& config_path,
                                    const guardianLifecycleDeps& deps) {
  if (!deps.forceTeardown) {
    return base::Fail(base::Error(
        "Guardian could not shut down cleanly, and forced teardown is not available on this "
        "platform"));
  }
  const bool stop = purpose == StopPurpose::kStop;
  std::vector<base::Error> failures;
  // Skips a step that is not supplied and collects failures under their label, so the final error
  // lists them in the order they ran.
  auto step = [&](const auto& fn, std::string_view what, auto&&... args) {
    if (!fn) return;
    if (auto done = fn(args...); !done) {
      failures.push_back(base::Errorf("{}: {}", what, done.error()));
    }
  };
  // Recorded before anything is stopped, so that the intent is already stored if the teardown is
  // cut short. A failure is only remembered, because a second try follows.
  std::optional<base::Error> first_intent;
  if (stop && deps.markDesiredOff) {
    if (auto marked = deps.markDesiredOff(); !marked) first_intent = marked.error();
  }
  // An upgrade leaves both the hold and the desired state as they were.
  if (stop) step(deps.clearMaintenanceHold, "clearing the maintenance hold");
  // The order matters from here: ask Core to stop, stop the service that manages it, then stop a
  // Core that survived. Routes are cleaned up after that, when no Core should still be using them.
  step(deps.stopCore, "shutting Core down cooperatively", ctx);
  step(deps.forceTeardown, "stopping the Guardian service", ctx);
  step(deps.stopOrphanedCore, "stopping a Core left behind by Guardian", ctx);
  step(deps.clearCoreResidue, "removing what a stopped Core left of its capture routes", ctx);
  step(deps.clearBarrierRoutes, "removing the barrier blocking routes", ctx);
  step(deps.flushPFReset, "flushing the leftover trelm pf anchor", ctx);
  // Has its own limit, so a slow DNS restore cannot take the rest of the command with it, and the
  // label tells the user how to do it by hand.
  if (deps.restoreSystemDNS) {
    auto [limited, cancel] = base::WithTimeout(ctx, kDNSRestoreLimit);
    step(deps.restoreSystemDNS,
         "restoring system DNS (web pages stay broken without it; you can run sudo trelm dns "
         "off by hand)",
         limited);
    cancel();
  }
  if (stop && deps.markDesiredOff) {
    // One success out of two is enough: if the first write failed and this one works, or the other
    // way round, nothing is reported. Only two failures leave the intent unrecorded, and then both
    // errors are shown.
    if (auto marked = deps.markDesiredOff(); !marked && first_intent) {
      failures.push_back(base::Errorf(
          "recording the intent to stop (protection may still start itself on the next boot): {}",
          base::Join({*first_intent, marked.error()})));
    }
  }
  if (failures.empty()) return base::Ok();
  // Put first, so the message starts with why force was needed and then lists what went wrong
  // during it.
  if (cause) {
    failures.insert(failures.begin(),
                    base::Errorf("Guardian's shutdown transaction failed: {}", *cause));
  }
  std::string hint = "Next: sudo trelm uninstall (stops every service and restores the network, "
                     "keeping " +
                     config_path + ")";
  // The first sudo is part of the text and the separator adds the others: commands A and B come
  // out as two lines, sudo A and sudo B.
  hint += "; or by hand, sudo launchctl bootout system/com.orvane.trelm.guard, then remove the "
          "blocking routes one by one:\n  sudo " +
          base::JoinStrings(deps.barrierCleanupCommands, "\n  sudo ");
  return base::Fail(
      base::Errorf("the forced stop did not finish every step:\n{}\n{}", base::Join(std::move(failures)), hint));
}

}  // namespace trelm::cli
