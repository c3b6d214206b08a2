#include "route_change.h"

#include <algorithm>
#include <cstdio>

#include "base/strings.h"
#include "platform/interface_names.h"
#include "scoped_table.h"

namespace trelm::standin {
namespace {

using Verb = KernelRouteChange::Verb;

// A change is a replace: one atomic kernel operation, so the route is never absent for a
// moment (whether it exists at all is checked first, as macOS refuses a change of a missing
// route).
Verb LinuxVerb(const std::string& verb) {
  if (verb == "delete") return Verb::kDelete;
  if (verb == "change") return Verb::kReplace;
  return Verb::kAdd;
}

int TableOf(const RouteRequest& request, int scope_index) {
  return request.ifscope.empty() ? kMainTable : ScopedTable(scope_index);
}

// The table's route of exactly the request's destination, the one in effect (lowest metric)
// when Linux keeps several; none when there is none. macOS keeps one route per destination.
base::Result<std::optional<LinuxRoute>> RouteOfDestination(rtnl::Socket& socket,
                                                           const RouteRequest& request,
                                                           int scope_index) {
  auto routes =
      DumpRoutes(socket, request.ipv6, TableOf(request, scope_index), std::vector<LinuxLink>{});
  if (!routes) return base::Fail(routes.error());
  std::optional<LinuxRoute> found;
  for (LinuxRoute& route : *routes) {
    if (route.destination != request.destination) continue;
    if (!found || route.metric < found->metric) found = std::move(route);
  }
  return found;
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

// The policy rule that sends traffic bound to the interface to its scoped table.
InterfaceRule ScopeRule(const std::string& device, int scope_index, bool ipv6) {
  return {.ipv6 = ipv6,
          .device = device,
          .table = ScopedTable(scope_index),
          .priority = ScopedTable(scope_index)};
}

// Keeps bound traffic on the interface's scoped table before the main table.
base::Status EnsureScopeRule(rtnl::Socket& socket, const InterfaceRule& rule) {
  auto present = HasInterfaceRule(socket, rule);
  if (!present) return base::Fail(present.error());
  if (*present) return base::Ok();
  auto added = AddInterfaceRule(socket, rule);
  if (!added) return base::Fail(added.error());
  if (added->error != 0) {
    return base::Fail(base::Errorf("ip rule add oif {} lookup {}: {}", rule.device, rule.table,
                                   added->reason));
  }
  return base::Ok();
}

// The rule goes with the last scoped route of its family (or with a scoped add that failed),
// so removing what was added leaves the rules as they were. Best effort: its failure does
// not change the route command's answer.
void DropScopeRuleIfUnused(rtnl::Socket& socket, const InterfaceRule& rule) {
  auto left = DumpRoutes(socket, rule.ipv6, rule.table, std::vector<LinuxLink>{});
  if (!left || !left->empty()) return;
  // Without the rule the delete fails, which is as good.
  (void)DeleteInterfaceRule(socket, rule);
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

KernelRouteChange KernelChangeOf(const RouteRequest& request, int scope_index) {
  KernelRouteChange change{.verb = LinuxVerb(request.verb),
                           .ipv6 = request.ipv6,
                           .destination = request.destination,
                           .table = TableOf(request, scope_index)};
  const bool deleting = change.verb == Verb::kDelete;
  if (!deleting && request.reject) change.type = "unreachable";
  if (!deleting && request.blackhole) change.type = "blackhole";
  if (deleting || request.reject || request.blackhole) return change;

  if (request.gateway_is_interface) {
    change.device = platform::LinuxInterfaceName(request.gateway);
  } else if (auto gateway = ParseIpAddress(request.gateway)) {
    if (!gateway->zone.empty()) change.device = platform::LinuxInterfaceName(gateway->zone);
    gateway->zone.clear();
    change.gateway = *gateway;
  }
  // A scoped route leaves through its interface whatever the gateway.
  if (!request.ifscope.empty()) change.device = platform::LinuxInterfaceName(request.ifscope);
  return change;
}

std::string MacRouteError(const RouteRequest& request, std::string_view linux_reason) {
  const std::string reason = base::ToLower(LinuxReason(linux_reason));
  if (reason == "file exists") return "File exists";
  if (reason == "no such process" || reason == "no such file or directory" ||
      reason == "fib table does not exist") {
    return "not in table";
  }
  if (reason == "network is unreachable" || reason == "nexthop has invalid gateway") {
    return "Network is unreachable";
  }
  if (reason.starts_with("cannot find device")) return "bad address: " + request.gateway;
  return std::string(LinuxReason(linux_reason));
}

int RouteChange(const RouteRequest& request) {
  if (request.verb != "delete" && request.gateway.empty() && !request.reject &&
      !request.blackhole) {
    std::fprintf(stderr, "%s\n", kRouteUsage);
    return kExitUsage;
  }
  auto socket = rtnl::Socket::Open();
  if (!socket) {
    std::fprintf(stderr, "route: %s\n", socket.error().message().c_str());
    return 1;
  }
  // The interfaces are read only when the request names one.
  std::vector<LinuxLink> links;
  if (request.gateway_is_interface || !request.ifscope.empty()) {
    auto read = DumpLinks(*socket);
    if (!read) {
      std::fprintf(stderr, "route: %s\n", read.error().message().c_str());
      return 1;
    }
    links = std::move(*read);
  }
  auto known = [&](const std::string& mac_name) {
    return FindLink(links, platform::LinuxInterfaceName(mac_name));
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
  }
  // Checked before the scope rule is put in place, so a refused change leaves no rule behind.
  // As on macOS, a destination has one route: an add finds it taken, a change replaces its next
  // hop and keeps the rest of it, so a change back puts the route back as it was.
  KernelRouteChange change = KernelChangeOf(request, scope_index);
  if (request.verb == "add") {
    // A scoped table that holds no route yet cannot be read: nothing is taken there.
    auto existing = RouteOfDestination(*socket, request, scope_index);
    if (existing && *existing) return Fail(request, "File exists");
  } else if (request.verb == "change") {
    auto existing = RouteOfDestination(*socket, request, scope_index);
    if (!existing) return Fail(request, existing.error().message());
    if (!*existing) return Fail(request, "not in table");
    change.metric = (*existing)->metric;
    change.protocol = (*existing)->protocol;
  }
  if (request.hopcount) change.metric = *request.hopcount;
  const InterfaceRule rule =
      ScopeRule(platform::LinuxInterfaceName(request.ifscope), scope_index, request.ipv6);
  if (!request.ifscope.empty() && request.verb != "delete") {
    if (auto ruled = EnsureScopeRule(*socket, rule); !ruled) {
      return Fail(request, ruled.error().message());
    }
  }
  auto answer = ApplyRouteChange(*socket, change);
  const bool added = request.verb != "delete" && answer && answer->error == 0;
  if (!request.ifscope.empty() && !added) DropScopeRuleIfUnused(*socket, rule);
  if (!answer) return Fail(request, answer.error().message());
  if (answer->error != 0) return Fail(request, MacRouteError(request, answer->reason));
  if (!request.quiet) std::printf("%s\n", ChangeLine(request).c_str());
  return 0;
}

}  // namespace trelm::standin
