/*
 * Adapts the underlay observer to the daemon's NetworkObserver interface. The factory passes the
 * caller's recovery requester through the adapter's constructor into the wrapped observer, and Run
 * hands its context straight on.
 */
#include "guardian/daemon/underlay_observer.h"

#include "guardian/underlay/generation.h"
#include "guardian/underlay/observer.h"
#include "guardian/underlay/route_events.h"

namespace trelm::guardian {
namespace {

class UnderlayNetworkObserver final : public NetworkObserver {
 public:
  explicit UnderlayNetworkObserver(std::shared_ptr<underlay::RecoveryRequester> recoveries)
      : observer_(std::make_shared<underlay::KernelRouteEventSource>(),
                  underlay::DefaultRouteGenerationSource::System(), std::move(recoveries)) {}

  void Run(const base::Context& ctx) override { observer_.Run(ctx); }

 private:
  underlay::UnderlayObserver observer_;
};

}  // namespace

// Callers get only the interface type, so the adapter can stay private to this namespace.
std::shared_ptr<NetworkObserver> NewPlatformNetworkObserver(
    std::shared_ptr<underlay::RecoveryRequester> recoveries) {
  return std::make_shared<UnderlayNetworkObserver>(std::move(recoveries));
}

}  // namespace trelm::guardian
