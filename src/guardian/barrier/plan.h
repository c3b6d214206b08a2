// The kill switch as route commands: a host route per proxy server through the physical
// gateway, and reject routes for the four /2 blocks of each address family, longer than the
// default route and the Core's /1 capture halves and shorter than a server's /32. Planning
// only: nothing here touches the system.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_value.h"

namespace trelm::guardian {

// One planned system command.
struct Command {
  std::string Name;
  std::vector<std::string> Args;
  bool Optional = false;

  // The name and the arguments joined by single spaces.
  std::string String() const;
  bool operator==(const Command&) const = default;
};

// What one barrier protects with. A value: holders copy it before keeping or changing it.
struct BarrierContext {
  std::string Gateway;
  std::vector<std::string> ServerBypass;
  bool BlockIPv6 = false;
  bool RouterMode = false;
  // The barrier may stand without any server route; then no gateway is needed either.
  bool blockOnly = false;
  std::vector<std::string> onLinkIPv6;
  std::string uplinkDev;

  bool operator==(const BarrierContext&) const = default;
};

// The stored form ("Gateway", "ServerBypass", "BlockIPv6", "RouterMode"); the other fields
// are never written and read back empty.
base::json::Object ToJson(const BarrierContext& context);
base::Result<BarrierContext> ParseBarrierContext(std::string_view json_text);

struct ValidatedBarrier {
  std::string gateway;
  std::vector<std::string> server_bypass;
};

struct BarrierRoute {
  Command add;
  Command del;
};

struct BarrierPlan {
  std::vector<Command> install;
  std::vector<Command> bypass;
  std::vector<Command> removal;
};

base::Result<ValidatedBarrier> validateBarrierContext(const BarrierContext& context);
base::Result<BarrierPlan> PlanBarrier(const BarrierContext& context);
// Deletes the rejects first, then the server routes the Core did not take over.
base::Result<std::vector<Command>> PlanBarrierRelease(const std::vector<std::string>& transferred,
                                                      const BarrierContext& context);
base::Result<std::set<std::string>> canonicalBypassSet(const std::vector<std::string>& bypass);
std::vector<BarrierRoute> blockingBarrierRoutes(bool block_ipv6);
// Deletes all eight blocking routes, IPv6 included; needs no context.
std::vector<Command> PlanBlockingBarrierCleanup();
// The gateway of `route -n get default` output.
base::Result<std::string> parseDefaultGateway(std::string_view output);

}  // namespace trelm::guardian
