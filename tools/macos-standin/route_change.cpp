#include "route_change.h"

#include <cstdio>

#include "base/strings.h"
#include "platform/interface_names.h"
#include "scoped_table.h"

namespace trelm::standin {
namespace {

std::string LinuxVerb(const std::string& verb) {
  if (verb == "delete") return "del";
  return verb;
}

// The Linux message after its "RTNETLINK answers: " or "Error: " prefix.
std::string_view LinuxReason(std::string_view output) {
  std::string_view reason = base::TrimSpace(output);
  if (const auto newline = reason.rfind('\n'); newline != std::string_view::npos) {
    reason = reason.substr(newline + 1);
  }
  for (std::string_view prefix : {"RTNETLINK answers: ", "Error: "}) {
    if (reason.starts_with(prefix)) reason.remove_prefix(prefix.size());
  }
  if (reason.ends_with('.')) reason.remove_suffix(1);
  return reason;
}

std::string FamilyFlag(bool ipv6) { return ipv6 ? "-6" : "-4"; }

// The policy rule that sends traffic bound to the interface to its scoped table.
std::vector<std::string> ScopeRule(const std::string& verb, const std::string& device,
                                   int scope_index, bool ipv6) {
  const std::string table = ScopedTableName(scope_index);
  std::vector<std::string> args = {FamilyFlag(ipv6), "rule", verb, "oif", device, "lookup", table};
  if (verb != "show") args.insert(args.end(), {"pref", table});
  return args;
}

// Keeps bound traffic on the interface's scoped table before the main table.
base::Status EnsureScopeRule(const std::string& device, int scope_index, bool ipv6) {
  auto shown = RunIp(ScopeRule("show", device, scope_index, ipv6));
  if (!shown) return base::Fail(shown.error());
  if (shown->ok && !base::TrimSpace(shown->output).empty()) return base::Ok();
  auto added = RunIp(ScopeRule("add", device, scope_index, ipv6));
  if (!added) return base::Fail(added.error());
  if (!added->ok) {
    return base::Fail(base::Errorf("ip rule add oif {} lookup {}: {}", device,
                                   ScopedTableName(scope_index), base::TrimSpace(added->output)));
  }
  return base::Ok();
}

// The rule goes with the last scoped route of its family (or with a scoped add that failed),
// so removing what was added leaves the rules as they were. Best effort: its failure does
// not change the route command's answer.
void DropScopeRuleIfUnused(const std::string& device, int scope_index, bool ipv6) {
  auto left = RunIp({FamilyFlag(ipv6), "route", "show", "table", ScopedTableName(scope_index)});
  if (!left || !left->ok || !base::TrimSpace(left->output).empty()) return;
  // Without the rule the delete fails, which is as good.
  (void)RunIp(ScopeRule("del", device, scope_index, ipv6));
}

int Fail(const RouteRequest& request, const std::string& reason) {
  std::fprintf(stderr, "route: writing to routing socket: %s\n", reason.c_str());
  std::fflush(stderr);
  if (!request.quiet) std::printf("%s: %s\n", ChangeLine(request).c_str(), reason.c_str());
  return 1;
}

}  // namespace

std::string ChangeLine(const RouteRequest& request) {
  std::string line = fmt::format("{} {} {}", request.verb, request.host ? "host" : "net",
                                 request.destination_text);
  if (!request.gateway.empty()) line += ": gateway " + request.gateway;
  return line;
}

std::vector<std::string> IpRouteArgs(const RouteRequest& request, int scope_index) {
  std::vector<std::string> args = {request.ipv6 ? "-6" : "-4", "route",
                                   LinuxVerb(request.verb)};
  const bool deleting = request.verb == "delete";
  if (!deleting && request.reject) args.push_back("unreachable");
  if (!deleting && request.blackhole) args.push_back("blackhole");
  args.push_back(FormatIpAddress(request.destination.address) + "/" +
                 std::to_string(request.destination.length));
  if (!request.ifscope.empty()) {
    args.insert(args.end(), {"table", ScopedTableName(scope_index)});
  }
  if (deleting || request.reject || request.blackhole) return args;

  std::string device;
  if (request.gateway_is_interface) {
    device = platform::LinuxInterfaceName(request.gateway);
  } else if (!request.gateway.empty()) {
    auto gateway = ParseIpAddress(request.gateway);
    args.insert(args.end(), {"via", gateway ? FormatIpAddress({gateway->ipv6, gateway->bytes, {}})
                                            : request.gateway});
    if (gateway && !gateway->zone.empty()) device = platform::LinuxInterfaceName(gateway->zone);
  }
  // A scoped route leaves through its interface whatever the gateway.
  if (!request.ifscope.empty()) device = platform::LinuxInterfaceName(request.ifscope);
  if (!device.empty()) args.insert(args.end(), {"dev", device});
  return args;
}

std::string MacRouteError(const RouteRequest& request, std::string_view ip_output) {
  const std::string reason = base::ToLower(LinuxReason(ip_output));
  if (reason == "file exists") return "File exists";
  if (reason == "no such process" || reason == "no such file or directory") {
    return "not in table";
  }
  if (reason == "network is unreachable" || reason == "nexthop has invalid gateway") {
    return "Network is unreachable";
  }
  if (reason.starts_with("cannot find device")) return "bad address: " + request.gateway;
  return std::string(LinuxReason(ip_output));
}

int RouteChange(const RouteRequest& request) {
  if (request.verb != "delete" && request.gateway.empty() && !request.reject &&
      !request.blackhole) {
    std::fprintf(stderr, "%s\n", kRouteUsage);
    return kExitUsage;
  }
  // Only a route through or scoped to an interface needs the links: the rest saves the call.
  base::Result<std::vector<LinuxLink>> links;
  if (request.gateway_is_interface || !request.ifscope.empty()) links = ReadLinks();
  if (!links) {
    std::fprintf(stderr, "route: %s\n", links.error().message().c_str());
    return 1;
  }
  auto known = [&](const std::string& mac_name) {
    return FindLink(*links, platform::LinuxInterfaceName(mac_name));
  };
  if (request.gateway_is_interface && known(request.gateway) == nullptr) {
    std::fprintf(stderr, "route: bad address: %s\n", request.gateway.c_str());
    return kExitNoHost;
  }
  int scope_index = 0;
  if (!request.ifscope.empty()) {
    const LinuxLink* scope = known(request.ifscope);
    if (scope == nullptr) {
      std::fprintf(stderr, "route: bad address: %s\n", request.ifscope.c_str());
      return kExitNoHost;
    }
    scope_index = scope->index;
    if (request.verb != "delete") {
      if (auto ruled = EnsureScopeRule(scope->name, scope_index, request.ipv6); !ruled) {
        return Fail(request, ruled.error().message());
      }
    }
  }
  auto run = RunIp(IpRouteArgs(request, scope_index));
  const bool added = request.verb != "delete" && run && run->ok;
  if (!request.ifscope.empty() && !added) {
    DropScopeRuleIfUnused(platform::LinuxInterfaceName(request.ifscope), scope_index,
                          request.ipv6);
  }
  if (!run) return Fail(request, run.error().message());
  if (!run->ok) return Fail(request, MacRouteError(request, run->output));
  if (!request.quiet) std::printf("%s\n", ChangeLine(request).c_str());
  return 0;
}

}  // namespace trelm::standin
