/*
 * Watches kernel routes and repairs them when they break. tick asks a probe, and only on a certain
 * bad answer logs the break once and calls the repair, spaced out by an interval; what it
 * remembers between ticks keeps the log from repeating itself. Three factories build the same
 * watch with different messages, taking the repair and the probe, or a readiness test, from their
 * caller. The rest checks or repairs routes by running the route tool or asking hostnet, with the
 * judging of results split into functions that run no command.
 */
#include "supervisor/capture/route_watch.h"

#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "hostnet/route_change.h"
#include "hostnet/route_lookup.h"
#include "platform/system_command.h"
#include "supervisor/capture/platform_darwin.h"

namespace trelm::supervisor {
namespace {

struct RouteRun {
  std::string output;
  std::optional<base::Error> failure;  // how the tool ended when not with status 0
};

// `route` from the search path, bound to the context, both streams together.
RouteRun RunRoute(const base::Context& ctx, std::vector<std::string> args) {
  auto result = platform::RunSystemCommand(ctx, "route", std::move(args));
  if (!result) return {"", result.error()};
  RouteRun run{std::move(result->output), std::nullopt};
  // The output is kept beside the failure, because callers look in it for the reason even when the
  // tool failed.
  if (auto exited = result->Exit(); !exited) run.failure = exited.error();
  return run;
}

}  // namespace

namespace detail {

kernelRouteWatch::kernelRouteWatch(routeWatchMessages messages, routeProbe probe,
                                   routeRepair repair)
    : messages_(std::move(messages)), probe_(std::move(probe)), repair_(std::move(repair)) {}

void kernelRouteWatch::tick(const base::Context& ctx, TimePoint now) {
  if (!probe_ || !repair_ || ctx.Done()) return;
  const auto seen = probe_(ctx);
  // A probe that failed or does not know is no proof of a broken route, so neither leads to a
  // repair.
  if (!(seen && seen->known && !seen->good)) {
    if (broken_) base::LogLine(messages_.recovered);
    broken_ = false;
    return;
  }
  if (!broken_) {
    base::LogLine(messages_.broken);
    lastFailure_.clear();
    broken_ = true;
  }
  // lastRepair_ outlives a recovery, so a route that breaks again soon after a repair still waits
  // out the interval.
  if (lastRepair_ && now - *lastRepair_ < kRouteRepairInterval) return;
  if (auto repaired = repair_(ctx); !repaired) {
    if (repaired.error().message() != lastFailure_) {
      // The template is a member, not a constant, so fmt checks it only at run time: repairFailed
      // must hold a valid pattern with no more than one placeholder.
      base::LogLine(fmt::format(fmt::runtime(messages_.repairFailed), repaired.error().message()));
      lastFailure_ = repaired.error().message();
    }
    // A re-capture that changed nothing may be tried again at the next tick.
    if (!base::Is(repaired.error(), ErrRehijackNoChange)) lastRepair_ = now;
  } else {
    // broken_ stays set: only a later probe can end the break and log the recovery.
    base::LogLine(messages_.repaired);
    lastRepair_ = now;
    lastFailure_.clear();
  }
}

kernelRouteWatch directEgressWatch(routeProbe probe, routeRepair repair) {
  return kernelRouteWatch(
      {.recovered = "direct_egress recovered: trelm's own direct dials can get out again",
       .broken = "direct_egress is broken: trelm's own direct dials cannot get out "
                 "(the scoped default route is gone) — every direct rule will fail",
       .repairFailed = "direct_egress could not reinstall the scoped default route: {}",
       .repaired = "direct_egress reinstalled the scoped default route"},
      std::move(probe), std::move(repair));
}

kernelRouteWatch routesReadyWatch(const std::function<bool()>& ready, routeRepair repair) {
  routeProbe probe;
  // Without a ready function the probe stays empty and tick does nothing; a lambda around an empty
  // function would throw when called. The lambda copies ready because the watch outlives this
  // call.
  if (ready) {
    probe = [ready](const base::Context&) -> base::Result<RouteProbe> {
      return RouteProbe{ready(), true};
    };
  }
  return kernelRouteWatch(
      {.recovered = "routes_ready recovered: the capture routes are marked installed again",
       .broken = "routes_ready is false while trelm is running: a route change most likely failed "
                 "halfway, and nothing else would ever set it back — path-recovery checks and "
                 "updates keep failing until the routes are reinstalled",
       .repairFailed = "routes_ready: did not reinstall the routes: {}",
       .repaired = "routes_ready: reinstalled the capture routes"},
      std::move(probe), std::move(repair));
}

kernelRouteWatch serverBypassRoutesWatch(routeProbe probe, routeRepair repair) {
  return kernelRouteWatch(
      {.recovered = "server_bypass recovered: packets to the server are leaving through the "
                    "physical NIC again",
       .broken = "server_bypass is broken: packets to the server are going through trelm's own "
                 "TUN (the bypass route is gone, most likely wiped by a wake-from-sleep or a NIC "
                 "reassociation) — the tunnel now loops back on itself and will never connect",
       .repairFailed = "server_bypass could not reinstall the routes: {}",
       .repaired = "server_bypass reinstalled the routes"},
      std::move(probe), std::move(repair));
}

base::Result<RouteProbe> directEgressProbe(const base::Context& ctx) {
  auto egress = hostnet::DirectEgressReachable(ctx);
  if (!egress) return base::Fail(egress.error());
  return RouteProbe{egress->reachable, egress->known};
}

base::Status egressRepairOutcome(const std::optional<base::Error>& failure,
                                 std::string_view output, std::string_view interface,
                                 std::string_view gateway) {
  // The route tool can print a failure and still exit with 0, so a clean exit is judged by its
  // output too.
  std::optional<base::Error> judged = failure;
  if (!judged) {
    if (auto reported = hostnet::DarwinRouteFailure(output); !reported) judged = reported.error();
  }
  // An existing route is what the repair wants, so "File exists" counts as success whatever the
  // exit status.
  if (!judged || output.find("File exists") != std::string_view::npos) return base::Ok();
  return base::Fail(base::Errorf("route add -ifscope {} default {}: {} ({})", interface, gateway,
                                 *judged, base::TrimSpace(output)));
}

base::Status liveEgressRepair(const base::Context& ctx,
                              const std::function<void(const std::vector<std::string>&)>& installed) {
  auto route = hostnet::DarwinDefaultRoute(ctx);
  if (!route) return base::Fail(base::Errorf("probing the default route: {}", route.error()));
  const std::string gateway(base::TrimSpace(route->gateway));
  const std::string device(base::TrimSpace(route->interface));
  if (gateway.empty() || device.empty()) {
    return base::Fail(base::Errorf("the default route has no gateway or no device (gw={} dev={})",
                                   base::Quote(gateway), base::Quote(device)));
  }
  const std::vector<std::string> args = {"-n", "add", "-ifscope", device, "default", gateway};
  const auto run = RunRoute(ctx, args);
  auto outcome = egressRepairOutcome(run.failure, run.output, device, gateway);
  // The callback hears only of a route this run added: with "File exists" the outcome is also
  // good, but the route was there before. It gets the add arguments, not those of a delete.
  if (outcome && run.output.find("File exists") == std::string::npos && installed) installed(args);
  return outcome;
}

base::Result<RouteProbe> decideServerBypassIntact(const std::string& tunName,
                                                  const std::vector<routeLookup>& lookups) {
  // No lookups means nothing was learned: known is false, and a watch using this answer attempts
  // no repair.
  if (lookups.empty()) return RouteProbe{false, false};
  // The first lookup that failed or goes into the TUN decides, so order matters: an error ahead of
  // a match returns the error. One match is enough for broken; intact needs every lookup to pass.
  // Case is ignored, so UTUN4 matches utun4.
  for (const auto& lookup : lookups) {
    if (lookup.Err) {
      return base::Fail(base::Errorf("route get {}: {}", lookup.Addr, *lookup.Err));
    }
    if (base::ToLower(base::TrimSpace(lookup.Interface)) == base::ToLower(tunName)) {
      return RouteProbe{false, true};
    }
  }
  return RouteProbe{true, true};
}

}  // namespace detail

base::Result<RouteProbe> ServerBypassRoutesIntact(
    const base::Context& ctx, const std::string& tunName,
    const std::function<std::vector<base::IPAddr>()>& servers) {
  std::vector<detail::routeLookup> lookups;
  for (const auto& addr : servers()) {
    // An IPv4-mapped IPv6 address becomes plain IPv4 here and is checked; other IPv6 addresses are
    // skipped, so a list of only those ends as unknown.
    const base::IPAddr ip = addr.Unmap();
    if (!ip.Is4()) continue;
    detail::routeLookup lookup{.Addr = ip.String()};
    const auto run = RunRoute(ctx, {"-n", "get", lookup.Addr});
    if (run.failure) {
      lookup.Err = base::Errorf("{}: {}", *run.failure, base::TrimSpace(run.output));
    } else if (auto selection = hostnet::ParseDarwinRouteSelection(run.output); !selection) {
      lookup.Err = selection.error();
    } else {
      lookup.Interface = selection->interface;
    }
    lookups.push_back(std::move(lookup));
  }
  return detail::decideServerBypassIntact(tunName, lookups);
}

}  // namespace trelm::supervisor
