/*
 * Plans and runs the route commands that move the IPv4 bypass routes and the interface-scoped
 * default to a new gateway. darwinUnderlayPlan validates both snapshots, compares their
 * generations, checks the bypass entries and only then builds the steps, so a bad entry is refused
 * before any command exists. executeDarwinUnderlayPlan runs the steps in order through the
 * caller's runner and stops at the first mandatory failure; routes changed by earlier steps stay
 * changed. Fallback, IgnoreMissing and Optional on each command carry the failure policy from
 * planner to executor.
 */
#include "supervisor/underlay/rebind_plan.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "supervisor/capture/capture_halves.h"
#include "supervisor/capture/route_plan.h"
#include "supervisor/capture/user_bypass.h"
#include "supervisor/underlay/recovery_error.h"

namespace trelm::supervisor::detail {

namespace {

std::string stepText(const darwinUnderlayCommand& step) {
  return fmt::format("{} {}", step.Name, base::JoinStrings(step.Args, " "));
}

base::Error underlayRebindFailed(const darwinUnderlayCommand& step, const base::Error& err) {
  return NewPathRecoveryError(kCodeUnderlayRebindFailed,
                              fmt::format("{}: {}", stepText(step), err.message()));
}

void logOptionalUnderlayRoute(const darwinUnderlayCommand& step, const base::Error& err) {
  base::Log("an optional route was not installed (skipped; recovery is unaffected): {}: {}",
            stepText(step), err.message());
}

// The -n flag goes before the subcommand and keeps route from turning addresses into names, a
// lookup that could wait on DNS while the network is changing.
darwinUnderlayCommand route(std::vector<std::string> args) {
  args.insert(args.begin(), "-n");
  return {.Name = "route", .Args = std::move(args)};
}

// Selects the strictness of checkBypass: direct entries must be IPv4, server entries must also be
// a /32, and user entries may have other lengths.
enum class bypassKind { direct, server, user };

// The canonical text of an IPv4 entry; nullopt for an IPv6 entry, which keeps its route.
base::Result<std::optional<std::string>> checkBypass(const std::string& text, bypassKind kind) {
  auto prefix = base::ParsePrefix(text);
  // Only a properly masked, unmapped IPv6 entry leaves here. One with host bits set falls through
  // and is refused by the IPv4 check below.
  if (prefix && prefix->Addr().Is6() && !prefix->Addr().Is4In6() && kind != bypassKind::direct &&
      *prefix == prefix->Masked()) {
    return std::optional<std::string>();
  }
  if (!prefix || *prefix != prefix->Masked() || !prefix->Addr().Is4()) {
    return base::Fail(base::Errorf("invalid IPv4 underlay bypass {}", base::Quote(text)));
  }
  if (kind == bypassKind::server && prefix->Bits() != 32) {
    return base::Fail(
        base::Errorf("server underlay bypass must be an exact IPv4 route: {}", base::Quote(text)));
  }
  if (forbiddenDarwinUnderlayPrefix(*prefix)) {
    return base::Fail(base::Errorf("capture or catch-all route is not an underlay bypass: {}",
                                   base::Quote(text)));
  }
  return std::optional<std::string>(prefix->String());
}

}  // namespace

bool forbiddenDarwinUnderlayPrefix(const base::IPPrefix& prefix) {
  const std::string text = prefix.String();
  return prefix.Bits() == 0 ||
         std::ranges::any_of(kIPv4CaptureHalves, [&](const char* half) { return text == half; });
}

base::Result<std::vector<std::string>> darwinUnderlayBypassPrefixes(
    const std::vector<std::string>& serverBypass, const std::vector<std::string>& userBypass) {
  auto user = ReadUserBypass(userBypass);
  if (!user) return base::Fail(user.error());
  std::set<std::string> out;
  auto collect = [&](const std::vector<std::string>& list, bypassKind kind) -> base::Status {
    for (const auto& entry : list) {
      auto checked = checkBypass(entry, kind);
      if (!checked) return base::Fail(checked.error());
      if (*checked) {
        out.insert(**checked);
      } else {
        base::Log("the IPv6 bypass route {} keeps its route: the underlay rebind moves IPv4 routes",
                  entry);
      }
    }
    return base::Ok();
  };
  if (auto s = collect(darwinDirectCIDRs, bypassKind::direct); !s) return base::Fail(s.error());
  if (auto s = collect(serverBypass, bypassKind::server); !s) return base::Fail(s.error());
  if (auto s = collect(*user, bypassKind::user); !s) return base::Fail(s.error());
  return std::vector<std::string>(out.begin(), out.end());
}

// The fallback serves a route that change could not find. Its delete may find nothing, but the add
// has no such excuse: if it fails, the prefix has no bypass and the rebind must fail.
darwinUnderlayCommand darwinUnderlayChange(const std::string& prefix, const std::string& gateway) {
  darwinUnderlayCommand step = route({"change", "-net", prefix, gateway});
  darwinUnderlayCommand remove = route({"delete", "-net", prefix});
  remove.IgnoreMissing = true;
  step.Fallback = {remove, route({"add", "-net", prefix, gateway})};
  return step;
}

// The main step deletes rather than changes, and the add sits last in Fallback, since adding over
// an existing scoped default would fail. For en0 to en1 the order is delete en1, delete en0, add
// en1. All of them are optional.
darwinUnderlayCommand darwinUnderlayScopedDefault(const std::string& interface,
                                                  const std::string& previousInterface,
                                                  const std::string& gateway) {
  auto deleteScoped = [](const std::string& name) {
    darwinUnderlayCommand step = route({"delete", "-ifscope", name, "default"});
    step.IgnoreMissing = true;
    step.Optional = true;
    return step;
  };
  darwinUnderlayCommand step = deleteScoped(interface);
  if (!previousInterface.empty() && previousInterface != interface) {
    step.Fallback.push_back(deleteScoped(previousInterface));
  }
  darwinUnderlayCommand add = route({"add", "-ifscope", interface, "default", gateway});
  add.Optional = true;
  step.Fallback.push_back(add);
  return step;
}

base::Result<darwinUnderlayPlanSteps> darwinUnderlayPlan(
    const UnderlaySnapshot& previous, const UnderlaySnapshot& next,
    const std::vector<std::string>& serverBypass, const std::vector<std::string>& userBypass) {
  // Snapshots are canonicalised again so that spacing, order or repeated prefixes do not look like
  // a new network.
  auto before = canonicalUnderlaySnapshot(previous.Interface, previous.Gateway, previous.LocalCIDRs);
  if (!before) return base::Fail(base::Errorf("invalid previous underlay: {}", before.error()));
  auto after = canonicalUnderlaySnapshot(next.Interface, next.Gateway, next.LocalCIDRs);
  if (!after) return base::Fail(base::Errorf("invalid next underlay: {}", after.error()));
  // Returns before the bypass lists are read, so an invalid entry goes unreported when nothing has
  // to move.
  if (underlayGeneration(*before) == underlayGeneration(*after)) return darwinUnderlayPlanSteps{};
  auto prefixes = darwinUnderlayBypassPrefixes(serverBypass, userBypass);
  if (!prefixes) return base::Fail(prefixes.error());
  std::string gateway = after->Gateway.String();
  darwinUnderlayPlanSteps plan;
  for (const auto& prefix : *prefixes) plan.push_back(darwinUnderlayChange(prefix, gateway));
  std::string interface(base::TrimSpace(next.Interface));
  if (!interface.empty()) {
    std::string was(base::TrimSpace(previous.Interface));
    // Placed last, so the mandatory bypass routes are done before the optional step starts.
    plan.push_back(darwinUnderlayScopedDefault(interface, was, gateway));
  }
  return plan;
}

// Matches the tool's words in lower case: "No such process" counts as missing, "File exists" does
// not.
bool darwinRouteMissing(const base::Error& err) {
  std::string text = base::ToLower(err.message());
  return text.contains("not in table") || text.contains("not found") ||
         text.contains("no such process");
}

namespace {
base::Status runFallbacks(const base::Context& ctx, const commandRunner& runner,
                          const darwinUnderlayCommand& main) {
  for (const auto& fallback : main.Fallback) {
    auto ran = runner(ctx, fallback.Name, fallback.Args);
    if (ran) continue;
    // Tested before Optional, so an absent scoped default is passed over without a log line.
    if (fallback.IgnoreMissing && darwinRouteMissing(ran.error())) continue;
    if (fallback.Optional) {
      logOptionalUnderlayRoute(fallback, ran.error());
      continue;
    }
    return base::Fail(underlayRebindFailed(fallback, ran.error()));
  }
  return base::Ok();
}
}  // namespace

base::Status executeDarwinUnderlayPlan(const base::Context& ctx, const commandRunner& runner,
                                       const darwinUnderlayPlanSteps& plan) {
  for (const auto& step : plan) {
    auto ran = runner(ctx, step.Name, step.Args);
    // An optional step that succeeded still goes on to its fallbacks: the scoped delete needs its
    // add to follow.
    if (ran && !step.Optional) continue;
    if (!ran && !darwinRouteMissing(ran.error())) {
      if (!step.Optional) return base::Fail(underlayRebindFailed(step, ran.error()));
      logOptionalUnderlayRoute(step, ran.error());
      // Skips the fallbacks too; when the scoped delete was denied, the add is not attempted.
      continue;
    }
    if (auto s = runFallbacks(ctx, runner, step); !s) return s;
  }
  return base::Ok();
}

}  // namespace trelm::supervisor::detail
