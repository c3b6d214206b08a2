/*
 * Shows Linux links as macOS ifconfig would and turns its address and up/down forms into `ip`
 * commands. Ifconfig reads the links once, then either prints them through FormatInterface or asks
 * IfconfigSetCommands for a command list and runs it in order. Names are mapped to Linux ones on
 * the way in and to macOS ones on the way out. Building the list is kept apart from running it, so
 * it can be checked without touching an interface.
 */
#include "ifconfig.h"

#include <algorithm>
#include <cstdio>

#include "base/strings.h"
#include "platform/interface_names.h"

namespace trelm::standin {
namespace {

// macOS interface flag bits, in the order ifconfig prints them.
constexpr std::pair<unsigned, const char*> kFlagNames[] = {
    {0x1, "UP"},         {0x2, "BROADCAST"}, {0x8, "LOOPBACK"},   {0x10, "POINTOPOINT"},
    {0x40, "RUNNING"},   {0x80, "NOARP"},    {0x100, "PROMISC"},  {0x200, "ALLMULTI"},
    {0x800, "SIMPLEX"},  {0x8000, "MULTICAST"},
};

// Compares whole names, so "UP" is not found in "LOWER_UP".
bool Has(const LinuxLink& link, std::string_view flag) {
  return std::find(link.flags.begin(), link.flags.end(), flag) != link.flags.end();
}

bool IsEthernet(const LinuxLink& link) { return link.link_type == "ether"; }

// Translates Linux flag names into macOS bits. RUNNING comes from LOWER_UP, so it tells whether
// the link has carrier, not whether it was switched on. An Ethernet link with BROADCAST,
// MULTICAST, UP and LOWER_UP gives 0x1 + 0x2 + 0x40 + 0x800 + 0x8000 = 0x8843.
unsigned MacFlags(const LinuxLink& link) {
  unsigned flags = 0;
  if (Has(link, "UP")) flags |= 0x1;
  if (Has(link, "BROADCAST")) flags |= 0x2;
  if (Has(link, "LOOPBACK")) flags |= 0x8;
  if (Has(link, "POINTOPOINT")) flags |= 0x10;
  if (Has(link, "LOWER_UP")) flags |= 0x40;
  // A utun is point-to-point without ARP on macOS too, and does not say so.
  if (Has(link, "NOARP") && link.link_type != "none") flags |= 0x80;
  if (Has(link, "PROMISC")) flags |= 0x100;
  if (Has(link, "ALLMULTI")) flags |= 0x200;
  // SIMPLEX is derived from the link type, not from a flag in the Linux list.
  if (IsEthernet(link)) flags |= 0x800;
  if (Has(link, "MULTICAST")) flags |= 0x8000;
  return flags;
}

// Names follow the table's order, not the order Linux listed them in. A bit set in MacFlags needs
// a row in kFlagNames too, or it shows in the number without a name.
std::string FlagsText(unsigned flags) {
  std::string names;
  for (const auto& [bit, name] : kFlagNames) {
    if ((flags & bit) == 0) continue;
    if (!names.empty()) names += ",";
    names += name;
  }
  return fmt::format("{:x}<{}>", flags, names);
}

std::string InetLine(const LinuxAddress& address) {
  const auto mask = ParseIpAddress(MaskText(false, address.prefix_length));
  std::string hex_mask = "0x";
  for (int i = 0; i < 4; ++i) hex_mask += fmt::format("{:02x}", mask->bytes[i]);
  std::string line = "\tinet " + address.local;
  if (!address.peer.empty()) line += " --> " + address.peer;
  line += " netmask " + hex_mask;
  if (!address.broadcast.empty()) line += " broadcast " + address.broadcast;
  return line + "\n";
}

std::string Inet6Line(const LinuxLink& link, const LinuxAddress& address) {
  std::string line = "\tinet6 " + address.local;
  const bool link_local = address.scope == "link";
  // A link-local address is ambiguous without its interface, so it carries the macOS name as a
  // zone and, further on, the interface index in hex: index 4 prints as "scopeid 0x4".
  if (link_local) line += "%" + platform::MacInterfaceName(link.name);
  line += fmt::format(" prefixlen {} ", address.prefix_length);
  if (link_local) line += fmt::format("scopeid 0x{:x} ", link.index);
  return line + "\n";
}

bool IsInet4(std::string_view text) {
  const auto ip = ParseIpAddress(text);
  return ip && !ip->ipv6;
}

// Whether the link's only IPv4 address is `local` (a host address, or with `peer`).
bool HoldsOnly(const LinuxLink* link, const std::string& local, const std::string& peer) {
  if (link == nullptr) return false;
  int inet4 = 0;
  bool same = false;
  for (const auto& address : link->addresses) {
    // IPv6 addresses do not count, because the flush this check can avoid removes only IPv4 ones.
    if (address.ipv6) continue;
    ++inet4;
    // Overwritten by each IPv4 address, so it means something only together with the count of one
    // checked at the end. The length must be 32 because that is what IfconfigSetCommands adds; the
    // same address held as /24 is replaced.
    same = address.local == local && address.prefix_length == 32 &&
           (address.peer.empty() ? peer.empty() : address.peer == peer);
  }
  return inet4 == 1 && same;
}

}  // namespace

std::optional<std::vector<std::vector<std::string>>> IfconfigSetCommands(
    const std::vector<std::string>& args, const LinuxLink* current) {
  // Words are checked while the list is built, and one that is not understood discards the whole
  // list, so a partly valid command line changes nothing.
  if (args.size() < 2 || args[0].starts_with("-")) return std::nullopt;
  const std::string device = platform::LinuxInterfaceName(args[0]);
  std::vector<std::vector<std::string>> commands;
  std::size_t at = 1;
  if (args[at] == "inet") {
    if (at + 1 >= args.size() || !IsInet4(args[at + 1])) return std::nullopt;
    const std::string local = args[at + 1];
    at += 2;
    std::vector<std::string> add = {"-4", "addr", "add", local + "/32", "dev", device};
    std::string peer;
    if (at < args.size() && IsInet4(args[at])) {
      if (args[at] != local) {
        peer = args[at];
        add = {"-4", "addr", "add", local, "peer", peer + "/32", "dev", device};
      }
      ++at;
    }
    if (!HoldsOnly(current, local, peer)) {
      // The flush must come before the add; the other way round it would take the new address away
      // as well.
      commands.push_back({"-4", "addr", "flush", "dev", device});
      commands.push_back(std::move(add));
    }
  }
  for (; at < args.size(); ++at) {
    if (args[at] != "up" && args[at] != "down") return std::nullopt;
    commands.push_back({"link", "set", device, args[at]});
  }
  if (commands.empty()) return std::nullopt;
  return commands;
}

std::string FormatInterface(const LinuxLink& link) {
  const unsigned flags = MacFlags(link);
  std::string out = fmt::format("{}: flags={} mtu {}\n", platform::MacInterfaceName(link.name),
                                FlagsText(flags), link.mtu);
  if (IsEthernet(link) && !link.mac.empty()) out += "\tether " + link.mac + " \n";
  for (const auto& address : link.addresses) {
    out += address.ipv6 ? Inet6Line(link, address) : InetLine(address);
  }
  // Uses the RUNNING bit worked out above, so an interface that is up but has no carrier is shown
  // as inactive.
  if (IsEthernet(link)) out += (flags & 0x40) ? "\tstatus: active\n" : "\tstatus: inactive\n";
  return out;
}

int Ifconfig(const std::vector<std::string>& args) {
  auto links = ReadLinks();
  if (!links) {
    std::fprintf(stderr, "ifconfig: %s\n", links.error().message().c_str());
    return 1;
  }
  // The listing forms are handled first and return, so the code after them can rely on args[0]
  // being present.
  if (args.empty() || (args.size() == 1 && args[0] == "-a")) {
    for (const auto& link : *links) std::fputs(FormatInterface(link).c_str(), stdout);
    return 0;
  }
  if (args.size() == 1 && args[0] == "-l") {
    std::vector<std::string> names;
    for (const auto& link : *links) names.push_back(platform::MacInterfaceName(link.name));
    std::printf("%s\n", base::JoinStrings(names, " ").c_str());
    return 0;
  }
  if (args.size() == 1 && !args[0].starts_with("-")) {
    const LinuxLink* link = FindLink(*links, platform::LinuxInterfaceName(args[0]));
    if (link == nullptr) {
      std::fprintf(stderr, "ifconfig: interface %s does not exist\n", args[0].c_str());
      return 1;
    }
    std::fputs(FormatInterface(*link).c_str(), stdout);
    return 0;
  }
  const LinuxLink* named = FindLink(*links, platform::LinuxInterfaceName(args[0]));
  // The form is judged before the interface's existence: unsupported arguments end with status 2
  // even for an unknown name, while a valid form naming a missing interface ends with 1.
  if (const auto commands = IfconfigSetCommands(args, named)) {
    if (named == nullptr) {
      std::fprintf(stderr, "ifconfig: interface %s does not exist\n", args[0].c_str());
      return 1;
    }
    for (const auto& command : *commands) {
      auto run = RunIp(command);
      // No result means `ip` could not be run, and the error says why; a result that is not ok
      // means `ip` itself refused, and its output holds the reason. Either one stops the remaining
      // commands.
      if (!run || !run->ok) {
        std::fprintf(stderr, "ifconfig: %s\n",
                     run ? std::string(base::TrimSpace(run->output)).c_str()
                         : run.error().message().c_str());
        return 1;
      }
    }
    return 0;
  }
  std::fprintf(stderr, "macos-standin: unsupported ifconfig arguments: %s\n",
               base::JoinStrings(args, " ").c_str());
  return 2;
}

}  // namespace trelm::standin
