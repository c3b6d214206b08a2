/*
 * Turns resolver file text into a listing in scutil's layout in one pass. ReadResolvConf gathers
 * servers and search domains into a Resolver, and ScutilDNS prints from it, calling Servers for
 * both the general and the scoped section so that their server lists agree. Without servers only
 * the "local" resolver is listed.
 */
#include "scutil_dns.h"

#include <vector>

#include <fmt/format.h>

#include "base/strings.h"

namespace trelm::standin {
namespace {

constexpr std::string_view kReachable = "  reach    : 0x00000002 (Reachable)\n";

struct Resolver {
  std::vector<std::string> search;
  std::vector<std::string> servers;
};

Resolver ReadResolvConf(std::string_view text) {
  Resolver out;
  for (std::string_view line : base::Split(text, "\n")) {
    const auto fields = base::Fields(line);
    // A keyword without a value is dropped here, which also makes the fields[1] read below safe on
    // blank lines.
    if (fields.size() < 2) continue;
    if (fields[0] == "nameserver") out.servers.emplace_back(fields[1]);
    // Repeated lines add up in file order: "domain a" then "search b c" gives a, b, c.
    if (fields[0] == "search" || fields[0] == "domain") {
      for (std::size_t i = 1; i < fields.size(); ++i) out.search.emplace_back(fields[i]);
    }
  }
  return out;
}

std::string Servers(const Resolver& resolver) {
  std::string out;
  for (std::size_t i = 0; i < resolver.servers.size(); ++i) {
    out += fmt::format("  nameserver[{}] : {}\n", i, resolver.servers[i]);
  }
  return out;
}

}  // namespace

std::string ScutilDNS(std::string_view resolv_conf) {
  const Resolver resolver = ReadResolvConf(resolv_conf);
  std::string out = "DNS configuration\n\n";
  int number = 1;
  if (!resolver.servers.empty()) {
    out += fmt::format("resolver #{}\n", number++);
    for (std::size_t i = 0; i < resolver.search.size(); ++i) {
      out += fmt::format("  search domain[{}] : {}\n", i, resolver.search[i]);
    }
    out += Servers(resolver);
    out += "  flags    : Request A records\n";
    out += kReachable;
    out += "\n";
  }
  // Takes the next free number: 2 after a system resolver, 1 when there are no servers.
  out += fmt::format(
      "resolver #{}\n  domain   : local\n  options  : mdns\n  timeout  : 5\n  flags    : Request A records\n"
      "  reach    : 0x00000000 (Not Reachable)\n  order    : 300000\n\n",
      number);
  out += "DNS configuration (for scoped queries)\n\n";
  if (!resolver.servers.empty()) {
    out += "resolver #1\n" + Servers(resolver) + "  flags    : Scoped, Request A records\n" + std::string(kReachable);
  }
  return out;
}

}  // namespace trelm::standin
