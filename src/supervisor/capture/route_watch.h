// Background repair of kernel routes that disappear behind the Core's back (a wake from
// sleep, a network reassociation, another program's route flush): one watch that probes on
// every tick, logs a breakage once, repairs at most once every 5 minutes, logs each distinct
// repair failure once and logs the recovery. Used for the scoped default route (direct
// egress), the capture routes' readiness and the servers' bypass routes.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/ip_addr.h"

namespace trelm::supervisor {

// Whether the servers' IPv4 addresses still route outside the utun named `tunName`:
// (intact, known). A lookup that fails is the error "route get %s: %w"; no IPv4 server
// address at all is (false, false).
struct RouteProbe {
  bool good = false;
  bool known = false;
};
base::Result<RouteProbe> ServerBypassRoutesIntact(
    const base::Context& ctx, const std::string& tunName,
    const std::function<std::vector<base::IPAddr>()>& servers);

namespace detail {

inline constexpr auto kRouteRepairInterval = std::chrono::minutes(5);
inline constexpr auto kRouteWatchTick = std::chrono::seconds(30);

struct routeWatchMessages {
  std::string recovered;
  std::string broken;
  std::string repairFailed;  // "...: {}" takes the error
  std::string repaired;
};

// The probe: (good, known) or an error; only a known, not good answer counts as broken.
using routeProbe = std::function<base::Result<RouteProbe>(const base::Context&)>;
using routeRepair = std::function<base::Status(const base::Context&)>;

// One kernel route's watch, ticked every kRouteWatchTick: keeps between ticks whether the
// route is broken, when it was last repaired and the last repair failure logged.
class kernelRouteWatch {
 public:
  using TimePoint = base::Clock::TimePoint;
  kernelRouteWatch(routeWatchMessages messages, routeProbe probe, routeRepair repair);
  // Probes at `now` and repairs when due; nothing once ctx has ended, or without a probe or
  // a repair.
  void tick(const base::Context& ctx, TimePoint now);

 private:
  routeWatchMessages messages_;
  routeProbe probe_;
  routeRepair repair_;
  bool broken_ = false;
  std::optional<TimePoint> lastRepair_;
  std::string lastFailure_;
};

kernelRouteWatch directEgressWatch(routeProbe probe, routeRepair repair);
kernelRouteWatch routesReadyWatch(const std::function<bool()>& ready, routeRepair repair);
kernelRouteWatch serverBypassRoutesWatch(routeProbe probe, routeRepair repair);

// The direct-egress probe over hostnet::DirectEgressReachable.
base::Result<RouteProbe> directEgressProbe(const base::Context& ctx);

// Reinstalls the physical interface's scoped default route ("route -n add -ifscope <dev>
// default <gw>"); an existing route counts as success. Errors: "probing the default route:
// %w", "the default route has no gateway or no device (gw=%q dev=%q)", "route add -ifscope
// %s default %s: %w (%s)". `installed` is told the arguments of a route this repair put in
// (not of one that was there already), so the run's restore takes it out again.
base::Status liveEgressRepair(const base::Context& ctx,
                              const std::function<void(const std::vector<std::string>&)>& installed);
// Judges the route tool's run: `failure` is how it ended (none for status 0).
base::Status egressRepairOutcome(const std::optional<base::Error>& failure,
                                 std::string_view output, std::string_view interface,
                                 std::string_view gateway);

// Decides from route lookups (address, interface or error) whether the servers stay outside
// the utun.
struct routeLookup {
  std::string Addr;
  std::string Interface;
  std::optional<base::Error> Err;
};
base::Result<RouteProbe> decideServerBypassIntact(const std::string& tunName,
                                                  const std::vector<routeLookup>& lookups);

}  // namespace detail
}  // namespace trelm::supervisor
