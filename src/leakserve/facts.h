// What the machine itself says before the leak check opens its page: default routes, resolvers
// and their egress, time zone and language, the product's own tunnel and protection, overlay
// networks, interfaces, the routing table and the VPN services. Every source is replaceable;
// a missing or failing source leaves its facts empty and the collection never fails.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "leakcheck/records.h"

namespace trelm::leakserve {

inline const base::Sentinel ErrNoRoute{"no route"};

inline constexpr base::Duration kDefaultFactsBudget = std::chrono::seconds(5);

// The product's own tunnel and protection, as the Guardian reports them.
struct TRELMRuntimeFacts {
  std::string TunInterface;
  std::string Protection;
  std::string UDPMode;
  std::string UDPTransport;
  std::string DNSAddress;  // where the Core's DNS listens, while it does
  bool operator==(const TRELMRuntimeFacts&) const = default;
};

struct FactDeps {
  // The interface that reaches the address; ErrNoRoute when no usable route does.
  std::function<base::Result<std::string>(const base::Context&, std::string_view destination, bool ipv6)> LookupRoute;
  std::function<base::Result<std::vector<std::string>>(const base::Context&)> InspectDNS;
  std::function<base::Result<TRELMRuntimeFacts>(const base::Context&)> GuardianStatus;
  std::function<base::Result<std::vector<leakcheck::RouteEntry>>(const base::Context&)> ListRoutes;
  std::function<std::map<std::string, leakcheck::InterfaceKind>()> ListInterfaceKinds;
  std::function<std::map<std::string, std::vector<std::string>>()> ListInterfaceAddrs;
  std::function<std::vector<std::string>()> ListOverlays;
  std::function<base::Result<std::vector<leakcheck::VPNService>>(const base::Context&)> ListVPNServices;
  // The environment the time zone and languages are read from; the process's when absent.
  std::function<std::string(std::string_view name)> Getenv;
};

leakcheck::LocalFacts CollectFacts(const base::Context& ctx, const FactDeps& deps);
// A budget of zero or less sets no deadline of its own.
leakcheck::LocalFacts CollectFactsWithBudget(const base::Context& ctx, const FactDeps& deps, base::Duration budget);

// The macOS sources: route lookups, the installer's DNS inspection with the resolver list as
// fallback, the Guardian and the Core, netstat, the interfaces, the overlays and scutil.
FactDeps LiveFactDeps();

namespace detail {

std::vector<leakcheck::RouteEntry> ParseDarwinRoutes(std::string_view table, std::string_view default_destination);
std::vector<leakcheck::VPNService> ParseSCUtilNCList(std::string_view text);
std::vector<std::string> ParseSCUtilDNS(std::string_view text);
struct SCUtilField {
  std::string key;
  std::string value;
};
std::optional<SCUtilField> SplitSCUtilField(std::string_view line);
bool IsNoRouteError(const base::Error& err);
std::string SystemTimezone(const std::function<std::string(std::string_view)>& getenv);
std::vector<std::string> SystemLanguages(const std::function<std::string(std::string_view)>& getenv);

}  // namespace detail

}  // namespace trelm::leakserve
