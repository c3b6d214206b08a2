#include "supervisor/capture/route_plan.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/ip_addr.h"
#include "base/log.h"
#include "base/strings.h"
#include "hostnet/route_change.h"

namespace trelm::supervisor {
namespace detail {
namespace {

using Args = std::vector<std::string>;

constexpr const char* kIPv4Halves[] = {"0.0.0.0/1", "128.0.0.0/1"};
constexpr const char* kIPv6Halves[] = {"::/1", "8000::/1"};

bool Contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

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

void AppendBypass(std::vector<darwinRouteSpec>& specs, const std::vector<std::string>& cidrs,
                  const darwinPlanInput& input, bool server) {
  for (const auto& cidr : cidrs) {
    if (isIPv6Destination(cidr)) {
      if (!input.gateway6.empty()) specs.push_back(IPv6BypassSpec(cidr, input.gateway6));
      continue;
    }
    darwinRouteSpec spec = BypassSpec(cidr, input.gw);
    if (server && Contains(input.handoffBypasses, cidr)) {
      spec.adopt = {"-n", "change", "-net", cidr, input.gw};
    } else {
      spec.replace = true;
    }
    specs.push_back(std::move(spec));
  }
}

// The route's installation, or the "route %s: %w" failure of a required route. A skipped
// route (optional, or kept as it was) is an empty result.
base::Result<std::optional<darwinRouteSpec>> applyOne(const darwinRouteSpec& spec,
                                                      const routeRunner& run) {
  base::Status added = run(spec.add);
  bool adopted = false;
  if (!added && darwinRouteAlreadyExists(added.error())) {
    if (spec.keepExisting) {
      base::Log("a route already exists and is left as it is: route {}", Joined(spec.add));
      return std::optional<darwinRouteSpec>();
    }
    if (spec.replace) {
      (void)run(spec.del);
      added = run(spec.add);
    } else if (!spec.adopt.empty()) {
      added = run(spec.adopt);
      adopted = added.has_value();
    }
  }
  if (!added) {
    if (spec.optional) {
      base::Log("an optional route was not installed (skipped; protection is unaffected): "
                "route {}: {}",
                Joined(spec.add), added.error());
      return std::optional<darwinRouteSpec>();
    }
    return base::Fail(base::Errorf("route {}: {}", Joined(spec.add), added.error()));
  }
  darwinRouteSpec recorded = spec;
  recorded.adopted = adopted;
  return std::optional<darwinRouteSpec>(std::move(recorded));
}

// Runs fn for every index of the plan, forwards or backwards: an ordered route alone, after
// everything before it has finished; the routes between ordered ones at most
// kConcurrentRouteCommands at a time.
void forEachInPlanGroups(const std::vector<darwinRouteSpec>& specs, bool reverse,
                         const std::function<void(std::size_t)>& fn) {
  std::vector<std::size_t> order(specs.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = reverse ? order.size() - 1 - i : i;
  std::size_t at = 0;
  while (at < order.size()) {
    if (specs[order[at]].ordered) {
      fn(order[at++]);
      continue;
    }
    std::size_t end = at;
    while (end < order.size() && !specs[order[end]].ordered) ++end;
    std::atomic<std::size_t> next{at};
    const std::size_t workers = std::min(kConcurrentRouteCommands, end - at);
    std::vector<std::jthread> pool;
    for (std::size_t w = 0; w < workers; ++w) {
      pool.emplace_back([&] {
        for (std::size_t i = next++; i < end; i = next++) fn(order[i]);
      });
    }
    pool.clear();  // joins
    at = end;
  }
}

}  // namespace

bool isIPv6Destination(std::string_view cidr) { return cidr.find(':') != std::string_view::npos; }

std::vector<darwinRouteSpec> darwinRouteSpecsWithHandoff(const darwinPlanInput& input) {
  std::vector<darwinRouteSpec> specs;
  const std::string dev(base::TrimSpace(input.physicalDev));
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
  for (const char* half : kIPv4Halves) {
    specs.push_back({.add = {"-n", "add", "-net", half, "-interface", input.tunName},
                     .del = {"-n", "delete", "-net", half},
                     .ordered = true});
  }
  if (input.blockV6) {
    for (const char* half : kIPv6Halves) {
      specs.push_back({.add = {"-n", "add", "-inet6", "-net", half, "::1", "-reject"},
                       .del = {"-n", "delete", "-inet6", "-net", half},
                       .replace = true,
                       .ordered = true});
    }
  }
  return specs;
}

std::vector<darwinRouteSpec> darwinRouteSpecs(darwinPlanInput input) {
  input.handoffBypasses.clear();
  return darwinRouteSpecsWithHandoff(input);
}

bool darwinRouteAlreadyExists(const base::Error& err) {
  if (base::Is(err, hostnet::ErrDarwinRouteExists)) return true;
  const std::string text = base::ToLower(err.message());
  return text.find("file exists") != std::string::npos ||
         text.find("already exists") != std::string::npos;
}

applyOutcome applyDarwinRouteSpecs(const std::vector<darwinRouteSpec>& specs,
                                   const routeRunner& run, const base::Context& stop) {
  std::vector<std::optional<darwinRouteSpec>> installed(specs.size());
  std::mutex failure_mu;
  std::optional<std::pair<std::size_t, base::Error>> failure;
  std::atomic<bool> failed{false};
  const auto fail = [&](std::size_t index, base::Error err) {
    std::lock_guard lock(failure_mu);
    if (!failure || index < failure->first) failure.emplace(index, std::move(err));
    failed = true;
  };
  const auto apply = [&](std::size_t index) {
    if (failed) return;
    if (stop.Done()) {
      fail(index, *stop.Err());
      return;
    }
    auto outcome = applyOne(specs[index], run);
    if (!outcome) {
      fail(index, std::move(outcome.error()));
    } else {
      installed[index] = std::move(*outcome);
    }
  };
  forEachInPlanGroups(specs, /*reverse=*/false, apply);
  applyOutcome outcome;
  for (auto& spec : installed) {
    if (spec) outcome.done.push_back(std::move(*spec));
  }
  if (failure) outcome.status = base::Fail(std::move(failure->second));
  return outcome;
}

base::Status reinstallDarwinRoutes(const std::vector<darwinRouteSpec>& specs,
                                   const bypassLedger& ledger,
                                   const std::vector<std::string>& bypass,
                                   const routeRunner& runQuiet, const routeRunner& run) {
  dropBypassRoutesNotIn(ledger, bypass, run);
  ledger.add(bypass);
  for (const auto& spec : specs) {
    (void)runQuiet(spec.del);
    auto added = run(spec.add);
    if (added) continue;
    if (spec.optional) {
      base::Log("an optional route was not installed (skipped): route {}: {}", Joined(spec.add),
                added.error());
      continue;
    }
    return base::Fail(base::Errorf("route {}: {}", Joined(spec.add), added.error()));
  }
  return base::Ok();
}

void teardownDarwinRoutes(const std::vector<darwinRouteSpec>& done, const bypassLedger& ledger,
                          const routeRunner& run, const std::vector<std::string>& keep) {
  std::mutex gone_mu;
  std::set<std::string> gone;  // the joined delete arguments of routes now absent
  forEachInPlanGroups(done, /*reverse=*/true, [&](std::size_t index) {
    auto deleted = run(done[index].del);
    if (deleted || base::Is(deleted.error(), hostnet::ErrDarwinRouteNotInTable)) {
      std::lock_guard lock(gone_mu);
      gone.insert(Joined(done[index].del));
    }
  });
  std::vector<std::string> deleted_already;
  for (const auto& cidr : ledger.load()) {
    if (!Contains(keep, cidr) && gone.contains(Joined(bypassDeleteArgs(cidr)))) {
      deleted_already.push_back(cidr);
    }
  }
  if (!deleted_already.empty()) ledger.remove(deleted_already);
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
