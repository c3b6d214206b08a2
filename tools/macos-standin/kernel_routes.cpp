/*
 * Translates between the plain structs of the header and routing netlink messages, in both
 * directions. A change becomes one message, a fixed header followed by attributes, and the
 * socket's answer goes back to the caller. A dump sends a request and turns each record into a
 * struct or skips it; if it fails, what was collected so far is dropped and the error returned.
 * Links have to be dumped before routes, since a route record carries a device index that is
 * resolved through the list the caller passes in. Nothing is kept between calls.
 */
#include "kernel_routes.h"

#include <cstdlib>

#include <linux/fib_rules.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cerrno>
#include <cstring>

namespace trelm::standin {
namespace {

// The names `ip` gives route types and protocols (its own tables and rt_protos).
constexpr std::pair<int, const char*> kTypeNames[] = {
    {RTN_UNSPEC, "none"},           {RTN_UNICAST, "unicast"},   {RTN_LOCAL, "local"},
    {RTN_BROADCAST, "broadcast"},   {RTN_ANYCAST, "anycast"},   {RTN_MULTICAST, "multicast"},
    {RTN_BLACKHOLE, "blackhole"},   {RTN_UNREACHABLE, "unreachable"},
    {RTN_PROHIBIT, "prohibit"},     {RTN_THROW, "throw"},       {RTN_NAT, "nat"},
    {RTN_XRESOLVE, "xresolve"},
};
// Number 3, RTPROT_BOOT, has no entry: RouteOf leaves the protocol empty for it and ProtocolNumber
// turns an empty name back into it.
constexpr std::pair<int, const char*> kProtocolNames[] = {
    {0, "unspec"},   {1, "redirect"},  {2, "kernel"},   {4, "static"}, {8, "gated"},
    {9, "ra"},       {10, "mrt"},      {11, "zebra"},   {12, "bird"},  {13, "dnrouted"},
    {14, "xorp"},    {15, "ntk"},      {16, "dhcp"},    {18, "keepalived"},
    {42, "babel"},   {99, "openr"},    {186, "bgp"},    {187, "isis"}, {188, "ospf"},
    {189, "rip"},    {192, "eigrp"},
};

// A number without a name comes back as decimal text, so nothing is lost: protocol 77 gives "77",
// which ProtocolNumber reads back as 77.
std::string NameOf(const auto& names, int value) {
  for (const auto& [number, name] : names) {
    if (number == value) return name;
  }
  return std::to_string(value);
}

// The inverse of NameOf for protocols. Text that is neither a known name nor a number ends as 0,
// the number of "unspec".
int ProtocolNumber(const std::string& name) {
  if (name.empty()) return RTPROT_BOOT;
  for (const auto& [number, known] : kProtocolNames) {
    if (name == known) return number;
  }
  return std::atoi(name.c_str());
}

// A name that is not in the table counts as unicast; decimal text is not read here.
int TypeNumber(const std::string& name) {
  for (const auto& [number, known] : kTypeNames) {
    if (name == known) return number;
  }
  return RTN_UNICAST;
}

// DumpRoutes compares tables by this text, so the wanted table and the table of a route must both
// pass through here: 254 gives "main", 100 gives "100".
std::string TableName(std::uint32_t table) {
  switch (table) {
    case RT_TABLE_UNSPEC: return "unspec";
    case RT_TABLE_DEFAULT: return "default";
    case RT_TABLE_MAIN: return "main";
    case RT_TABLE_LOCAL: return "local";
    default: return std::to_string(table);
  }
}

// An index the list does not have, such as that of a link created after the list was read, gives
// "if7" for 7 rather than an empty name, which in a route means no device.
std::string DeviceName(const std::vector<LinuxLink>& links, std::uint32_t index) {
  for (const auto& link : links) {
    if (link.index == static_cast<int>(index)) return link.name;
  }
  return "if" + std::to_string(index);
}

int Family(bool ipv6) { return ipv6 ? AF_INET6 : AF_INET; }
std::size_t AddressSize(bool ipv6) { return ipv6 ? 16 : 4; }

// The family decides how many bytes are read, 4 or 16. A shorter value, an empty one included,
// gives an empty string instead of a read past its end.
std::string AddressText(std::span<const std::byte> value, bool ipv6) {
  if (value.size() < AddressSize(ipv6)) return {};
  IpAddress address;
  address.ipv6 = ipv6;
  std::memcpy(address.bytes.data(), value.data(), AddressSize(ipv6));
  return FormatIpAddress(address);
}

// The first hop of a multipath route: its gateway and device.
void FirstHop(std::span<const std::byte> hops, bool ipv6, const std::vector<LinuxLink>& links,
              LinuxRoute& route) {
  if (hops.size() < sizeof(rtnexthop)) return;
  rtnexthop hop{};
  std::memcpy(&hop, hops.data(), sizeof hop);
  // The hop's length counts its header and its attributes. Both bounds are needed below: a smaller
  // length would make the subtraction wrap, a larger one would reach past the data.
  if (hop.rtnh_len < sizeof(rtnexthop) || hop.rtnh_len > hops.size()) return;
  route.device = DeviceName(links, static_cast<std::uint32_t>(hop.rtnh_ifindex));
  // The hop's attributes follow its 8-byte header: a length of 16 leaves 8 bytes, enough for one
  // IPv4 gateway (4 of attribute header, 4 of address).
  const auto attributes =
      rtnl::Nested(hops.subspan(RTNH_LENGTH(0), hop.rtnh_len - RTNH_LENGTH(0)), RTA_GATEWAY);
  route.gateway = AddressText(attributes[RTA_GATEWAY], ipv6);
}

std::optional<LinuxRoute> RouteOf(const rtnl::Record& record, bool ipv6,
                                  const std::vector<LinuxLink>& links) {
  // The size is checked before the copy, which would otherwise read past a short record.
  if (record.type != RTM_NEWROUTE || record.payload.size() < sizeof(rtmsg)) return std::nullopt;
  rtmsg header{};
  std::memcpy(&header, record.payload.data(), sizeof header);
  // Cached clones are not routes of a table; `ip route show` leaves them out too.
  if (header.rtm_family != Family(ipv6) || (header.rtm_flags & RTM_F_CLONED) != 0) {
    return std::nullopt;
  }
  const auto attributes = rtnl::Attributes(record.payload, sizeof(rtmsg), RTA_MAX);
  LinuxRoute route;
  route.type = NameOf(kTypeNames, header.rtm_type);
  IpAddress destination;
  destination.ipv6 = ipv6;
  if (attributes[RTA_DST].size() >= AddressSize(ipv6)) {
    std::memcpy(destination.bytes.data(), attributes[RTA_DST].data(), AddressSize(ipv6));
  }
  route.destination = MakePrefix(destination, header.rtm_dst_len);
  route.gateway = AddressText(attributes[RTA_GATEWAY], ipv6);
  if (!attributes[RTA_OIF].empty()) route.device = DeviceName(links, rtnl::U32(attributes[RTA_OIF]));
  // A multipath route names its devices inside the hops, not at the top level, so the first hop
  // stands for the whole route.
  if (route.device.empty() && !attributes[RTA_MULTIPATH].empty()) {
    FirstHop(attributes[RTA_MULTIPATH], ipv6, links, route);
  }
  // The header's table field is one byte wide, so a table such as 1000 shows only in the
  // attribute, which therefore wins when present.
  route.table = TableName(attributes[RTA_TABLE].empty() ? header.rtm_table
                                                        : rtnl::U32(attributes[RTA_TABLE]));
  // `ip` names every protocol but the one of its own routes.
  if (header.rtm_protocol != RTPROT_BOOT) {
    route.protocol = NameOf(kProtocolNames, header.rtm_protocol);
  }
  if (!attributes[RTA_PRIORITY].empty()) route.metric = rtnl::U32(attributes[RTA_PRIORITY]);
  return route;
}

// Add and delete share this, so a delete names the same family, table, device and priority as the
// add did.
rtnl::Message RuleMessage(std::uint16_t type, std::uint16_t flags, const InterfaceRule& rule) {
  rtnl::Message message(type, flags);
  // A table number goes in the header when it fits, in an attribute otherwise.
  fib_rule_hdr header{};
  header.family = static_cast<unsigned char>(Family(rule.ipv6));
  if (type == RTM_NEWRULE) header.action = FR_ACT_TO_TBL;
  // Table 255 still goes into the header; 256 leaves it 0 and goes into the attribute.
  if (rule.table < 256) header.table = static_cast<unsigned char>(rule.table);
  message.Header(header);
  if (rule.table >= 256) message.AttributeU32(FRA_TABLE, static_cast<std::uint32_t>(rule.table));
  message.AttributeString(FRA_OIFNAME, rule.device);
  message.AttributeU32(FRA_PRIORITY, static_cast<std::uint32_t>(rule.priority));
  return message;
}

}  // namespace

base::Result<rtnl::Answer> ApplyRouteChange(rtnl::Socket& socket,
                                            const KernelRouteChange& change) {
  // Interface indexes start at 1, so 0 can mean both "no device asked for" and a failed lookup.
  unsigned device_index = 0;
  if (!change.device.empty()) {
    device_index = ::if_nametoindex(change.device.c_str());
    if (device_index == 0) {
      // The refusal is returned as an answer, not as a failed Result, so callers handle it like a
      // refusal from the kernel.
      return rtnl::Answer{.error = ENODEV,
                          .reason = "Cannot find device \"" + change.device + "\""};
    }
  }
  const bool deleting = change.verb == KernelRouteChange::Verb::kDelete;
  std::uint16_t flags = NLM_F_REQUEST | NLM_F_ACK;
  // An add is refused if the route exists; a replace overwrites it, or creates it if there is
  // none.
  if (change.verb == KernelRouteChange::Verb::kAdd) flags |= NLM_F_CREATE | NLM_F_EXCL;
  if (change.verb == KernelRouteChange::Verb::kReplace) flags |= NLM_F_CREATE | NLM_F_REPLACE;
  rtnl::Message message(deleting ? RTM_DELROUTE : RTM_NEWROUTE, flags);

  // As `ip route` fills the header: a delete matches any type, protocol and scope; an
  // interface route without a gateway is a link route.
  rtmsg header{};
  header.rtm_family = static_cast<unsigned char>(Family(change.ipv6));
  header.rtm_dst_len = static_cast<unsigned char>(change.destination.length);
  header.rtm_scope = RT_SCOPE_NOWHERE;
  if (!deleting) {
    header.rtm_protocol = static_cast<unsigned char>(ProtocolNumber(change.protocol));
    header.rtm_type = static_cast<unsigned char>(TypeNumber(change.type));
    // The type is tested too, because an unreachable or blackhole route may also lack a gateway
    // and still takes universe scope.
    header.rtm_scope = change.type == "unicast" && !change.gateway ? RT_SCOPE_LINK
                                                                   : RT_SCOPE_UNIVERSE;
  }
  if (change.table < 256) header.rtm_table = static_cast<unsigned char>(change.table);
  message.Header(header);
  // The byte array always has 16 bytes; for IPv4 just the first 4 are sent.
  message.Attribute(RTA_DST, change.destination.address.bytes.data(), AddressSize(change.ipv6));
  if (change.table >= 256) message.AttributeU32(RTA_TABLE, static_cast<std::uint32_t>(change.table));
  if (change.gateway) {
    message.Attribute(RTA_GATEWAY, change.gateway->bytes.data(), AddressSize(change.ipv6));
  }
  if (device_index != 0) message.AttributeU32(RTA_OIF, device_index);
  // A metric of 0 counts as not given and leaves the choice to the kernel.
  if (change.metric != 0) message.AttributeU32(RTA_PRIORITY, static_cast<std::uint32_t>(change.metric));
  return socket.Change(std::move(message));
}

base::Result<std::vector<LinuxRoute>> DumpRoutes(rtnl::Socket& socket, bool ipv6,
                                                 std::optional<int> table,
                                                 const std::vector<LinuxLink>& links) {
  rtnl::Message message(RTM_GETROUTE, NLM_F_REQUEST | NLM_F_DUMP);
  rtmsg header{};
  header.rtm_family = static_cast<unsigned char>(Family(ipv6));
  message.Header(header);
  // The kernel filters by table where it can; the reading below does so anyway.
  if (table) message.AttributeU32(RTA_TABLE, static_cast<std::uint32_t>(*table));
  // An empty text stands for every table; this works because TableName never returns one.
  const std::string wanted = table ? TableName(static_cast<std::uint32_t>(*table)) : "";
  std::vector<LinuxRoute> routes;
  auto dumped = socket.Dump(std::move(message), [&](const rtnl::Record& record) {
    auto route = RouteOf(record, ipv6, links);
    if (route && (wanted.empty() || route->table == wanted)) routes.push_back(std::move(*route));
  });
  if (!dumped) return base::Fail(dumped.error());
  return routes;
}

base::Result<std::vector<LinuxLink>> DumpLinks(rtnl::Socket& socket) {
  rtnl::Message message(RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP);
  message.Header(ifinfomsg{});
  std::vector<LinuxLink> links;
  auto dumped = socket.Dump(std::move(message), [&](const rtnl::Record& record) {
    if (record.type != RTM_NEWLINK || record.payload.size() < sizeof(ifinfomsg)) return;
    ifinfomsg header{};
    std::memcpy(&header, record.payload.data(), sizeof header);
    // IFLA_MTU is the highest attribute type read here; IFLA_IFNAME comes before it.
    const auto attributes = rtnl::Attributes(record.payload, sizeof(ifinfomsg), IFLA_MTU);
    LinuxLink link;
    link.index = header.ifi_index;
    link.name = rtnl::String(attributes[IFLA_IFNAME]);
    if (!attributes[IFLA_MTU].empty()) link.mtu = static_cast<int>(rtnl::U32(attributes[IFLA_MTU]));
    // Links without a name are left out, so DeviceName cannot return an empty one.
    if (!link.name.empty()) links.push_back(std::move(link));
  });
  if (!dumped) return base::Fail(dumped.error());
  return links;
}

base::Result<bool> HasInterfaceRule(rtnl::Socket& socket, const InterfaceRule& rule) {
  rtnl::Message message(RTM_GETRULE, NLM_F_REQUEST | NLM_F_DUMP);
  fib_rule_hdr header{};
  header.family = static_cast<unsigned char>(Family(rule.ipv6));
  message.Header(header);
  bool found = false;
  // A match does not end the dump: the remaining records are still read, and the flag stays set.
  auto dumped = socket.Dump(std::move(message), [&](const rtnl::Record& record) {
    if (record.type != RTM_NEWRULE || record.payload.size() < sizeof(fib_rule_hdr)) return;
    fib_rule_hdr shown{};
    std::memcpy(&shown, record.payload.data(), sizeof shown);
    const auto attributes = rtnl::Attributes(record.payload, sizeof(fib_rule_hdr), FRA_MAX);
    // Reads the table the way RuleMessage writes it, from the attribute if there is one and from
    // the header otherwise.
    const std::uint32_t table =
        attributes[FRA_TABLE].empty() ? shown.table : rtnl::U32(attributes[FRA_TABLE]);
    if (table == static_cast<std::uint32_t>(rule.table) &&
        rtnl::String(attributes[FRA_OIFNAME]) == rule.device) {
      found = true;
    }
  });
  if (!dumped) return base::Fail(dumped.error());
  return found;
}

// With NLM_F_EXCL the kernel refuses a rule that already exists instead of adding a second copy.
base::Result<rtnl::Answer> AddInterfaceRule(rtnl::Socket& socket, const InterfaceRule& rule) {
  return socket.Change(
      RuleMessage(RTM_NEWRULE, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL, rule));
}

// The priority is part of the match, so it has to be the one the rule was added with, although
// HasInterfaceRule ignores it.
base::Result<rtnl::Answer> DeleteInterfaceRule(rtnl::Socket& socket, const InterfaceRule& rule) {
  return socket.Change(RuleMessage(RTM_DELRULE, NLM_F_REQUEST | NLM_F_ACK, rule));
}

}  // namespace trelm::standin
