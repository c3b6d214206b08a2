// Where else traffic can leave: IPv6 another way than IPv4, resolvers outside the
// default route's interface, and routes that send public ranges around the tunnel.
#include <algorithm>
#include <optional>

#include "base/ip_addr.h"
#include "base/strings.h"
#include "leakcheck/judge.h"
#include "leakcheck/route_table.h"
#include "leakcheck/texts.h"

namespace trelm::leakcheck::detail {

namespace {

std::string EscapeText(const base::IPPrefix& prefix, const RouteEntry& route) {
  return prefix.String() + " → " + route.Interface;
}

bool IsTunnelPath(const LocalFacts& l) {
  const TunnelOwner owner = WhoOwnsTheRoute(l);
  return owner == TunnelOwner::OwnerTRELM || owner == TunnelOwner::OwnerOther;
}

bool IsLoopbackResolver(std::string_view resolver) {
  auto address = base::ParseAddr(base::TrimSpace(resolver));
  return address && address->IsLoopback();
}

bool IsTrelmDNS(std::string_view resolver, const LocalFacts& l) {
  auto address = base::ParseAddr(base::TrimSpace(resolver));
  auto ours = base::ParseAddr(base::TrimSpace(l.TRELMDNS));
  return address && ours && *address == *ours && WhoOwnsTheRoute(l) == TunnelOwner::OwnerTRELM;
}

bool InterfaceOwnsAddressIn(const std::vector<std::string>& addresses, const base::IPPrefix& prefix) {
  for (const auto& text : addresses) {
    const std::string_view trimmed = base::TrimSpace(text);
    if (auto own = base::ParsePrefix(trimmed)) {
      if (prefix.Contains(own->Addr())) return true;
    } else if (auto address = base::ParseAddr(trimmed)) {
      if (prefix.Contains(*address)) return true;
    }
  }
  return false;
}

// An IPv6 network of one link (a /64 or longer) that the interface holds an address in: every
// IPv6 network hands out public addresses, so its own link is local all the same.
bool IsOwnIPv6Link(const RouteEntry& route, const base::IPPrefix& prefix, const LocalFacts& l) {
  if (!route.OnLink || !prefix.Addr().Is6() || prefix.Bits() < 64) return false;
  auto addresses = l.InterfaceAddrs.find(std::string(base::TrimSpace(route.Interface)));
  return addresses != l.InterfaceAddrs.end() && InterfaceOwnsAddressIn(addresses->second, prefix);
}

// Whether a route whose destination parsed sends a public range around the tunnel. A network
// attached to the interface is local only in the private, link-local and unique-local ranges
// (which the public test leaves out) and on an IPv6 link of its own: a public IPv4 prefix there
// reaches the internet, whatever the kernel calls it.
bool RouteEscapesTunnel(const RouteEntry& route, const base::IPPrefix& prefix, bool via_tunnel,
                        const LocalFacts& l) {
  if (route.Blocking || route.Scoped || via_tunnel) return false;
  if (prefix.Bits() <= 1 || prefix.Bits() == prefix.Addr().BitLen()) return false;
  return IsPublicPrefix(prefix) && !IsOwnIPv6Link(route, prefix, l);
}

// A route over a probe address that the table sends another way than the rest of the family's
// public space, around the tunnel that carries it: a lookup of that one address would take it
// for the default route, and whatever else it covers leaves outside.
std::optional<std::string> ProbeEscape(const LocalFacts& l, std::string_view probe) {
  auto address = base::ParseAddr(probe);
  if (!address) return std::nullopt;
  auto selected = RouteFor(l.Routes, *address);
  if (!selected || selected->route.Blocking) return std::nullopt;
  const std::string carrier = PublicSpaceCarrier(l.Routes, address->Is6());
  if (carrier.empty() || base::TrimSpace(selected->route.Interface) == carrier) return std::nullopt;
  if (!InterfaceLooksLikeTunnel(l.InterfaceKinds, carrier)) return std::nullopt;
  if (InterfaceLooksLikeTunnel(l.InterfaceKinds, selected->route.Interface)) return std::nullopt;
  return EscapeText(selected->prefix, selected->route);
}

// Resolvers whose egress was not seen, and local DNS proxies whose upstream was not: the verdict
// stays not checked, never ok.
void SayWhatWasNotObserved(Finding& f, const std::vector<std::string>& unobserved,
                           const std::vector<std::string>& local_proxies) {
  if (!unobserved.empty()) {
    Say(f, "DNS could not be fully checked: the egress interface of %s was not observed.", {JoinComma(unobserved)});
  }
  if (local_proxies.empty()) return;
  if (unobserved.empty()) {
    Say(f,
        "DNS could not be fully checked: %s is a DNS proxy on this machine, and where it sends the queries on was "
        "not observed.",
        {JoinComma(local_proxies)});
  } else {
    Also(f, "%s is a DNS proxy on this machine, and where it sends the queries on was not observed either.",
         {JoinComma(local_proxies)});
  }
  f.Evidence.push_back("local DNS proxy upstream: not observed");
}

// A route to one public host, the way a tunnel reaches its own servers.
bool IsPublicSingleHost(const RouteEntry& route, const base::IPPrefix& prefix, bool via_tunnel) {
  if (prefix.Bits() != 32 || via_tunnel || route.Blocking) return false;
  const base::IPAddr& a = prefix.Addr();
  return !a.IsPrivate() && !a.IsLoopback() && !a.IsLinkLocalUnicast();
}

}  // namespace

Finding JudgeIPv6(const BrowserReport& b, const LocalFacts& l) {
  Finding f = Template("ipv6_leak");
  const auto& echo = Endpoints().EchoV6;
  if (l.IPv6DefaultPresent == tristate::Tristate::False) {
    f.Verdict = Verdict::OK;
    Say(f, "This machine has no route to the IPv6 internet, so nothing can leak over IPv6.");
    f.Evidence.push_back("ipv6 default route: none");
    if (!b.ExitV6.empty()) {
      f.Evidence.push_back("ipv6 exit seen by " + echo + ": " + b.ExitV6);
      f.Evidence.push_back(
          "that address belongs to whatever your traffic passes through, not to this machine — this machine has no "
          "IPv6 route of its own");
    }
    return f;
  }
  if (b.Silent()) return BrowserNeverArrived(std::move(f));
  const std::string v4 = DescribeRef(l.DefaultRouteV4);
  const std::string v6 = DescribeRef(l.DefaultRouteV6);
  if (!l.DefaultRouteV4.Known()) {
    Say(f, "IPv6 could not be judged: the local IPv4 default route was not observed.");
    return f;
  }
  f.Evidence.push_back("default route (v4): " + v4);
  if (b.ExitV6.empty()) {
    Say(f, "IPv6 could not be checked: %s", {b.ExitV6Err.empty() ? "the IPv6 echo returned nothing" : b.ExitV6Err});
    f.Evidence.push_back("ipv6 default route: " + v6);
    f.Evidence.push_back("echo v6: " + echo);
    return f;
  }
  auto parsed = base::ParseAddr(base::TrimSpace(b.ExitV6));
  if (!parsed || parsed->Is4() || parsed->Is4In6()) {
    const std::string quoted = Abbreviate(b.ExitV6);
    Say(f,
        "IPv6 could not be checked: the IPv6 echo answered with %s, which is not an IPv6 address — the browser did "
        "not use IPv6.",
        {quoted});
    f.Evidence.push_back("echo v6 answered: " + quoted + "  via " + echo);
    return f;
  }
  f.Evidence.push_back("ipv6 exit: " + b.ExitV6 + "  via " + echo);
  f.Evidence.push_back("default route (v6): " + v6);
  if (l.DefaultRouteV6.Known() && l.DefaultRouteV6.Name == l.DefaultRouteV4.Name) {
    f.Verdict = Verdict::OK;
    Say(f, "IPv6 leaves through the same interface as IPv4 (%s).", {v4});
  } else if (!l.DefaultRouteV6.Known()) {
    Say(f,
        "A public IPv6 exit was observed (%s) but the local IPv6 default route was not observed, so it cannot be "
        "attributed.",
        {b.ExitV6});
  } else if (!IsTunnelPath(l)) {
    Say(f,
        "IPv4 leaves through %s and IPv6 through %s — two different interfaces, but trelm found no tunnel on the "
        "IPv4 path, so it cannot say IPv6 is bypassing anything. An ordinary dual-homed machine (wired IPv4, Wi-Fi "
        "IPv6) looks exactly like this.",
        {v4, v6});
  } else {
    f.Verdict = Verdict::Bad;
    Say(f, "IPv4 leaves through %s but IPv6 reached the internet as %s through %s. IPv6 is bypassing the tunnel.",
        {v4, b.ExitV6, v6});
  }
  return f;
}

Finding JudgeDNS(const LocalFacts& l) {
  Finding f = Template("dns_path");
  if (!l.DNSErr.empty()) {
    Say(f, "DNS could not be checked: %s", {l.DNSErr});
    f.Evidence.push_back("dns error: " + l.DNSErr);
    return f;
  }
  if (l.DNSServers.empty()) {
    Say(f, "DNS could not be checked: no resolver was observed on this machine.");
    return f;
  }
  if (!l.DefaultRouteV4.Known()) {
    Say(f,
        "DNS could not be judged: the local IPv4 default route was not observed, so there is nothing to compare the "
        "resolvers against.");
    f.Evidence.push_back("resolvers: " + JoinComma(l.DNSServers));
    return f;
  }
  const std::string v4 = DescribeRef(l.DefaultRouteV4);
  f.Evidence.push_back("default route (v4): " + v4);
  std::vector<std::string> outside;
  std::vector<std::string> unobserved;
  std::vector<std::string> local_proxies;
  for (const auto& resolver : l.DNSServers) {
    // A resolver on this machine forwards the queries on; only its upstream's path tells. That
    // of trelm's own DNS is known: trelm's tunnel.
    if (IsTrelmDNS(resolver, l)) {
      f.Evidence.push_back("resolver " + resolver + ": trelm's own DNS, whose queries go through " + v4);
      continue;
    }
    auto egress = l.DNSServerEgress.find(resolver);
    if (egress == l.DNSServerEgress.end() || egress->second.empty()) {
      f.Evidence.push_back("resolver " + resolver + ": egress not observed");
      unobserved.push_back(resolver);
      continue;
    }
    f.Evidence.push_back("resolver " + resolver + ": via " + egress->second);
    if (IsLoopbackResolver(resolver)) {
      local_proxies.push_back(resolver);
    } else if (egress->second != l.DefaultRouteV4.Name) {
      outside.push_back(resolver);
    }
  }
  if (!outside.empty()) {
    f.Verdict = Verdict::Bad;
    Say(f, "Resolver(s) %s are reached outside %s, which owns the default route. DNS queries may bypass the tunnel.",
        {JoinComma(outside), v4});
    return f;
  }
  if (unobserved.empty() && local_proxies.empty()) {
    f.Verdict = Verdict::OK;
    Say(f, "All resolvers (%s) are reached through %s.", {JoinComma(l.DNSServers), v4});
  } else {
    SayWhatWasNotObserved(f, unobserved, local_proxies);
  }
  return f;
}

Finding JudgeRouteEscape(const LocalFacts& l) {
  Finding f = Template("route_escape");
  if (!l.RoutesErr.empty()) {
    Say(f, "Not checked: the routing table could not be read (%s).", {l.RoutesErr});
    return f;
  }
  if (l.Routes.empty()) {
    Say(f, "Not checked: the routing table was not read.");
    return f;
  }
  if (!IsTunnelPath(l)) {
    Say(f, "Not checked: no tunnel is carrying this machine's traffic, so there is nothing for a route to go around.");
    return f;
  }
  std::vector<std::string> over_probes;
  for (std::string_view probe : {kProbeAddressV4, kProbeAddressV6}) {
    if (auto escape = ProbeEscape(l, probe)) over_probes.push_back(*escape);
  }
  std::vector<std::string> escapes;
  int hosts = 0;
  for (const auto& route : l.Routes) {
    auto prefix = ParseRouteDestination(route.Destination);
    if (!prefix) continue;
    const bool via_tunnel = InterfaceLooksLikeTunnel(l.InterfaceKinds, route.Interface);
    const std::string text = EscapeText(*prefix, route);
    const bool over_probe =
        !route.Scoped && std::find(over_probes.begin(), over_probes.end(), text) != over_probes.end();
    if (over_probe || RouteEscapesTunnel(route, *prefix, via_tunnel, l)) {
      if (std::find(escapes.begin(), escapes.end(), text) == escapes.end()) escapes.push_back(text);
    } else if (IsPublicSingleHost(route, *prefix, via_tunnel)) {
      ++hosts;
    }
  }
  if (hosts > 0) {
    f.Evidence.push_back(std::to_string(hosts) +
                         " single hosts are routed outside the tunnel (this is how a tunnel reaches its own servers)");
  }
  if (escapes.empty()) {
    f.Verdict = Verdict::OK;
    Say(f, "No route sends whole ranges of the internet around the tunnel.");
    return f;
  }
  f.Verdict = Verdict::Bad;
  Say(f,
      "Something has installed routes that send whole ranges of the internet around the tunnel: %s. Traffic to those "
      "addresses leaves with your real address. A hostile DHCP server on this network can do exactly this "
      "(CVE-2024-3661).",
      {JoinComma(escapes)});
  f.Evidence.push_back("escaping routes: " + JoinComma(escapes));
  return f;
}

}  // namespace trelm::leakcheck::detail
