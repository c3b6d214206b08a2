/*
 * Carries out a Guardian replacement behind a route barrier, with every action on the system
 * supplied through deps_. The expected order is up, stopGuardian, startGuardian, handOver. A
 * successful up stores the request in handoff_ and sets ready_; stopGuardian and handOver refuse
 * without it and use that same request, so the routes and the handover agree on the gateway and
 * servers. The record is removed at the end, after the new Guardian reports protection.
 */
#include "cli/update/barrier_switch.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/quote.h"
#include "cli/guardian/guardian_answer_wait.h"

namespace trelm::cli {
namespace {

using namespace std::chrono_literals;

constexpr auto kUpBound = 60s;
// Must exceed the waits inside it: 25 s, four pauses of 1 s and 45 s make 74 s. That leaves 71 s
// for the bootout, the two route repairs and the attempts to stop a Core.
constexpr auto kStopBound = 145s;
constexpr auto kFirstCoreWait = 25s;
constexpr auto kSecondCoreWait = 45s;
constexpr int kOrphanStopTries = 5;
constexpr auto kOrphanRetryPause = 1s;
constexpr auto kCoreScanEvery = 200ms;
constexpr auto kHandOverBound = 90s;

const base::Sentinel errBarrierNotUp{"the barrier is not up"};

}  // namespace

// A record from a crashed run keeps its servers, but the network may have changed since:
// a server route through a gateway that is gone would hold the barrier with no way out.
base::Result<guardianapi::MigrationRequest> barrierSwitch::requestForSwitch(
    const base::Context& ctx) {
  // A record that fails to load ends the switch and is not taken for an absent one, since it may
  // describe a barrier that is still up.
  auto record = deps_.loadRecord();
  if (!record) return base::Fail(record.error());
  if (record->found) {
    guardianapi::MigrationRequest request = record->request;
    // Refreshing the gateway is best effort. With no lookup, a failed lookup or a request that
    // does not validate, the recorded gateway stays.
    if (deps_.currentGateway) {
      auto gateway = deps_.currentGateway(ctx);
      if (gateway) {
        // The new gateway is tried on a copy, so a rejected value cannot spoil the recorded
        // request.
        guardianapi::MigrationRequest refreshed = request;
        refreshed.Gateway = *gateway;
        if (auto valid = guardianapi::ValidateMigrationRequest(refreshed)) request = *valid;
      }
    }
    return request;
  }
  auto worked = deps_.workOutRequest(ctx);
  if (!worked) {
    return base::Fail(base::Errorf(
        "could not work out the gateway and server addresses the barrier needs: {}",
        worked.error()));
  }
  return *worked;
}

base::Status barrierSwitch::up(const base::Context& parent) {
  auto bounded = base::WithTimeout(parent, kUpBound);
  // The second context is detached from the parent's cancellation, so clean-up can go on after the
  // timeout or a cancelled command.
  base::Status result = raiseBarrier(bounded.ctx, base::WithoutCancel(parent));
  bounded.cancel();
  return result;
}

// The clean-up of a barrier that did not go up runs under `cleanup`, which the 60 s bound
// does not end: a reject route left behind would cut the Mac off for good.
base::Status barrierSwitch::raiseBarrier(const base::Context& ctx, const base::Context& cleanup) {
  auto request = requestForSwitch(ctx);
  if (!request) return base::Fail(request.error());
  // The order is hold, record, barrier. By the time routes are blocked, the record that a later
  // run needs to finish the switch is already saved.
  if (auto held = deps_.armHold(); !held) {
    return base::Fail(base::Errorf("arming the maintenance hold: {}", held.error()));
  }
  if (auto saved = deps_.saveRecord(*request); !saved) {
    std::vector<base::Error> errors{base::Errorf("recording the switch: {}", saved.error())};
    if (auto cleared = deps_.clearHold(); !cleared) errors.push_back(cleared.error());
    return base::Fail(base::Join(std::move(errors)));
  }
  if (auto installed = deps_.installBarrier(ctx, *request); !installed) {
    // Each undo step runs even if the one before it failed, and all errors are joined, so the user
    // sees both the cause and whatever was left behind.
    std::vector<base::Error> errors{base::Errorf("installing the barrier: {}", installed.error())};
    if (auto removed = deps_.removeBlockingRoutes(cleanup); !removed) {
      errors.push_back(removed.error());
    }
    if (auto cleared = deps_.clearHold(); !cleared) errors.push_back(cleared.error());
    if (auto gone = deps_.clearRecord(); !gone) errors.push_back(gone.error());
    return base::Fail(base::Join(std::move(errors)));
  }
  // Set only when all three steps have succeeded; the later steps rely on ready_ meaning that
  // handoff_ is filled in.
  handoff_ = *request;
  ready_ = true;
  return base::Ok();
}

// Scans at least once, even with a limit of zero, because the deadline is tested after the scan.
// An empty list is the one way to succeed: a failed scan proves nothing and is simply tried again.
base::Status barrierSwitch::waitNoCoreRunningFor(const base::Context& ctx,
                                                 std::chrono::nanoseconds limit) {
  const auto deadline = ctx.clock().Now() + limit;
  std::optional<base::Error> lastFailure;
  int firstPID = 0;
  while (true) {
    auto cores = deps_.scanCores(ctx);
    if (cores && cores->empty()) return base::Ok();
    if (cores) {
      // A good scan wipes out an earlier failure, so the final message reflects the last scan:
      // either it could not look, or it saw this PID.
      lastFailure.reset();
      firstPID = cores->front();
    } else {
      lastFailure = cores.error();
    }
    if (ctx.clock().Now() >= deadline || !ctx.Wait(kCoreScanEvery)) break;
  }
  if (lastFailure) {
    return base::Fail(base::Errorf("could not confirm the old Core has exited: {}", *lastFailure));
  }
  return base::Fail(base::Errorf(
      "a trelm Core process (PID {}) is still running after the old Guardian stopped", firstPID));
}

// Gives a Core 25 s to exit by itself, then asks for it to be stopped, up to five times with a
// pause after each failure but the last. A successful stop request is still followed by a wait, as
// only an empty scan shows that the Core is gone.
base::Status barrierSwitch::stopCoresLeftBehind(const base::Context& ctx) {
  if (waitNoCoreRunningFor(ctx, kFirstCoreWait)) return base::Ok();
  for (int attempt = 1; attempt <= kOrphanStopTries; ++attempt) {
    auto stopped = deps_.stopOrphanedCore(ctx);
    if (stopped) break;
    if (attempt == kOrphanStopTries) {
      return base::Fail(base::Errorf("stopping the old Core: {}", stopped.error()));
    }
    if (!ctx.Wait(kOrphanRetryPause)) return base::Fail(*ctx.Err());
  }
  return waitNoCoreRunningFor(ctx, kSecondCoreWait);
}

base::Status barrierSwitch::stopGuardian(const base::Context& parent) {
  if (!ready_) return base::Fail(errBarrierNotUp);
  auto [ctx, cancel] = base::WithTimeout(parent, kStopBound);
  // The steps sit in a lambda so that every early return still reaches the cancel below.
  auto result = [&]() -> base::Status {
    if (auto gone = deps_.bootoutGuardian(ctx); !gone) {
      return base::Fail(base::Errorf("stopping the old Guardian: {}", gone.error()));
    }
    if (auto routed = deps_.reassertBypass(ctx, handoff_); !routed) {
      return base::Fail(base::Errorf("restoring the route to the server: {}", routed.error()));
    }
    if (auto quiet = stopCoresLeftBehind(ctx); !quiet) return quiet;
    // Repeated because the first repair was made while a Core could still be running; this one
    // covers route changes made as it went away.
    if (auto routed = deps_.reassertBypass(ctx, handoff_); !routed) {
      return base::Fail(base::Errorf("restoring the route to the server: {}", routed.error()));
    }
    return base::Ok();
  }();
  cancel();
  return result;
}

base::Status barrierSwitch::startGuardian(const base::Context& ctx) {
  if (auto started = deps_.enableGuardian(ctx); !started) {
    return base::Fail(base::Errorf("starting the new Guardian: {}", started.error()));
  }
  // Enabling the service does not show that it is ready, so success also needs an answer on the
  // socket.
  if (guardianAnswersWithin(ctx, deps_.guardianAnswers)) return base::Ok();
  return base::Fail(base::Error("the new Guardian did not start answering on its socket"));
}

base::Status barrierSwitch::handOver(const base::Context& parent) {
  if (!ready_) return base::Fail(errBarrierNotUp);
  auto [ctx, cancel] = base::WithTimeout(parent, kHandOverBound);
  auto status = deps_.migrate(ctx, handoff_);
  cancel();
  if (!status) {
    return base::Fail(
        base::Errorf("handing the barrier over to the new Guardian: {}", status.error()));
  }
  // A migration call that succeeds is not enough. Returning here keeps the record, so a later run
  // can pick up the same servers.
  if (status->ProtectionState != "protected") {
    return base::Fail(base::Errorf("the new Guardian took over but reports protection {}",
                                   base::Quote(status->ProtectionState)));
  }
  std::ostream& out = *deps_.out;
  // Protection has already moved to the new Guardian, so a record that cannot be removed is a
  // warning and not a failure.
  if (auto gone = deps_.clearRecord(); !gone) {
    out << fmt::format("! the switch finished, but its record {} could not be removed: {}\n",
                       deps_.recordPath, gone.error().message());
  }
  if (std::ranges::find(status->Capabilities, "core_outlives_guardian") ==
      status->Capabilities.end()) {
    out << "! the new Guardian does not report that Core outlives it; the next upgrade will "
           "switch behind the barrier again\n";
  }
  return base::Ok();
}

}  // namespace trelm::cli
