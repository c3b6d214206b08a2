/*
 * Builds the list of `route` commands that steer a Mac's traffic into the tunnel, and runs it for
 * the first capture, for a re-capture in place and for the teardown. Each spec carries the add and
 * delete arguments of one route, plus the flags and alternative commands that decide what happens
 * when that route already exists. The exceptions (scoped default, direct ranges, bypasses, egress
 * captures) come first in a plan and the catch-all halves last, each half alone. The capture
 * record, keyed by delete arguments, says which routes are the capture's own, while the ledger
 * lists bypass destinations. Both installers update the record as they go, and the teardown works
 * from the record and the ledger together.
 */
#include "supervisor/capture/route_plan.h"

#include <algorithm>
#include <optional>
#include <set>

#include "base/ip_addr.h"
#include "base/log.h"
#include "base/strings.h"
#include "hostnet/route_change.h"
#include "supervisor/capture/capture_halves.h"
#include "supervisor/bypass/route_batch.h"

namespace trelm::supervisor {
namespace detail {
namespace {

using Args = std::vector<std::string>;

bool Contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Besides log and error texts, this gives the key by which the teardown compares delete arguments.
std::string Joined(const Args& args) { return base::JoinStrings(args, " "); }

darwinRouteSpec BypassSpec(const std::string& cidr, const std::string& gw) {
  return {.add = {"-n", "add", "-net", cidr, gw}, .del = {"-n", "delete", "-net", cidr}};
}

// An IPv6 bypass route never decides whether the capture holds: the IPv4 capture does not
// depend on it, and the IPv6 halves refuse everything else anyway.
darwinRouteSpec IPv6BypassSpec(const std::string& cidr, const std::string& gateway6) {
  return {.add = {"-n", "add", "-inet6", "-net", cidr, gateway6},
          .del = {"-n", "delete", "-inet6", "-net", cidr},
          .optional = true,
          .replace = true};
}

// Server and user entries differ in what happens to a route already there: a user entry leaves a
// direct one alone, while a server entry replaces it or, when it was handed off, changes it in
// place.
void AppendBypass(std::vector<darwinRouteSpec>& specs, const std::vector<std::string>& cidrs,
                  const darwinPlanInput& input, bool server) {
  for (const auto& cidr : cidrs) {
    if (isIPv6Destination(cidr)) {
      // With no IPv6 gateway there is no next hop to name, so the entry gets no route at all.
      if (input.gateway6.empty()) continue;
      darwinRouteSpec spec = IPv6BypassSpec(cidr, input.gateway6);
      spec.keepDirect = !server;
      specs.push_back(std::move(spec));
      continue;
    }
    darwinRouteSpec spec = BypassSpec(cidr, input.gw);
    // A `change` keeps the handed-off route in the table throughout, where a delete and an add
    // would leave a gap. `replace` is set only on the other branch because ResolveExisting tests
    // it before `adopt`.
    if (server && Contains(input.handoffBypasses, cidr)) {
      spec.adopt = {"-n", "change", "-net", cidr, input.gw};
    } else {
      spec.replace = true;
      spec.keepDirect = !server;
    }
    specs.push_back(std::move(spec));
  }
}

// The prefix a planned route's `add` names after "-net"; empty for the scoped default.
std::string Destination(const darwinRouteSpec& spec) {
  for (std::size_t i = 0; i + 1 < spec.add.size(); ++i) {
    if (spec.add[i] == "-net") return spec.add[i + 1];
  }
  return {};
}

// Delete arguments identify a route here as they do in the record, so the two can be compared
// directly.
std::set<routeDeleteArgs> PlannedRoutes(const std::vector<darwinRouteSpec>& specs) {
  std::set<routeDeleteArgs> planned;
  for (const auto& spec : specs) planned.insert(spec.del);
  return planned;
}

// `installed` also covers a route that replaced an existing one. `leftAlone` and `skipped` come
// with an Ok status but put nothing in the record.
enum class installResult { installed, adopted, leftAlone, skipped, failed };

struct installOutcome {
  installResult result;
  base::Status status;
};

// An existing route found by the add: left alone when the plan keeps it (or keeps a direct
// one and it is direct), replaced when the plan says so, taken over when it can be adopted;
// `added` then holds the retry's result.
installResult ResolveExisting(const darwinRouteSpec& spec, const routeInstallContext& context,
                              base::Status& added) {
  // The keep rules must be tested before `replace`: a user bypass sets both `keepDirect` and
  // `replace`, and only a route that is not direct may fall through to be replaced.
  if (spec.keepExisting) {
    base::Log("a route already exists and is left as it is: route {}", Joined(spec.add));
    return installResult::leftAlone;
  }
  if (spec.keepDirect) {
    const std::string destination = Destination(spec);
    if (context.direct && context.direct(destination, isIPv6Destination(destination))) {
      base::Log("a route already exists and is left as it is: route {}", Joined(spec.add));
      return installResult::leftAlone;
    }
  }
  // The result of the delete is ignored because the add that follows decides: if the old route is
  // still there, the add fails and InstallSpec reports that.
  if (spec.replace) {
    (void)context.run(spec.del);
    added = context.run(spec.add);
    return installResult::installed;
  }
  if (!spec.adopt.empty()) {
    // The outcome is `adopted` even when the change fails; InstallSpec looks at `added` before it
    // uses the outcome.
    added = context.run(spec.adopt);
    return installResult::adopted;
  }
  return installResult::installed;
}

// One route as the first capture installs it, recorded once it is in place. A route already
// there is only deleted when the add has found it. Safe to run for several routes at once:
// the record serialises its own updates, and the ledger is left to the caller.
installOutcome InstallSpec(const darwinRouteSpec& spec, const routeInstallContext& context) {
  base::Status added = context.run(spec.add);
  installResult result = installResult::installed;
  if (!added && darwinRouteAlreadyExists(added.error())) {
    result = ResolveExisting(spec, context, added);
    // Returns before the record is touched: a route left alone must never be deleted as the
    // capture's own.
    if (result == installResult::leftAlone) return {result, base::Ok()};
  }
  if (!added) {
    if (spec.optional) {
      base::Log("an optional route was not installed (skipped; protection is unaffected): "
                "route {}: {}",
                Joined(spec.add), added.error());
      return {installResult::skipped, base::Ok()};
    }
    return {installResult::failed,
            base::Fail(base::Errorf("route {}: {}", Joined(spec.add), added.error()))};
  }
  // Recorded only after the command has succeeded, so the teardown does not delete a route that
  // never went in.
  if (context.record != nullptr) context.record->add(spec.del);
  return {result, base::Ok()};
}

// A direct route a user bypass entry left alone is not the capture's: the ledger forgets it,
// so no stop deletes it.
void ForgetLeftAlone(const std::vector<const darwinRouteSpec*>& left_alone,
                     const routeInstallContext& context) {
  if (context.ledger == nullptr) return;
  std::vector<std::string> destinations;
  for (const auto* spec : left_alone) {
    // Routes kept through `keepExisting` are direct ranges rather than user entries, so they are
    // passed over here.
    if (spec->keepDirect) destinations.push_back(Destination(*spec));
  }
  if (!destinations.empty()) context.ledger->remove(destinations);
}

// A route this capture installed earlier: changed in place when it has a `change` form (a
// capture half is never absent), otherwise deleted and added again.
base::Status ReinstallRecorded(const darwinRouteSpec& spec, const routeRunner& runQuiet,
                               const routeInstallContext& context) {
  base::Status added = base::Ok();
  if (spec.change.empty()) {
    (void)runQuiet(spec.del);
    added = context.run(spec.add);
  } else {
    added = changeOrAddRoute(spec, context.run);
  }
  // The record needs no update on success: the route was already in it, and its delete arguments
  // are the same.
  if (added) return base::Ok();
  // A failed change leaves the route as it was, still ours to remove at the stop.
  if (spec.change.empty()) context.record->remove(spec.del);
  if (spec.optional) {
    base::Log("an optional route was not installed (skipped): route {}: {}", Joined(spec.add),
              added.error());
    return base::Ok();
  }
  return base::Fail(base::Errorf("route {}: {}", Joined(spec.add), added.error()));
}

// Runs fn for every index of the plan in order: an ordered route alone, after everything
// before it has finished; the routes between ordered ones several at a time.
void forEachInPlanGroups(const std::vector<darwinRouteSpec>& specs,
                         const std::function<void(std::size_t)>& fn) {
  std::size_t at = 0;
  while (at < specs.size()) {
    if (specs[at].ordered) {
      fn(at++);
      continue;
    }
    // With six unordered specs followed by four halves, indexes 0 to 5 run together, then 6, 7, 8
    // and 9 one by one. `fn` must therefore cope with concurrent calls.
    const std::size_t first = at;
    while (at < specs.size() && !specs[at].ordered) ++at;
    forEachRouteConcurrently(at - first, [&](std::size_t i) { fn(first + i); });
  }
}

}  // namespace

std::vector<std::string> egressCapturesWithin(const std::vector<std::string>& cidrs,
                                              const std::vector<std::string>& directCIDRs) {
  std::vector<base::IPPrefix> ranges;
  for (const auto& range : directCIDRs) {
    if (auto parsed = base::ParsePrefix(range)) ranges.push_back(*parsed);
  }
  std::vector<std::string> out;
  for (const auto& cidr : cidrs) {
    auto prefix = base::ParsePrefix(base::TrimSpace(cidr));
    if (!prefix || !prefix->Addr().Is4()) continue;
    const base::IPPrefix canonical = prefix->Masked();
    const bool inside = std::any_of(ranges.begin(), ranges.end(), [&](const base::IPPrefix& range) {
      return range.Bits() <= canonical.Bits() && range.Contains(canonical.Addr());
    });
    const std::string text = canonical.String();
    if (inside && std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
  }
  return out;
}

bool isIPv6Destination(std::string_view cidr) { return cidr.find(':') != std::string_view::npos; }

std::vector<darwinRouteSpec> darwinRouteSpecsWithHandoff(const darwinPlanInput& input) {
  std::vector<darwinRouteSpec> specs;
  const std::string dev(base::TrimSpace(input.physicalDev));
  // The scoped default gives sockets bound to the physical interface a way out once the halves
  // cover everything. It needs both a device and a gateway.
  if (!dev.empty() && !base::TrimSpace(input.gw).empty()) {
    specs.push_back({.add = {"-n", "add", "-ifscope", dev, "default", input.gw},
                     .del = {"-n", "delete", "-ifscope", dev, "default"},
                     .optional = true});
  }
  for (const auto& cidr : input.directCIDRs) {
    darwinRouteSpec spec = BypassSpec(cidr, input.gw);
    spec.keepExisting = true;
    specs.push_back(std::move(spec));
  }
  AppendBypass(specs, input.serverBypass, input, /*server=*/true);
  AppendBypass(specs, input.userBypass, input, /*server=*/false);
  for (const auto& cidr : input.egressCaptures) {
    specs.push_back({.add = {"-n", "add", "-net", cidr, "-interface", input.tunName},
                     .del = {"-n", "delete", "-net", cidr},
                     .replace = true});
  }
  // Two /1 routes cover all of IPv4 and beat the /0 default by prefix length, so the system's own
  // default route can stay. `ordered` holds them back until the exceptions are in; otherwise
  // bypass traffic would enter the tunnel for a moment.
  for (const char* half : kIPv4CaptureHalves) {
    specs.push_back({.add = {"-n", "add", "-net", half, "-interface", input.tunName},
                     .del = {"-n", "delete", "-net", half},
                     .change = {"-n", "change", "-net", half, "-interface", input.tunName},
                     .ordered = true});
  }
  if (input.blockV6) {
    for (auto& spec : darwinIPv6RejectSpecs()) specs.push_back(std::move(spec));
  }
  return specs;
}

// The two halves make IPv6 traffic fail at once, except where a longer prefix such as a bypass
// route matches. Unlike the IPv4 halves they set `replace`, so a first capture that finds one
// already there deletes it and adds its own.
std::vector<darwinRouteSpec> darwinIPv6RejectSpecs() {
  std::vector<darwinRouteSpec> specs;
  for (const char* half : kIPv6CaptureHalves) {
    specs.push_back({.add = {"-n", "add", "-inet6", "-net", half, "::1", "-reject"},
                     .del = {"-n", "delete", "-inet6", "-net", half},
                     .change = {"-n", "change", "-inet6", "-net", half, "::1", "-reject"},
                     .replace = true,
                     .ordered = true});
  }
  return specs;
}

// Only a change that reports the route as missing leads to an add; any other failure is returned
// as it is.
base::Status changeOrAddRoute(const darwinRouteSpec& spec, const routeRunner& run) {
  auto changed = run(spec.change);
  if (changed || !darwinRouteNotInTable(changed.error())) return changed;
  return run(spec.add);
}

// Takes the input by value so that the caller's hand-off list survives. Without that list, every
// IPv4 server bypass is planned with `replace` instead of `adopt`.
std::vector<darwinRouteSpec> darwinRouteSpecs(darwinPlanInput input) {
  input.handoffBypasses.clear();
  return darwinRouteSpecsWithHandoff(input);
}

// The text match serves errors that carry the words of the `route` program but not the sentinel;
// lower-casing lets "File exists" match too.
bool darwinRouteAlreadyExists(const base::Error& err) {
  if (base::Is(err, hostnet::ErrDarwinRouteExists)) return true;
  const std::string text = base::ToLower(err.message());
  return text.find("file exists") != std::string::npos ||
         text.find("already exists") != std::string::npos;
}

bool darwinRouteNotInTable(const base::Error& err) {
  if (base::Is(err, hostnet::ErrDarwinRouteNotInTable)) return true;
  return base::ToLower(err.message()).find("not in table") != std::string::npos;
}

// Installs the plan and removes nothing on failure: `done` then lists the routes that did go in,
// beside the error, for the caller to undo.
applyOutcome applyDarwinRouteSpecs(const std::vector<darwinRouteSpec>& specs,
                                   const routeInstallContext& context,
                                   const base::Context& stop) {
  // One slot for each spec, written only by the call that handles that index. A slot still empty
  // at the end means the route failed or was never tried.
  std::vector<std::optional<installResult>> results(specs.size());
  firstFailure failure;
  forEachInPlanGroups(specs, [&](std::size_t index) {
    // After a failure the remaining routes are passed over, but those already running on other
    // threads finish and still count as done.
    if (failure.any()) return;
    if (stop.Done()) {
      failure.record(index, *stop.Err());
      return;
    }
    auto installed = InstallSpec(specs[index], context);
    if (installed.result == installResult::failed) {
      failure.record(index, std::move(installed.status.error()));
      return;
    }
    results[index] = installed.result;
  });
  applyOutcome outcome;
  std::vector<const darwinRouteSpec*> left_alone;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    if (!results[i] || *results[i] == installResult::skipped) continue;
    if (*results[i] == installResult::leftAlone) {
      left_alone.push_back(&specs[i]);
      continue;
    }
    darwinRouteSpec recorded = specs[i];
    // Lets the caller tell a route taken over from one this run added, so that undoing a failed
    // capture can leave the handed-off route in place.
    recorded.adopted = *results[i] == installResult::adopted;
    outcome.done.push_back(std::move(recorded));
  }
  // Runs after a failed capture too, so that a cleanup walking the ledger cannot delete a route
  // that was left alone.
  ForgetLeftAlone(left_alone, context);
  if (auto first = failure.take()) outcome.status = base::Fail(std::move(*first));
  return outcome;
}

// Refreshes the routes the record already holds, installs the new ones, and removes recorded
// routes that are no longer planned. `context.record` must not be null here, unlike in the first
// capture.
base::Status reinstallDarwinRoutes(const std::vector<darwinRouteSpec>& specs,
                                   const bypassLedger& ledger,
                                   const std::vector<std::string>& bypass,
                                   const routeRunner& runQuiet,
                                   const routeInstallContext& context,
                                   const std::function<bool()>& abandoned) {
  const auto stopping = [&] { return abandoned && abandoned(); };
  if (stopping()) return base::Fail(ErrRecaptureAbandoned);
  dropBypassRoutesNotIn(ledger, bypass, context.run);
  // The ledger lists the bypasses before their routes go in, so a run cut short still leaves them
  // listed for removal.
  ledger.add(bypass);
  firstFailure failure;
  std::vector<bool> left_alone(specs.size(), false);
  forEachInPlanGroups(specs, [&](std::size_t index) {
    if (failure.any()) return;
    if (stopping()) {
      failure.record(index, base::Error(ErrRecaptureAbandoned));
      return;
    }
    const darwinRouteSpec& spec = specs[index];
    // The capture's own routes must not go through InstallSpec. Its add would find them in the
    // table, an IPv4 half would then fail, and a direct range would be left alone with its old
    // gateway.
    if (context.record->has(spec.del)) {
      if (auto reinstalled = ReinstallRecorded(spec, runQuiet, context); !reinstalled) {
        failure.record(index, std::move(reinstalled.error()));
      }
      return;
    }
    auto installed = InstallSpec(spec, context);
    if (installed.result == installResult::failed) {
      failure.record(index, std::move(installed.status.error()));
    } else if (installed.result == installResult::leftAlone) {
      left_alone[index] = true;
    }
  });
  std::vector<const darwinRouteSpec*> forgotten;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    if (left_alone[i]) forgotten.push_back(&specs[i]);
  }
  ForgetLeftAlone(forgotten, context);
  // Returns before the clean-up below, so a failed or abandoned re-capture keeps its recorded but
  // unplanned routes in the record for the stop to remove.
  if (auto first = failure.take()) return base::Fail(std::move(*first));
  const auto planned = PlannedRoutes(specs);
  std::vector<routeDeleteArgs> unplanned;
  for (auto& del : context.record->routes()) {
    // After a move from en0 to en1 the plan names only the en1 scoped default, so the recorded "-n
    // delete -ifscope en0 default" is found here and run.
    if (!planned.contains(del)) unplanned.push_back(std::move(del));
  }
  forEachRouteConcurrently(unplanned.size(), [&](std::size_t i) {
    (void)runQuiet(unplanned[i]);
    context.record->remove(unplanned[i]);
  });
  return base::Ok();
}

// Works through the record first and then the ledger. A bypass route is usually in both, so
// entries whose route has just gone are struck from the ledger to avoid a second delete.
void teardownDarwinRoutes(captureRouteRecord& record, const bypassLedger& ledger,
                          const routeRunner& run, const std::vector<std::string>& keep) {
  std::set<std::string> gone;  // the joined delete arguments of routes now absent
  for (const auto& outcome : removeEveryRecordedRoute(record, run)) {
    if (outcome.removal != recordedRouteRemoval::kept) gone.insert(Joined(outcome.del));
  }
  const std::set<std::string> kept(keep.begin(), keep.end());
  std::vector<std::string> deleted_already;
  for (const auto& cidr : ledger.load()) {
    // The match is on text, so bypassDeleteArgs must spell the arguments exactly as BypassSpec
    // does; otherwise the entry stays and its delete runs again below.
    if (!kept.contains(cidr) && gone.contains(Joined(bypassDeleteArgs(cidr)))) {
      deleted_already.push_back(cidr);
    }
  }
  if (!deleted_already.empty()) ledger.remove(deleted_already);
  // What remains in the ledger outside `keep` has no removal through the record, for example a
  // route listed by an earlier run.
  dropBypassRoutesNotIn(ledger, keep, run);
}

std::vector<std::string> parseGuardianBypassHandoff(std::string_view value) {
  if (value.empty()) return {};
  std::vector<std::string> out;
  for (std::string_view piece : base::Split(value, ",")) {
    auto prefix = base::ParsePrefix(piece);
    if (!prefix || !prefix->Addr().Is4() || prefix->Bits() != 32) return {};
    std::string canonical = prefix->String();
    if (!Contains(out, canonical)) out.push_back(std::move(canonical));
  }
  return out;
}

}  // namespace detail

// Gives the plan as command lines without running them. It goes through darwinRouteSpecs, so no
// hand-off takes part, and input fields not named below keep their defaults.
std::pair<std::vector<std::string>, std::vector<std::string>> DarwinRoutePlan(
    const DarwinRoutePlanOptions& options) {
  const std::string address = options.TunAddr.substr(0, options.TunAddr.find('/'));
  std::vector<std::string> apply = {
      fmt::format("ifconfig {} inet {} {} up", options.TunName, address, address)};
  std::vector<std::string> cleanup;
  const auto specs = detail::darwinRouteSpecs({.tunName = options.TunName,
                                               .gw = options.Gateway,
                                               .physicalDev = options.PhysicalDev,
                                               .serverBypass = options.ServerBypass,
                                               .userBypass = options.UserBypass,
                                               .blockV6 = options.BlockV6});
  for (const auto& spec : specs) apply.push_back("route " + detail::Joined(spec.add));
  // Reverse order takes the catch-all halves out first, while the exceptions beneath them are
  // still in place.
  for (auto spec = specs.rbegin(); spec != specs.rend(); ++spec) {
    cleanup.push_back("route " + detail::Joined(spec->del));
  }
  return {std::move(apply), std::move(cleanup)};
}

std::string DarwinRoutePlanText(const DarwinRoutePlanOptions& options) {
  const auto [apply, cleanup] = DarwinRoutePlan(options);
  std::string out = "# dry-run only: no commands executed\n# apply\n";
  for (const auto& line : apply) out += line + "\n";
  out += "# cleanup\n";
  for (const auto& line : cleanup) out += line + "\n";
  return out;
}

}  // namespace trelm::supervisor
