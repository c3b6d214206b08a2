#include "supervisor/capture/route_plan.h"

#include <algorithm>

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
      if (input.gateway6.empty()) continue;
      darwinRouteSpec spec = IPv6BypassSpec(cidr, input.gateway6);
      spec.keepDirect = !server;
      specs.push_back(std::move(spec));
      continue;
    }
    darwinRouteSpec spec = BypassSpec(cidr, input.gw);
    if (server && Contains(input.handoffBypasses, cidr)) {
      spec.adopt = {"-n", "change", "-net", cidr, input.gw};
    } else {
      spec.replace = true;
      spec.keepDirect = !server;
    }
    specs.push_back(std::move(spec));
  }
}

// The prefix a spec's `add` names after "-net"; empty for the scoped default.
std::string Destination(const darwinRouteSpec& spec) {
  for (std::size_t i = 0; i + 1 < spec.add.size(); ++i) {
    if (spec.add[i] == "-net") return spec.add[i + 1];
  }
  return {};
}

bool Planned(const std::vector<darwinRouteSpec>& specs, const routeDeleteArgs& del) {
  return std::any_of(specs.begin(), specs.end(),
                     [&](const darwinRouteSpec& spec) { return spec.del == del; });
}

enum class installResult { installed, adopted, leftAlone, skipped, failed };

struct installOutcome {
  installResult result;
  base::Status status;
};

// An existing route found by the add: left alone when the spec keeps it, taken over when it
// can be adopted, replaced when it is not direct; `added` then holds the retry's result.
installResult ResolveExisting(const darwinRouteSpec& spec, const routeInstallContext& context,
                              base::Status& added) {
  if (spec.keepExisting) {
    base::Log("a route already exists and is left as it is: route {}", Joined(spec.add));
    return installResult::leftAlone;
  }
  if (spec.keepDirect) {
    const std::string destination = Destination(spec);
    if (context.direct && context.direct(destination, isIPv6Destination(destination))) {
      base::Log("a route already exists and is left as it is: route {}", Joined(spec.add));
      if (context.ledger != nullptr) context.ledger->remove({destination});
      return installResult::leftAlone;
    }
    (void)context.run(spec.del);
    added = context.run(spec.add);
    return installResult::installed;
  }
  if (!spec.adopt.empty()) {
    added = context.run(spec.adopt);
    return installResult::adopted;
  }
  return installResult::installed;
}

// One route as the first capture installs it, recorded once it is in place.
installOutcome InstallSpec(const darwinRouteSpec& spec, const routeInstallContext& context) {
  if (spec.replace && !spec.keepDirect) (void)context.run(spec.del);
  base::Status added = context.run(spec.add);
  installResult result = installResult::installed;
  if (!added && darwinRouteAlreadyExists(added.error())) {
    result = ResolveExisting(spec, context, added);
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
  if (context.record != nullptr) context.record->add(spec.del);
  return {result, base::Ok()};
}

// A route this capture installed earlier, deleted and added again.
base::Status ReinstallRecorded(const darwinRouteSpec& spec, const routeRunner& runQuiet,
                               const routeInstallContext& context) {
  (void)runQuiet(spec.del);
  auto added = context.run(spec.add);
  if (added) return base::Ok();
  context.record->remove(spec.del);
  if (spec.optional) {
    base::Log("an optional route was not installed (skipped): route {}: {}", Joined(spec.add),
              added.error());
    return base::Ok();
  }
  return base::Fail(base::Errorf("route {}: {}", Joined(spec.add), added.error()));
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
                     .del = {"-n", "delete", "-net", half}});
  }
  if (input.blockV6) {
    for (const char* half : kIPv6Halves) {
      specs.push_back({.add = {"-n", "add", "-inet6", "-net", half, "::1", "-reject"},
                       .del = {"-n", "delete", "-inet6", "-net", half},
                       .replace = true});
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
                                   const routeInstallContext& context) {
  applyOutcome outcome;
  for (const auto& spec : specs) {
    auto installed = InstallSpec(spec, context);
    if (installed.result == installResult::failed) {
      outcome.status = std::move(installed.status);
      return outcome;
    }
    if (installed.result == installResult::leftAlone ||
        installed.result == installResult::skipped) {
      continue;
    }
    darwinRouteSpec recorded = spec;
    recorded.adopted = installed.result == installResult::adopted;
    outcome.done.push_back(std::move(recorded));
  }
  return outcome;
}

base::Status reinstallDarwinRoutes(const std::vector<darwinRouteSpec>& specs,
                                   const bypassLedger& ledger,
                                   const std::vector<std::string>& bypass,
                                   const routeRunner& runQuiet,
                                   const routeInstallContext& context) {
  dropBypassRoutesNotIn(ledger, bypass, context.run);
  ledger.add(bypass);
  for (const auto& spec : specs) {
    if (context.record->has(spec.del)) {
      if (auto reinstalled = ReinstallRecorded(spec, runQuiet, context); !reinstalled) {
        return reinstalled;
      }
      continue;
    }
    auto installed = InstallSpec(spec, context);
    if (installed.result == installResult::failed) return std::move(installed.status);
  }
  for (const auto& del : context.record->routes()) {
    if (Planned(specs, del)) continue;
    (void)runQuiet(del);
    context.record->remove(del);
  }
  return base::Ok();
}

void teardownDarwinRoutes(captureRouteRecord& record, const bypassLedger& ledger,
                          const routeRunner& run, const std::vector<std::string>& keep) {
  removeRecordedRoutes(record, run, "");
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
