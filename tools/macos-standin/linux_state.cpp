/*
 * Reads Linux routes, links and addresses into the LinuxRoute and LinuxLink forms. Two paths lead
 * there: ReadRoutingState dumps links and routes through one routing socket, while ReadLinks runs
 * ip with a time limit, parses its JSON and hands that to ParseLinks. ParseRoutes does the same
 * conversion for route lists already held as JSON. Failures travel up as base errors, while single
 * entries that cannot be used are dropped from the lists.
 */
#include "linux_state.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/process.h"
#include "base/strings.h"
#include "kernel_routes.h"

namespace trelm::standin {
namespace {

// Also printed, in seconds, in RunIp's timeout message.
constexpr auto kIpTimeout = std::chrono::seconds(10);

// A missing key and a value of another type both give an empty string, so callers test for
// emptiness instead of handling errors.
std::string Text(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return {};
  return found->get<std::string>();
}

// Gives 0 when the key is missing or its value is not an integer, which matches the defaults of
// the numeric fields it fills.
long Number(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_number_integer()) return 0;
  return found->get<long>();
}

// Turns a run that ended unsuccessfully into an error carrying ip's own output, which RunIp by
// itself reports as a normal result with ok false.
base::Result<nlohmann::json> RunIpJson(const std::vector<std::string>& args) {
  auto run = RunIp(args);
  if (!run) return base::Fail(run.error());
  if (!run->ok) {
    return base::Fail(base::Errorf("ip {}: {}", base::JoinStrings(args, " "),
                                   base::TrimSpace(run->output)));
  }
  // An empty table prints nothing at all.
  if (base::TrimSpace(run->output).empty()) return nlohmann::json::array();
  // The parser throws on malformed text; the exception is turned into an error here so that
  // callers deal with base::Result alone.
  try {
    return nlohmann::json::parse(run->output);
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(base::Errorf("ip {}: unreadable output: {}",
                                   base::JoinStrings(args, " "), e.what()));
  }
}

}  // namespace

base::Result<std::vector<LinuxRoute>> ParseRoutes(const nlohmann::json& routes, bool ipv6) {
  if (!routes.is_array()) return base::Fail(base::Error("route list is not a JSON array"));
  std::vector<LinuxRoute> out;
  for (const auto& entry : routes) {
    if (!entry.is_object()) continue;
    LinuxRoute route;
    // An absent type leaves the default "unicast" in place, and an absent table below likewise
    // leaves "main".
    if (auto type = Text(entry, "type"); !type.empty()) route.type = type;
    // The family is passed in because ip prints "default" for both families; an entry whose
    // address turns out to be of the other one is skipped.
    const auto destination = ParseIpPrefix(Text(entry, "dst"), ipv6);
    if (!destination || destination->address.ipv6 != ipv6) continue;
    route.destination = *destination;
    route.gateway = Text(entry, "gateway");
    route.device = Text(entry, "dev");
    // A multipath route: the first hop stands for the route.
    if (const auto hops = entry.find("nexthops");
        route.device.empty() && hops != entry.end() && hops->is_array() && !hops->empty() &&
        hops->front().is_object()) {
      route.gateway = Text(hops->front(), "gateway");
      route.device = Text(hops->front(), "dev");
    }
    if (auto table = Text(entry, "table"); !table.empty()) route.table = table;
    route.protocol = Text(entry, "protocol");
    route.metric = Number(entry, "metric");
    out.push_back(std::move(route));
  }
  return out;
}

base::Result<std::vector<LinuxLink>> ParseLinks(const nlohmann::json& links) {
  if (!links.is_array()) return base::Fail(base::Error("link list is not a JSON array"));
  std::vector<LinuxLink> out;
  for (const auto& entry : links) {
    if (!entry.is_object()) continue;
    LinuxLink link;
    link.index = static_cast<int>(Number(entry, "ifindex"));
    link.name = Text(entry, "ifname");
    link.mtu = static_cast<int>(Number(entry, "mtu"));
    link.link_type = Text(entry, "link_type");
    link.mac = Text(entry, "address");
    // Flags and addresses are optional: a link without these arrays is kept with empty lists.
    if (const auto flags = entry.find("flags"); flags != entry.end() && flags->is_array()) {
      for (const auto& flag : *flags) {
        if (flag.is_string()) link.flags.push_back(flag.get<std::string>());
      }
    }
    if (const auto infos = entry.find("addr_info"); infos != entry.end() && infos->is_array()) {
      for (const auto& info : *infos) {
        if (!info.is_object()) continue;
        const std::string family = Text(info, "family");
        if (family != "inet" && family != "inet6") continue;
        LinuxAddress address;
        address.ipv6 = family == "inet6";
        address.local = Text(info, "local");
        // In an addr_info entry the key "address" holds the peer, whereas on the link itself the
        // same key holds the hardware address.
        address.peer = Text(info, "address");
        address.prefix_length = static_cast<int>(Number(info, "prefixlen"));
        address.broadcast = Text(info, "broadcast");
        address.scope = Text(info, "scope");
        link.addresses.push_back(std::move(address));
      }
    }
    if (link.name.empty()) continue;
    out.push_back(std::move(link));
  }
  return out;
}

// The pointer refers into the caller's vector, so it is valid only while that vector lives and is
// not changed; null means no link has exactly this name.
const LinuxLink* FindLink(const std::vector<LinuxLink>& links, std::string_view linux_name) {
  for (const auto& link : links) {
    if (link.name == linux_name) return &link;
  }
  return nullptr;
}

// A non-zero exit is not an error here: it comes back as ok false with the output, so callers can
// pass on ip's own message.
base::Result<IpRun> RunIp(const std::vector<std::string>& args) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kIpTimeout);
  base::ProcessSpec spec;
  spec.path = "ip";
  spec.args = args;
  spec.Combined();
  auto result = base::RunProcess(ctx, std::move(spec));
  cancel();
  if (!result) return base::Fail(result.error());
  // Checked before the exit status, so a run cut off by the time limit is reported as a timeout
  // and not as a failed command.
  if (result->context_ended) {
    return base::Fail(base::Errorf("ip {}: no answer within {}s", base::JoinStrings(args, " "),
                                   kIpTimeout.count()));
  }
  return IpRun{result->Success(), std::move(result->output)};
}

base::Result<RoutingState> ReadRoutingState(bool ipv6) {
  auto socket = rtnl::Socket::Open();
  if (!socket) return base::Fail(socket.error());
  // Links come first because DumpRoutes takes them as an argument; both dumps share the socket.
  auto links = DumpLinks(*socket);
  if (!links) return base::Fail(links.error());
  auto routes = DumpRoutes(*socket, ipv6, std::nullopt, *links);
  if (!routes) return base::Fail(routes.error());
  return RoutingState{std::move(*links), std::move(*routes)};
}

base::Result<std::vector<LinuxLink>> ReadLinks() {
  auto json = RunIpJson({"-j", "addr", "show"});
  if (!json) return base::Fail(json.error());
  return ParseLinks(*json);
}

}  // namespace trelm::standin
