/*
 * Replaces the tunnel in one slot while the old one keeps running. prepare builds, starts and
 * checks a candidate and stores its dialer transport; activate takes that transport out again and
 * makes the candidate the slot's current tunnel. swapTo does this for a single slot and publishes
 * through commit, whereas slot() lends the same steps to the transport set, which publishes for
 * itself. Each prepared candidate has to end in either activate or abort, since these remove its
 * stored transport.
 */
#include "supervisor/transport/swapper.h"

#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "supervisor/transport/health.h"
#include "supervisor/transport/probe.h"

namespace trelm::supervisor::detail {

transportSwapper::transportSwapper(transportSwapperOptions options)
    : options_(std::move(options)) {
  curLink_.Store(std::make_shared<const std::string>(options_.link));
}

std::string transportSwapper::currentLink() const {
  // The link is replaced as a whole immutable string, so a reader sees the old or the new one
  // without taking a lock.
  auto link = curLink_.Load();
  return link ? *link : std::string();
}

std::shared_ptr<transportGeneration> transportSwapper::generation() {
  // Simultaneous first calls must agree on one generation, or their swaps would not be serialized.
  // One given in the options is kept.
  std::call_once(generation_once_, [this] {
    if (!options_.generation) options_.generation = std::make_shared<transportGeneration>();
  });
  return options_.generation;
}

base::Status transportSwapper::swapTo(const std::string& link) {
  return generation()->run([&]() -> base::Status {
    // The slot is part of the ID, so the two slots' configuration files never share a name.
    std::string recovery_id = fmt::format("swap-{}-{}", ++sequence_, name());
    auto candidate = prepare(options_.ctx, link, recovery_id);
    if (!candidate) return base::Fail(candidate.error());
    // Every failure has returned by now, with the slot and the dialer untouched.
    commit(*candidate, link);
    return base::Ok();
  });
}

base::Result<transportCandidate> transportSwapper::prepare(const base::Context& ctx,
                                                           const std::string& link,
                                                           const std::string& recovery_id) {
  auto built = options_.build(link, recovery_id, !options_.udp);
  if (!built) return base::Fail(built.error());
  transportCandidate candidate = std::move(*built);
  // Set before Start, so the tunnel does not begin with a different interval.
  if (options_.udp) candidate->SetProbeEvery([] { return udpProbeEvery(); });
  candidate->Start();
  if (auto healthy = waitTunnelHealthy(ctx, *candidate, options_.healthTimeout); !healthy) {
    // The caller gets only the error and no handle, so a started candidate has to be stopped here.
    // The later failures do the same.
    candidate->Stop();
    return base::Fail(healthy.error());
  }
  // The auxiliary proxy will be pointed at this address after publication, so an empty one is
  // rejected while failing is still possible.
  if (options_.auxiliary && candidate->HTTPAddr().empty()) {
    candidate->Stop();
    return base::Fail(base::Error("transport candidate has no private auxiliary endpoint"));
  }
  auto transport = socksTransport(candidate);
  if (!transport) {
    candidate->Stop();
    return base::Fail(transport.error());
  }
  std::lock_guard lock(prepared_mu_);
  // The key is a bare address that owns nothing. An entry left behind could be mistaken for a
  // later tunnel at the same address.
  prepared_[candidate.get()] = std::move(*transport);
  return candidate;
}

transportSlotCommit transportSwapper::activate(const transportCandidate& candidate,
                                               const std::string& link) {
  std::shared_ptr<const dialer::Transport> transport;
  {
    std::lock_guard lock(prepared_mu_);
    auto found = prepared_.find(candidate.get());
    if (found == prepared_.end()) {
      // A second commit of the same candidate ends here too, because the first one erased its
      // entry.
      base::LogFatal("transport candidate committed without successful prepare");
    }
    transport = std::move(found->second);
    prepared_.erase(found);
  }
  // The old tunnel must be read before set replaces it, or nobody could stop it afterwards.
  transportSlotCommit done{.retired = options_.lt->get(), .transport = std::move(transport)};
  options_.lt->set(candidate);
  curLink_.Store(std::make_shared<const std::string>(link));
  if (options_.auxiliary) {
    // Holds the proxy and the address by value, so it can run after this call returns, once the
    // dialer has been switched.
    done.afterPublication = [auxiliary = options_.auxiliary, addr = candidate->HTTPAddr()] {
      auxiliary->SetTarget(addr);
    };
  }
  return done;
}

void transportSwapper::commit(const transportCandidate& candidate, const std::string& link) {
  transportSlotCommit done = activate(candidate, link);
  if (options_.udp) {
    options_.d->SetUDPTransport(done.transport);
  } else {
    options_.d->SetTransport(done.transport);
  }
  if (done.afterPublication) done.afterPublication();
  // Stopping earlier would cut off the dialer or the auxiliary proxy while it still pointed at the
  // old tunnel.
  if (done.retired) done.retired->Stop();
}

void transportSwapper::abort(const transportCandidate& candidate) {
  if (!candidate) return;
  {
    std::lock_guard lock(prepared_mu_);
    // Erasing a missing entry does nothing, so a candidate without a stored transport is still
    // stopped below.
    prepared_.erase(candidate.get());
  }
  candidate->Stop();
}

void transportSwapper::stopLocked() {
  if (auto current = options_.lt->get()) current->Stop();
}

transportSetSlot transportSwapper::slot() {
  // The functions capture this swapper, which must outlive the slot. commit maps to activate, not
  // to the member commit, so that the set can switch both slots in the dialer at once.
  return {
      .name = std::string(name()),
      .link = [this] { return currentLink(); },
      .prepare = [this](const base::Context& ctx, const std::string& link,
                        const std::string& id) { return prepare(ctx, link, id); },
      .commit = [this](const transportCandidate& candidate,
                       const std::string& link) { return activate(candidate, link); },
      .abort = [this](const transportCandidate& candidate) { abort(candidate); },
      .stop = [this] { stopLocked(); },
  };
}

void transportSwapper::runFailover(const base::Context& ctx, std::vector<std::string> transports,
                                   failoverTiming timing, base::Clock& clock) {
  swapperFailoverHost host(*this);
  // The qualifier is needed: a plain runFailover would find this member, which hides the namespace
  // function.
  detail::runFailover(ctx, host, std::move(transports), timing, clock);
}

}  // namespace trelm::supervisor::detail
