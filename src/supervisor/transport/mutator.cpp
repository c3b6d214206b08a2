/*
 * Builds pairs of closures: an apply that changes the running Core's transports or routes, and an
 * undo that puts the earlier state back. The swap pairs read the current links when they are made,
 * while the route pair fills a shared restore function when its apply runs. Route changes and the
 * wrapped route restore take the same gate mutex, and once the restore has set its flag, later
 * changes are refused. composeMutations chains two pairs into one with rollback.
 */
#include "supervisor/transport/mutator.h"

#include <atomic>
#include <tuple>
#include <utility>
#include <vector>

#include "base/log.h"
#include "supervisor/capture/platform_darwin.h"
#include "supervisor/transport/names.h"

namespace trelm::supervisor::detail {

namespace {

// An empty list means success, so callers can collect errors and pass the list on without a check
// of their own.
base::Status joined(std::vector<base::Error> errors) {
  if (errors.empty()) return base::Ok();
  return base::Fail(base::Join(std::move(errors)));
}

// Swaps the slot back to `remembered` unless it already runs it.
void swapBack(linkSwapper& slot, const std::string& remembered,
              std::vector<base::Error>& errors) {
  // A swap rebuilds the transport even for the link it already runs, which Reconnect relies on, so
  // without this check an undo would interrupt a slot that never moved.
  if (slot.currentLink() == remembered) return;
  if (auto back = slot.swapTo(remembered); !back) errors.push_back(back.error());
}

}  // namespace

base::Result<mutation> liveMutator::SetTransport(const std::string& link) {
  // Checked before the pair is made, so a bad link fails the request itself and not a later apply.
  if (auto valid = checkTransportLink(link); !valid) return base::Fail(valid.error());
  std::string previous = swap_.currentLink();
  // The closures hold a reference to the slot and copies of the links, not `this`; the slot has to
  // live until the undo has run.
  linkSwapper& slot = swap_;
  return mutation{
      .apply = [&slot, link] { return slot.swapTo(link); },
      .undo = [&slot, previous] {
        std::vector<base::Error> errors;
        swapBack(slot, previous, errors);
        return joined(std::move(errors));
      },
  };
}

base::Result<mutation> liveMutator::SetServer(const std::string& link,
                                              const std::string& udp_link) {
  for (const std::string& given : {link, udp_link}) {
    if (given.empty()) continue;
    if (auto valid = checkTransportLink(given); !valid) return base::Fail(valid.error());
  }
  std::string previous = swap_.currentLink();
  // Empty when there is no UDP slot and also when that slot has stored no link; the undo leaves
  // UDP alone in both cases.
  std::string previous_udp = udpSwap_ ? udpSwap_->currentLink() : std::string();
  std::string udp_target = udp_link.empty() ? link : udp_link;
  linkSwapper& main = swap_;
  linkSwapper* udp = udpSwap_;

  // The main slot moves first. With link A and UDP link B, a failure of B makes the UDP slot try
  // A; if that works, the apply succeeds and logs it. If no UDP attempt works, the main slot is
  // swapped back and the apply fails, whether or not the swap back succeeds.
  auto apply = [&main, udp, link, udp_target, previous]() -> base::Status {
    if (auto moved = main.swapTo(link); !moved) {
      return base::Fail(base::Errorf("swapping the main transport: {}", moved.error()));
    }
    if (!udp) return base::Ok();
    auto udp_moved = udp->swapTo(udp_target);
    if (udp_moved) return base::Ok();
    // When the target already is the main link, a second try would only repeat the swap that just
    // failed.
    if (udp_target != link && udp->swapTo(link)) {
      base::Log(
          "the new server's UDP transport did not come up ({}); UDP goes through its main "
          "transport for now",
          udp_moved.error());
      return base::Ok();
    }
    if (auto back = main.swapTo(previous); !back) {
      return base::Fail(base::Errorf(
          "swapping the UDP transport failed ({}), and putting the main transport back failed "
          "too ({}) — the two slots may now disagree",
          udp_moved.error(), back.error().message()));
    }
    return base::Fail(base::Errorf("swapping the UDP transport: {} (the main transport was put "
                                   "back to {})",
                                   udp_moved.error(), transportLabel(previous)));
  };
  // Both slots are tried even if the first fails, and their errors are joined.
  auto undo = [&main, udp, previous, previous_udp] {
    std::vector<base::Error> errors;
    swapBack(main, previous, errors);
    if (udp && !previous_udp.empty()) swapBack(*udp, previous_udp, errors);
    return joined(std::move(errors));
  };
  return mutation{.apply = std::move(apply), .undo = std::move(undo)};
}

base::Status liveMutator::Reconnect() { return swap_.swapTo(swap_.currentLink()); }

std::vector<std::string> liveMutator::currentServerBypass() const {
  if (capture_.store) return capture_.store->cidrs();
  std::lock_guard lock(mu_);
  return capture_.serverBypass;
}

// This pair captures `this`, so unlike the swap pairs it needs the mutator alive whenever it runs.
base::Result<mutation> liveMutator::Rehijack() {
  // Shared by the pair: what the undo runs to put router routing back.
  auto router_restore = std::make_shared<std::function<base::Status()>>();
  auto apply = [this, router_restore]() -> base::Status {
    return changeRoutes([&] { return recaptureNow(*router_restore); });
  };
  auto undo = [this, router_restore]() -> base::Status {
    capture_.markRoutes(false);
    // Empty outside router mode, when no router routing was installed before, or when no apply
    // succeeded; the undo then only clears the readiness flag.
    if (!*router_restore) return base::Ok();
    return recaptureUnlessRestored(*router_restore);
  };
  return mutation{.apply = std::move(apply), .undo = std::move(undo)};
}

// Runs with the gate's mutex held by changeRoutes. The readiness flag is down while the routes
// change and stays down after a failure, except for ErrRehijackNoChange, which brings back its
// earlier value.
base::Status liveMutator::recaptureNow(std::function<base::Status()>& router_restore) {
  const bool was_ready = capture_.routesReady();
  capture_.markRoutes(false);
  tunHandle t = capture_.tunH;
  std::vector<std::string> bypass = currentServerBypass();
  std::function<base::Status()> restore;
  if (t.RouterMode) {
    if (capture_.store) std::tie(bypass, t.RouterServers) = capture_.store->routerPlan();
    // Read before the re-capture below, which replaces the installed routing. Server and host
    // bypass are joined into one list: two server entries and one host entry give three.
    auto installed = capture_.routerInstalled ? capture_.routerInstalled() : std::nullopt;
    if (installed) {
      tunHandle previous = t;
      previous.RouterServers = installed->servers;
      std::vector<std::string> previous_bypass = installed->plan.ServerBypass;
      previous_bypass.insert(previous_bypass.end(), installed->plan.HostBypass.begin(),
                             installed->plan.HostBypass.end());
      restore = [recapture = capture_.recapture, previous, previous_bypass,
                 user = installed->userBypass] {
        return recapture(previous, previous_bypass, user, {});
      };
    }
  }
  // Reads the atomic without the mutex, which this call already holds. guardRouteRestore sets the
  // flag before it waits for that mutex, so a running re-capture can see it and give up early.
  const auto stopping = [gate = gate_] { return gate->stopping.load(); };
  if (auto done = capture_.recapture(t, bypass, capture_.userBypass, stopping); !done) {
    if (base::Is(done.error(), ErrRehijackNoChange)) capture_.markRoutes(was_ready);
    return done;
  }
  router_restore = std::move(restore);
  capture_.markRoutes(true);
  return base::Ok();
}

base::Status liveMutator::changeRoutes(const std::function<base::Status()>& change) {
  std::lock_guard lock(gate_->mu);
  // Tests `restored`, not `stopping`: between beginStop and the route restore a change is still
  // run.
  if (gate_->restored) return base::Fail(ErrRoutesStopping);
  return change();
}

void liveMutator::beginStop() { gate_->stopping = true; }

bool liveMutator::stopping() const { return gate_->stopping; }

base::Status liveMutator::recaptureUnlessRestored(
    const std::function<base::Status()>& recapture) {
  std::lock_guard lock(gate_->mu);
  // Reports success, where changeRoutes fails: the routes are already back, so the undo has
  // nothing left to do.
  if (gate_->restored) {
    base::Log(
        "the capture routes were already restored for the stop, so undoing the re-capture "
        "leaves them as they are");
    return base::Ok();
  }
  return recapture();
}

std::function<void()> liveMutator::guardRouteRestore(std::function<void()> restore) {
  return [gate = gate_, restore = std::move(restore)] {
    gate->stopping = true;
    // Held while `restore` runs, so `restore` must not call changeRoutes on this mutator: it would
    // lock the same mutex twice.
    std::lock_guard lock(gate->mu);
    gate->restored = true;
    if (restore) restore();
  };
}

mutation composeMutations(mutation first, mutation second) {
  // Shared by the copies of first_undo in the apply and the undo; the exchange lets one call
  // through and later ones return success. If the second step fails and the apply rolls the first
  // back, a later composed undo runs only the second's undo.
  auto pending = std::make_shared<std::atomic<bool>>(true);
  auto first_undo = [pending, undo = std::move(first.undo)]() -> base::Status {
    if (!pending->exchange(false) || !undo) return base::Ok();
    return undo();
  };
  auto apply = [first_apply = std::move(first.apply), second_apply = second.apply,
                first_undo]() -> base::Status {
    // Returns with `pending` still set, so a composed undo afterwards still runs the first step's
    // undo.
    if (auto applied = first_apply(); !applied) return applied;
    auto applied = second_apply();
    if (applied) return base::Ok();
    auto undone = first_undo();
    if (undone) return applied;
    return base::Fail(base::Errorf("{} (rolling the previous step back failed too: {})",
                                   applied.error(), undone.error().message()));
  };
  // Undoes in reverse order; a failure of the second's undo is recorded but does not keep the
  // first's from running.
  auto undo = [second_undo = std::move(second.undo), first_undo]() -> base::Status {
    std::vector<base::Error> errors;
    if (second_undo) {
      if (auto undone = second_undo(); !undone) errors.push_back(undone.error());
    }
    if (auto undone = first_undo(); !undone) errors.push_back(undone.error());
    return joined(std::move(errors));
  };
  return {.apply = std::move(apply), .undo = std::move(undo)};
}

}  // namespace trelm::supervisor::detail
