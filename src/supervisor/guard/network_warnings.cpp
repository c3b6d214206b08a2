/*
 * Builds the running guard out of its parts: what to collect, which prefixes are deliberately
 * routed around the tunnel, and how the control side starts and reads it. A refresh first runs the
 * command-based checks, then looks for sockets on the physical interface that bypass the tunnel.
 * The tracker belongs to the guard and is passed through, so it carries over from one refresh to
 * the next. newControlNetworkGuard wraps all this in two closures that share one holder.
 */
#include "supervisor/guard/network_warnings.h"

#include <mutex>

#include "appattr/identity.h"
#include "hostnet/route_lookup.h"
#include "policy/pattern.h"
#include "supervisor/attribution/app_source.h"
#include "supervisor/guard/host_sockets.h"
#include "supervisor/guard/overlay_host.h"

namespace trelm::supervisor {

std::vector<stats::Warning> DarwinStrayWarnings(const base::Context& ctx,
                                                const RoutedAroundFn& routed_around,
                                                StrayTracker& tracker) {
  auto route = hostnet::PhysicalDefaultRoute(ctx);
  // Without a physical default route there is no interface to compare sockets with, so the check
  // reports nothing.
  if (!route || route->interface.empty()) return {};
  auto snapshot = DarwinStraySnapshot(route->interface);
  // Unset records mean the lists could not be read, which must not be taken for a machine without
  // sockets.
  if (!snapshot.records) return {};
  StrayInputs inputs{
      .device = route->interface,
      .physical = snapshot.physical,
      .skip = [](std::int32_t pid) { return IsOwnProcess(pid) || !ProcessAlive(pid); },
      .routed_around = routed_around,
      .name = [](std::int32_t pid) { return appattr::DisplayName(ExecutablePathOf(pid)); },
      .bundle = [](std::int32_t pid) { return appattr::BundlePath(ExecutablePathOf(pid)); },
      .uid = ProcessUID,
      .tracker = &tracker,
  };
  // Uses the context's clock, so the time handed on follows a test clock as well.
  return StrayWarningsFrom(inputs, *snapshot.records, ctx.clock().Now());
}

std::vector<stats::Warning> CollectNetworkWarnings(const base::Context& ctx,
                                                   const RoutedAroundFn& routed_around,
                                                   StrayTracker& tracker) {
  // Coexistence warnings come first and stray ones follow, and both share the refresh's time
  // budget through ctx.
  auto warnings = CoexistenceWarnings(ctx, ReadSystemCommand);
  for (auto& warning : DarwinStrayWarnings(ctx, routed_around, tracker)) {
    warnings.push_back(std::move(warning));
  }
  return warnings;
}

std::unique_ptr<NetworkGuard> StartNetworkGuard(const base::Context& ctx,
                                                RoutedAroundFn routed_around,
                                                detail::periodicJobs& jobs) {
  // Calling an empty std::function throws, so a missing one is replaced by a function that returns
  // no prefixes.
  if (!routed_around) routed_around = [] { return std::vector<base::IPPrefix>{}; };
  auto guard = std::make_unique<NetworkGuard>(
      [routed_around](const base::Context& refresh_ctx, StrayTracker& tracker) {
        return CollectNetworkWarnings(refresh_ctx, routed_around, tracker);
      },
      DetectOverlayTenants);
  guard->Start(ctx, jobs);
  return guard;
}

// Returns a function, not a list, so server_bypass is asked again on each call and later changes
// to the server set are seen. The user's entries are fixed when it is built.
RoutedAroundFn RoutedAroundForGuard(std::function<std::vector<std::string>()> server_bypass,
                                    std::vector<std::string> user_bypass) {
  return [server_bypass = std::move(server_bypass), user_bypass = std::move(user_bypass)] {
    std::vector<std::string> entries;
    if (server_bypass) entries = server_bypass();
    entries.insert(entries.end(), user_bypass.begin(), user_bypass.end());
    std::vector<base::IPPrefix> out;
    for (const auto& entry : entries) {
      // Entries that do not yield a prefix are skipped without an error, so the result can be
      // shorter than the input.
      if (auto prefix = policy::RuleCIDR(entry)) out.push_back(*prefix);
    }
    return out;
  };
}

std::unique_ptr<NetworkGuard> NetworkGuardForServe(
    const base::Context& ctx, std::function<std::vector<std::string>()> server_bypass,
    std::vector<std::string> user_bypass, detail::periodicJobs& jobs) {
  return StartNetworkGuard(
      ctx, RoutedAroundForGuard(std::move(server_bypass), std::move(user_bypass)), jobs);
}

// Lets a caller hold both closures before a guard exists: warnings gives an empty list until start
// has finished.
detail::controlNetworkGuard newControlNetworkGuard() {
  struct Held {
    std::mutex mu;
    std::unique_ptr<NetworkGuard> guard;
  };
  // Both closures own the holder, so the guard lives until the last copy of either is gone.
  auto held = std::make_shared<Held>();
  return {
      .start =
          [held](const base::Context& ctx, std::function<std::vector<std::string>()> routed,
                 detail::periodicJobs& jobs) {
            // The first refresh runs before the guard is shown, outside the readers' lock.
            auto guard = NetworkGuardForServe(ctx, std::move(routed), {}, jobs);
            std::lock_guard lock(held->mu);
            held->guard = std::move(guard);
          },
      .warnings =
          [held] {
            std::lock_guard lock(held->mu);
            return held->guard ? held->guard->Warnings() : std::vector<stats::Warning>{};
          },
  };
}

}  // namespace trelm::supervisor
