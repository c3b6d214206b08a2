/*
 * Computes the barrier's route commands as plain data; nothing here runs them. A BarrierContext is
 * validated first, then turned into pairs of add and delete commands: host routes to the servers
 * through the gateway, and reject routes over the blocked ranges. The planning functions arrange
 * those same pairs for install, removal, release and cleanup, so an add and its delete are defined
 * side by side. Apart from that, parseDefaultGateway extracts a usable gateway address from the
 * system's route output.
 */
#include "guardian/barrier/plan.h"

#include <fmt/format.h>

#include <algorithm>

#include "barriercidr/barriercidr.h"
#include "base/ip_addr.h"
#include "base/json_reader.h"
#include "base/quote.h"
#include "base/strings.h"
#include "guardian/barrier/default_route.h"
#include "guardianapi/requests.h"

namespace trelm::guardian {
namespace json = base::json;

namespace {

Command Route(std::vector<std::string> args) { return Command{"route", std::move(args), false}; }

const std::vector<std::string>& PublicIPv4Blocks() {
  static const std::vector<std::string> blocks = barriercidr::Blocking().ipv4;
  return blocks;
}

const std::vector<std::string>& PublicIPv6Blocks() {
  static const std::vector<std::string> blocks = barriercidr::Blocking().ipv6;
  return blocks;
}

// The canonical "a.b.c.d/32" of an IPv4 host prefix, or nothing.
std::optional<std::string> CanonicalIPv4Host(std::string_view entry) {
  auto prefix = base::ParsePrefix(entry);
  if (!prefix || !prefix->Addr().Is4() || prefix->Bits() != 32) return std::nullopt;
  return prefix->String();
}

// PlanBarrierRelease reads the prefix back from index 3 of the delete command, so the argument
// order here cannot change on its own.
BarrierRoute ServerRoute(const std::string& prefix, const std::string& gateway) {
  return {Route({"-n", "add", "-net", prefix, gateway}), Route({"-n", "delete", "-net", prefix})};
}

std::vector<BarrierRoute> ServerRoutes(const ValidatedBarrier& barrier) {
  std::vector<BarrierRoute> routes;
  for (const auto& prefix : barrier.server_bypass) {
    routes.push_back(ServerRoute(prefix, barrier.gateway));
  }
  return routes;
}

}  // namespace

std::string Command::String() const {
  std::string out = Name;
  for (const auto& arg : Args) out += " " + arg;
  return out;
}

json::Object ToJson(const BarrierContext& context) {
  json::Object out;
  // blockOnly is left out here and in ParseBarrierContext, so the JSON form does not carry it.
  out.Add("Gateway", context.Gateway)
      .Add("ServerBypass", json::NullIfEmpty(json::ArrayOf(context.ServerBypass)))
      .Add("BlockIPv6", context.BlockIPv6)
      .Add("RouterMode", context.RouterMode);
  return out;
}

base::Result<BarrierContext> ParseBarrierContext(std::string_view json_text) {
  nlohmann::json tree;
  auto f = json::ParseFields(json_text, "BarrierContext", tree);
  if (!f) return base::Fail(f.error());
  BarrierContext c;
  if (auto read = json::FirstFailure(
          {f->Read("Gateway", c.Gateway), f->Read("ServerBypass", c.ServerBypass),
           f->Read("BlockIPv6", c.BlockIPv6), f->Read("RouterMode", c.RouterMode)});
      !read) {
    return base::Fail(read.error());
  }
  return c;
}

base::Result<ValidatedBarrier> validateBarrierContext(const BarrierContext& context) {
  if (context.ServerBypass.empty()) {
    // Without servers there is nothing to route, so a block-only context passes with its gateway
    // unchecked and left empty in the result; PlanBarrier then yields the blocks alone.
    if (context.blockOnly) return ValidatedBarrier{};
    return base::Fail(base::Error("server bypass required"));
  }
  auto gateway = guardianapi::ParseUsableIPv4(context.Gateway);
  if (!gateway) return base::Fail(base::Wrap(gateway.error(), "invalid barrier gateway"));
  ValidatedBarrier validated{.gateway = *gateway, .server_bypass = {}};
  for (const auto& entry : context.ServerBypass) {
    auto canonical = CanonicalIPv4Host(entry);
    if (!canonical) {
      return base::Fail(base::Errorf("invalid IPv4 /32 server bypass {}", base::Quote(entry)));
    }
    auto& list = validated.server_bypass;
    // Duplicates are compared in canonical form and the first keeps its place, so one host gives
    // one route and the caller's order stands.
    if (std::find(list.begin(), list.end(), *canonical) == list.end()) list.push_back(*canonical);
  }
  return validated;
}

std::vector<BarrierRoute> blockingBarrierRoutes(bool block_ipv6) {
  std::vector<BarrierRoute> routes;
  for (const auto& block : PublicIPv4Blocks()) {
    routes.push_back({Route({"-n", "add", "-net", block, "127.0.0.1", "-reject"}),
                      Route({"-n", "delete", "-net", block})});
  }
  if (!block_ipv6) return routes;
  for (const auto& block : PublicIPv6Blocks()) {
    routes.push_back({Route({"-n", "add", "-inet6", "-net", block, "::1", "-reject"}),
                      Route({"-n", "delete", "-inet6", "-net", block})});
  }
  return routes;
}

base::Result<BarrierPlan> PlanBarrier(const BarrierContext& context) {
  auto validated = validateBarrierContext(context);
  if (!validated) return base::Fail(validated.error());
  std::vector<BarrierRoute> routes = ServerRoutes(*validated);
  BarrierPlan plan;
  // Taken before the blocks are appended, so bypass holds the server routes alone.
  for (const auto& route : routes) plan.bypass.push_back(route.add);
  for (auto& route : blockingBarrierRoutes(context.BlockIPv6)) routes.push_back(std::move(route));
  for (const auto& route : routes) plan.install.push_back(route.add);
  // Reverse order keeps the server routes until the blocks are gone. With server S and blocks B1
  // and B2, install is S, B1, B2 and removal is B2, B1, S; deleting S first would cut the server
  // off while the blocks still stood.
  for (auto it = routes.rbegin(); it != routes.rend(); ++it) plan.removal.push_back(it->del);
  return plan;
}

// The canonical text matches the prefix in the delete commands, so PlanBarrierRelease can compare
// strings. One bad entry fails the whole set, so no release is planned from a partly read list.
base::Result<std::set<std::string>> canonicalBypassSet(const std::vector<std::string>& bypass) {
  std::set<std::string> set;
  for (const auto& entry : bypass) {
    auto canonical = CanonicalIPv4Host(entry);
    if (!canonical) {
      return base::Fail(
          base::Errorf("invalid transferred IPv4 /32 server bypass {}", base::Quote(entry)));
    }
    set.insert(*canonical);
  }
  return set;
}

base::Result<std::vector<Command>> PlanBarrierRelease(const std::vector<std::string>& transferred,
                                                      const BarrierContext& context) {
  auto validated = validateBarrierContext(context);
  if (!validated) return base::Fail(validated.error());
  auto owned_by_core = canonicalBypassSet(transferred);
  if (!owned_by_core) return base::Fail(owned_by_core.error());
  std::vector<Command> release;
  const auto blocks = blockingBarrierRoutes(context.BlockIPv6);
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) release.push_back(it->del);
  const auto servers = ServerRoutes(*validated);
  for (auto it = servers.rbegin(); it != servers.rend(); ++it) {
    // A transferred server keeps its route. With servers A and B and A transferred, the blocks go
    // first, then B is deleted and A stays.
    if (!owned_by_core->contains(it->del.Args[3])) release.push_back(it->del);
  }
  return release;
}

std::vector<Command> PlanBlockingBarrierCleanup() {
  std::vector<Command> cleanup;
  // No context says whether IPv6 was blocked, so its ranges are included regardless, and some
  // deletes may find no route to remove.
  const auto blocks = blockingBarrierRoutes(true);
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) cleanup.push_back(it->del);
  return cleanup;
}

base::Result<std::string> parseDefaultGateway(std::string_view output) {
  const DefaultRouteLines route = ReadDefaultRoute(output);
  if (!route.gateway.empty()) {
    auto gateway = guardianapi::ParseUsableIPv4(route.gateway);
    // A gateway that is present but unusable, such as "fe80::1%en0", ends here and does not fall
    // through to the interface message below.
    if (!gateway) return base::Fail(base::Wrap(gateway.error(), "invalid default gateway"));
    return *gateway;
  }
  if (!route.interface.empty()) {
    return base::Fail(base::Errorf(
        "default route via {} has no gateway (point-to-point tunnel: another VPN likely owns "
        "the default route)",
        route.interface));
  }
  return base::Fail(base::Error("default gateway not found"));
}

}  // namespace trelm::guardian
