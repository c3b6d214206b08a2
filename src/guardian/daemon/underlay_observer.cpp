#include "guardian/daemon/underlay_observer.h"

#include "guardian/underlay/core_recovery.h"
#include "guardian/underlay/generation.h"
#include "guardian/underlay/observer.h"
#include "guardian/underlay/route_events.h"

namespace trelm::guardian {
namespace {

class UnderlayNetworkObserver final : public NetworkObserver {
 public:
  UnderlayNetworkObserver()
      : observer_(std::make_shared<underlay::KernelRouteEventSource>(),
                  underlay::DefaultRouteGenerationSource::System(),
                  std::make_shared<underlay::CorePathRecovery>()) {}

  void Run(const base::Context& ctx) override { observer_.Run(ctx); }

 private:
  underlay::UnderlayObserver observer_;
};

}  // namespace

std::shared_ptr<NetworkObserver> NewPlatformNetworkObserver() {
  return std::make_shared<UnderlayNetworkObserver>();
}

}  // namespace trelm::guardian
