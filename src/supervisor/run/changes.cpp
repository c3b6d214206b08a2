#include "supervisor/run/changes.h"

#include "base/clock.h"

namespace trelm::supervisor::detail {

std::shared_ptr<confirm::Engine> startRunMutationEngine(const base::Context& ctx,
                                                        workerRegistry& workers,
                                                        base::Duration window) {
  confirm::Engine::Options options = confirm::CoreEngineOptions(base::RealClock());
  if (window > base::Duration(0)) options.window = window;
  auto ticker = std::make_shared<periodicJob>();
  options.on_armed = [ticker] { ticker->wake(); };
  auto engine = std::make_shared<confirm::Engine>(std::move(options));
  // Ticked on the engine's own clock, as its deadlines are, and only while a change is armed:
  // with nothing armed a tick has nothing to undo. The job holds the engine weakly, as the
  // engine holds the job.
  *ticker = workers.everyWhileBusy(
      base::WithClock(ctx, base::RealClock()), "mutation-engine", confirm::Engine::kTickEvery,
      [weak = std::weak_ptr<confirm::Engine>(engine)](const base::Context&) {
        const auto engine = weak.lock();
        if (!engine) return false;
        engine->Tick();
        return engine->state() == confirm::State::kArmed;
      });
  return engine;
}

namespace {

captureTarget runCaptureTarget(const DarwinPlatform& platform, const captureRecord& capture,
                               std::vector<std::string> user_bypass) {
  return {
      .recapture = [platform](const tunHandle& t, const std::vector<std::string>& server_bypass,
                              const std::vector<std::string>& user,
                              const std::function<bool()>& abandoned) {
        return platform.RehijackRoutes(t, server_bypass, user, abandoned);
      },
      .tunH = capture.tun,
      .serverBypass = capture.server_bypass,
      .store = capture.bypass,
      .userBypass = std::move(user_bypass),
      .routesReady = [routes = capture.routes] { return routes->ready(); },
      .markRoutes = [routes = capture.routes](bool ready) { routes->set(ready); },
  };
}

// The mutator refers to the swappers; owning them beside it keeps those references valid.
struct ownedMutator {
  ownedMutator(std::shared_ptr<runTransports> owned, captureTarget target)
      : transports(std::move(owned)),
        mutator(*transports->main, transports->udp.get(), std::move(target)) {}

  std::shared_ptr<runTransports> transports;
  liveMutator mutator;
};

}  // namespace

std::shared_ptr<liveMutator> newRunMutator(const DarwinPlatform& platform,
                                           std::shared_ptr<runTransports> transports,
                                           const captureRecord& capture,
                                           std::vector<std::string> user_bypass) {
  auto owned = std::make_shared<ownedMutator>(
      std::move(transports), runCaptureTarget(platform, capture, std::move(user_bypass)));
  return std::shared_ptr<liveMutator>(owned, &owned->mutator);
}

}  // namespace trelm::supervisor::detail
