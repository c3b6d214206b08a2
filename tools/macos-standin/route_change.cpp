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

// Keeps bound traffic on the interface's scoped table before the main table.
base::Status EnsureScopeRule(const std::string& device, int scope_index) {
  const std::string table = ScopedTableName(scope_index);
  auto shown = RunIp({"rule", "show", "oif", device, "lookup", table});
  if (!shown) return base::Fail(shown.error());
  if (shown->ok && !base::TrimSpace(shown->output).empty()) return base::Ok();
  auto added = RunIp({"rule", "add", "oif", device, "lookup", table, "pref", table});
  if (!added) return base::Fail(added.error());
  if (!added->ok) {
    return base::Fail(base::Errorf("ip rule add oif {} lookup {}: {}", device, table,
                                   base::TrimSpace(added->output)));
  }
  return base::Ok();
}

// The rule goes with the last route of its table, so a delete leaves the rules as they were
// before the first scoped add.
void DropScopeRuleWhenEmpty(const std::string& device, int scope_index) {
  const std::string table = ScopedTableName(scope_index);
  for (const char* family : {"-4", "-6"}) {
    auto shown = RunIp({family, "route", "show", "table", table});
    if (!shown) return;
    // The kernel drops a table with its last route ("FIB table does not exist").
    const bool empty = shown->ok ? base::TrimSpace(shown->output).empty()
                                 : shown->output.find("does not exist") != std::string::npos;
    if (!empty) return;
  }
  (void)RunIp({"rule", "del", "oif", device, "lookup", table, "pref", table});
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
  // Only a request that names an interface needs the interface list (one `ip` run less for
  // every plain network route).
  std::vector<LinuxLink> links;
  if (request.gateway_is_interface || !request.ifscope.empty()) {
    auto read = ReadLinks();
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
  std::string scope_device;
  if (!request.ifscope.empty()) {
    const LinuxLink* scope = known(request.ifscope);
    if (scope == nullptr) {
      std::fprintf(stderr, "route: bad address: %s\n", request.ifscope.c_str());
      return kExitNoHost;
    }
    scope_index = scope->index;
    scope_device = scope->name;
    if (request.verb != "delete") {
      if (auto ruled = EnsureScopeRule(scope->name, scope_index); !ruled) {
        return Fail(request, ruled.error().message());
      }
    }
  }
  auto run = RunIp(IpRouteArgs(request, scope_index));
  if (!run) return Fail(request, run.error().message());
  if (!run->ok) return Fail(request, MacRouteError(request, run->output));
  if (request.verb == "delete" && !scope_device.empty()) {
    DropScopeRuleWhenEmpty(scope_device, scope_index);
  }
  if (!request.quiet) std::printf("%s\n", ChangeLine(request).c_str());
  return 0;
}

}  // namespace trelm::standin
