// The capture route plan as data: which routes send the machine's IPv4 traffic into the
// utun device and keep the private ranges, the proxy servers and the user's bypass prefixes
// on the physical gateway (IPv6 rejected when the host has it), and how a plan is applied
// once, reinstalled in place, torn down again and printed for the dry run.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "supervisor/capture/route_record.h"
#include "supervisor/bypass/bypass_ledger.h"
#include "supervisor/bypass/route_batch.h"

namespace trelm::supervisor {

// Names the server routes the Guardian installed before it started this Core.
inline constexpr std::string_view kGuardianBypassHandoffEnv = "TRELM_GUARDIAN_BYPASS_HANDOFF";

// The input of the dry run.
struct DarwinRoutePlanOptions {
  std::string TunName;
  std::string TunAddr;
  std::string Gateway;
  std::string PhysicalDev;
  std::vector<std::string> ServerBypass;
  std::vector<std::string> UserBypass;
  bool BlockV6 = false;
};

// The apply lines ("ifconfig ..." then one "route ..." per route) and the cleanup lines
// (the routes' deletes, last route first).
std::pair<std::vector<std::string>, std::vector<std::string>> DarwinRoutePlan(
    const DarwinRoutePlanOptions& options);

// What the dry-run command prints: a header, "# apply", the apply lines, "# cleanup" and the
// cleanup lines, one per line.
std::string DarwinRoutePlanText(const DarwinRoutePlanOptions& options);

namespace detail {

// One route of the plan; every field is the exact argument list of `route`.
struct darwinRouteSpec {
  std::vector<std::string> add;
  std::vector<std::string> adopt;  // takes over an existing route of the destination
  std::vector<std::string> del;
  // A re-capture changes the route in place with these arguments (adding it only when it is
  // not in the table) instead of deleting and adding it again: the capture halves, which must
  // never be absent while the Core runs.
  std::vector<std::string> change;
  bool optional = false;       // a failure to install is logged and skipped
  bool replace = false;        // delete whatever is there first (result ignored)
  bool keepExisting = false;   // an existing route is left alone and not recorded
  // A user bypass route: an existing route of the destination that leaves straight onto a
  // link or through the physical interface (the LAN's own prefix, say) is left alone and not
  // recorded; only another existing route is replaced.
  bool keepDirect = false;
  // Sends traffic into the utun (the capture halves): installed only once every route
  // before it is in place, and removed before any of them. The others are independent of
  // each other and are changed several at a time.
  bool ordered = false;
  // Set on a recorded planned route that existed and was taken over through `adopt`.
  bool adopted = false;

  bool operator==(const darwinRouteSpec&) const = default;
};

// The private ranges that stay on the physical gateway, in plan order.
inline const std::vector<std::string> darwinDirectCIDRs = {"10.0.0.0/8", "172.16.0.0/12",
                                                           "192.168.0.0/16"};

// Everything the plan is built from. IPv6 bypass prefixes (server "/128"s, user IPv6
// prefixes) go through `gateway6` with the IPv6 form of the command and never make the
// capture fail; without an IPv6 gateway they are left out of the plan.
struct darwinPlanInput {
  std::string tunName;
  std::string gw;
  std::string physicalDev;
  std::vector<std::string> directCIDRs = darwinDirectCIDRs;
  std::vector<std::string> serverBypass;
  std::vector<std::string> userBypass;
  bool blockV6 = false;
  std::vector<std::string> handoffBypasses;
  std::string gateway6;
  // Prefixes handed to a named egress that lie inside the private ranges: sent into the utun
  // device by routes of their own, more specific than the private ranges' (so they win), so
  // that the egress gets them.
  std::vector<std::string> egressCaptures;
};

// The IPv4 egress prefixes of `cidrs` that lie inside one of the private ranges, canonical,
// without duplicates; the others need no route of their own (the capture halves take them).
std::vector<std::string> egressCapturesWithin(const std::vector<std::string>& cidrs,
                                              const std::vector<std::string>& directCIDRs = darwinDirectCIDRs);

std::vector<darwinRouteSpec> darwinRouteSpecsWithHandoff(const darwinPlanInput& input);
// The same plan with nothing handed off.
std::vector<darwinRouteSpec> darwinRouteSpecs(darwinPlanInput input);

// Whether a bypass destination is an IPv6 prefix (it then needs the IPv6 command form).
bool isIPv6Destination(std::string_view cidr);

// Runs `route` with the arguments.
using routeRunner = std::function<base::Status(const std::vector<std::string>&)>;

// Whether the route the destination (a prefix, IPv6 when the flag is set) takes now leaves
// straight onto a link or through the physical interface.
using directRouteTest = std::function<bool(const std::string&, bool)>;

// What installing a route consults and updates besides the routing table. `run` and `direct`
// may be called from several threads at once.
struct routeInstallContext {
  routeRunner run;
  directRouteTest direct;                 // empty: no existing route counts as direct
  captureRouteRecord* record = nullptr;   // every route installed is added to it
  const bypassLedger* ledger = nullptr;   // a bypass entry left alone is dropped from it
};

struct applyOutcome {
  std::vector<darwinRouteSpec> done;  // installed, in plan order
  base::Status status;
};

// Installs the plan: an ordered route after everything before it, the routes between them
// several at a time, each recorded as soon as it is in place. A route already there is
// replaced by deleting it and adding it again (unless the plan keeps it). Stops starting
// routes at the first required route that fails ("route %s: %w", the first in plan order
// when several do) or once `stop` ends (its error), returning what was installed.
applyOutcome applyDarwinRouteSpecs(const std::vector<darwinRouteSpec>& specs,
                                   const routeInstallContext& context,
                                   const base::Context& stop = base::Context::Background());

// A re-capture that saw the Core's stop begin ends before its next route with this.
inline const base::Sentinel ErrRecaptureAbandoned{
    "the re-capture was abandoned: the Core is stopping"};

// Re-capture: drops recorded bypass routes not in `bypass`, records `bypass`, then, for every
// route the capture record holds, changes it in place when it has a `change` form (the
// capture halves) or deletes it (quietly) and adds it again; every other route is installed
// as the first capture does (so a route the user had before is still left alone); routes
// recorded but no longer planned are removed. As at the first capture, an ordered route
// waits for everything before it and the routes between ordered ones are changed several at
// a time. A required route that fails starts no further route and ends it with the first
// failure in plan order. Once `abandoned` (when given) says so, it starts no further route
// and ends with ErrRecaptureAbandoned, so a stop never waits for a whole re-capture. The
// context's record must be set.
base::Status reinstallDarwinRoutes(const std::vector<darwinRouteSpec>& specs,
                                   const bypassLedger& ledger,
                                   const std::vector<std::string>& bypass,
                                   const routeRunner& runQuiet,
                                   const routeInstallContext& context,
                                   const std::function<bool()>& abandoned = {});

// Deletes the routes of the capture record: the capture halves first, last installed first,
// then the others several at a time (failures keep a route recorded for a later attempt);
// then, several at a time too, every recorded bypass route except those in `keep` that was
// not deleted already.
void teardownDarwinRoutes(captureRouteRecord& record, const bypassLedger& ledger,
                          const routeRunner& run, const std::vector<std::string>& keep = {});

// The route was already there: ErrDarwinRouteExists in the chain, or "file exists" /
// "already exists" in the text.
bool darwinRouteAlreadyExists(const base::Error& err);
// The route was not there: ErrDarwinRouteNotInTable in the chain, or "not in table" in the
// text.
bool darwinRouteNotInTable(const base::Error& err);

// The two IPv6 reject halves ("::/1", "8000::/1") through "::1".
std::vector<darwinRouteSpec> darwinIPv6RejectSpecs();
// Runs the planned route's `change`; only when the route is not in the table, its `add`.
base::Status changeOrAddRoute(const darwinRouteSpec& spec, const routeRunner& run);

// The hand-off variable's value as canonical IPv4 host prefixes without duplicates; empty
// when the value is empty or any piece is not an IPv4 "/32".
std::vector<std::string> parseGuardianBypassHandoff(std::string_view value);

}  // namespace detail
}  // namespace trelm::supervisor
