// The machine half of `trelm explain`: what the resolver, the Core's runtime record and the
// routing table say about one target.
#include <string>

#include "base/strings.h"
#include "cli/diagnose/explain_command.h"
#include "embedded/embedded.h"
#include "supervisor/rules/explain.h"

namespace trelm::cli {
namespace {

constexpr std::string_view kDefaultFakeIPRange = "198.18.0.0/15";

// The first IPv4 address, else the first valid one; none when there is neither.
std::optional<base::IPAddr> firstUsableAddr(const std::vector<base::IPAddr>& addrs) {
  for (const base::IPAddr& addr : addrs) {
    // Taking IPv4 first matters to addRoutes, which asks for the bound route only with an IPv4
    // address.
    if (addr.Is4()) return addr;
  }
  for (const base::IPAddr& addr : addrs) {
    if (addr.IsValid()) return addr;
  }
  return std::nullopt;
}

void addAddresses(const base::Context& ctx, pathview::Facts& facts, std::string_view target,
                  const explainDeps& deps) {
  auto meta = supervisor::ExplainTarget(target);
  // A target that cannot be parsed leaves the address list empty and sets no resolver error.
  if (!meta) return;
  if (meta->IP.IsValid()) {
    facts.LiteralIP = true;
    facts.Addrs.push_back(meta->IP.Unmap());
    return;
  }
  auto answers = deps.resolve(ctx, meta->Domain);
  if (!answers) {
    facts.ResolveErr = answers.error().message();
    return;
  }
  for (const base::IPAddr& addr : *answers) facts.Addrs.push_back(addr.Unmap());
}

void addRuntime(const base::Context& ctx, pathview::Facts& facts, const explainDeps& deps) {
  auto runtime = deps.runtime(ctx);
  // Set before the early return, so the range is present even with no running Core.
  facts.FakeIP = fakeIPPrefixFrom(runtime ? runtime->FakeIPCIDR : std::string());
  if (!runtime) return;
  facts.CoreRunning = true;
  facts.TrelmTun = runtime->TunName;
  facts.TrelmTunKnown = !runtime->TunName.empty();
  for (const std::string& entry : runtime->ServerBypass) {
    // Entries that are not prefixes are skipped without an error.
    if (auto prefix = base::ParsePrefix(entry)) facts.ServerBypass.push_back(*prefix);
  }
}

std::vector<std::string> chinaLines() {
  std::vector<std::string> lines;
  for (std::string_view line : base::Split(base::TrimSpace(embedded::ChinaCIDR4List()), "\n")) {
    lines.emplace_back(base::TrimSpace(line));
  }
  return lines;
}

void addRoutes(const base::Context& ctx, pathview::Facts& facts, const explainDeps& deps) {
  // Asked even when there is no address to route, so the physical interface can still be reported.
  if (auto physical = deps.default_route(ctx)) facts.PhysicalDev = physical->interface;
  const auto addr = firstUsableAddr(facts.Addrs);
  if (!addr) return;
  const std::string text = addr->String();
  facts.Route = routeFact(deps.lookup_route(ctx, text, addr->Is6()));
  // The second lookup asks how the same address would travel through the physical interface, so it
  // needs one. For IPv6, or with no interface, Bound keeps its default value.
  if (!facts.PhysicalDev.empty() && addr->Is4()) {
    facts.Bound = routeFact(deps.bound_route(ctx, facts.PhysicalDev, text));
  }
}

}  // namespace

base::IPPrefix fakeIPPrefixFrom(std::string_view cidr) {
  if (auto prefix = base::ParsePrefix(base::TrimSpace(cidr))) return *prefix;
  return *base::ParsePrefix(kDefaultFakeIPRange);
}

pathview::RouteFact routeFact(const base::Result<hostnet::RouteSelection>& lookup) {
  if (lookup) {
    return {.Applicable = true, .Interface = lookup->interface, .Gateway = lookup->gateway, .Reject = lookup->reject};
  }
  if (base::Is(lookup.error(), hostnet::ErrRouteMissing)) return {.Applicable = true, .Missing = true};
  // Relies on the wording of the lookup's message: a platform without an implementation gives a
  // fact that does not apply, not an error to show. Changing that text there would break the
  // match.
  if (lookup.error().message().find("only implemented") != std::string::npos) return {};
  return {.Applicable = true, .Err = lookup.error().message()};
}

pathview::Facts collectPathFactsWith(const base::Context& ctx, std::string_view target, const explainDeps& deps) {
  pathview::Facts facts;
  facts.Target = std::string(target);
  // Addresses must be in place before addRoutes picks one, and the lookups of both steps share the
  // caller's context.
  addAddresses(ctx, facts, target, deps);
  addRuntime(ctx, facts, deps);
  if (auto china = pathview::ChinaSetFromList(chinaLines())) facts.China = std::move(*china);
  addRoutes(ctx, facts, deps);
  return facts;
}

}  // namespace trelm::cli
