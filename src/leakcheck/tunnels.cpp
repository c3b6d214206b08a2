/*
 * Reads interface names and routing-table text to tell who carries the traffic. ClassifyTunnels
 * turns the routes of foreign tunnels into prefixes and collects them by interface, while
 * WhoOwnsTheRoute judges the IPv4 default route alone. Both compare names trimmed and in lower
 * case, set our own device apart first, and then ask InterfaceLooksLikeTunnel, where a recorded
 * tunnel or loopback kind overrules the name. DescribeInterface makes the label for display and
 * works on its own.
 */
#include "leakcheck/tunnels.h"

#include <algorithm>
#include <array>

#include "base/strings.h"

namespace trelm::leakcheck {

namespace {

constexpr std::array<std::string_view, 7> kTunnelDevicePrefixes{"utun", "ipsec", "ppp", "tun", "tap", "wg", "trelm"};
constexpr std::array<std::string_view, 10> kPhysicalIfacePrefixes{"en",   "eth", "wlan", "wl", "bridge",
                                                                  "awdl", "llw", "anpi", "ap", "lo"};

template <size_t N>
bool HasAnyPrefix(std::string_view name, const std::array<std::string_view, N>& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [name](std::string_view p) { return name.starts_with(p); });
}

// For comparing names only. Lookups in the kinds map and the tunnel prefix test use the trimmed
// name in its original case.
std::string Canonical(std::string_view name) { return base::ToLower(base::TrimSpace(name)); }

// A run of decimal digits whose value is below `limit`; long runs of leading zeros
// are still read, without overflow.
bool DecimalBelow(std::string_view text, int limit) {
  if (text.empty()) return false;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
    if (value >= limit) return false;
  }
  return true;
}

// Needs text that DecimalBelow has accepted; it checks neither digits nor overflow itself.
int DecimalValue(std::string_view text) {
  int value = 0;
  for (char c : text) value = value * 10 + (c - '0');
  return value;
}

bool IsDecimalOctet(std::string_view part) { return DecimalBelow(part, 256); }

base::Result<int> ParseLength(std::string_view text, const std::string& destination) {
  if (!DecimalBelow(text, 33)) return base::Fail(base::Error("bad prefix length in " + destination));
  return DecimalValue(text);
}

base::Result<base::IPPrefix> ParseIPv4Destination(const std::string& text) {
  if (text.find('/') != std::string::npos && std::count(text.begin(), text.end(), '.') == 3) {
    if (auto prefix = base::ParsePrefix(text)) return prefix->Masked();
  }
  const size_t slash = text.find('/');
  const std::string_view address_part = std::string_view(text).substr(0, slash);
  const auto octets = base::Split(address_part, ".");
  if (octets.size() > 4 || !std::all_of(octets.begin(), octets.end(), IsDecimalOctet)) {
    return base::Fail(base::Error("not an IPv4 destination: " + text));
  }
  std::string padded(address_part);
  for (size_t i = octets.size(); i < 4; ++i) padded += ".0";
  auto address = base::ParseAddr(padded);
  if (!address) return base::Fail(address.error());
  int bits = 8 * static_cast<int>(octets.size());
  if (slash != std::string::npos) {
    auto length = ParseLength(std::string_view(text).substr(slash + 1), text);
    if (!length) return base::Fail(length.error());
    bits = *length;
  }
  return base::IPPrefix(*address, bits).Masked();
}

base::Result<base::IPPrefix> ParseIPv6Destination(const std::string& text) {
  if (auto prefix = base::ParsePrefix(text)) return prefix->Masked();
  if (auto address = base::ParseAddr(text)) return base::IPPrefix(address->WithZone(""), 128);
  return base::Fail(base::Error("not an address: " + text));
}

// The zone sits between address and length, so the part from the slash on is put back:
// "ff02::%en0/32" becomes "ff02::/32".
std::string WithoutZone(std::string_view text) {
  const size_t percent = text.find('%');
  if (percent == std::string_view::npos) return std::string(text);
  const size_t slash = text.find('/', percent);
  std::string out(text.substr(0, percent));
  if (slash != std::string_view::npos) out += text.substr(slash);
  return out;
}

InterfaceKind KindOf(const LocalFacts& facts, std::string_view name) {
  auto found = facts.InterfaceKinds.find(std::string(base::TrimSpace(name)));
  return found == facts.InterfaceKinds.end() ? InterfaceKind::InterfaceUnknown : found->second;
}

}  // namespace

namespace detail {

const std::vector<base::IPPrefix>& NonPublicRanges() {
  static const auto ranges = [] {
    std::vector<base::IPPrefix> out;
    for (std::string_view text : {"0.0.0.0/8", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "100.64.0.0/10",
                                  "127.0.0.0/8", "169.254.0.0/16", "224.0.0.0/4", "240.0.0.0/4"}) {
      out.push_back(base::ParsePrefix(text).value());
    }
    return out;
  }();
  return ranges;
}

const base::IPPrefix& GlobalUnicastV6() {
  static const base::IPPrefix prefix = base::ParsePrefix("2000::/3").value();
  return prefix;
}

bool InterfaceLooksLikeTunnel(const std::map<std::string, InterfaceKind>& kinds, std::string_view name) {
  const std::string_view trimmed = base::TrimSpace(name);
  if (auto found = kinds.find(std::string(trimmed)); found != kinds.end()) {
    if (found->second == InterfaceKind::InterfaceTunnel) return true;
    if (found->second == InterfaceKind::InterfaceLoopback) return false;
  }
  return IsTunnelInterface(trimmed);
}

bool IsPublicPrefix(const base::IPPrefix& prefix) {
  if (!prefix.IsValid() || prefix.Addr().Is4In6()) return false;
  if (prefix.Addr().Is4()) {
    return std::none_of(NonPublicRanges().begin(), NonPublicRanges().end(), [&prefix](const base::IPPrefix& range) {
      return range.Bits() <= prefix.Bits() && range.Contains(prefix.Addr());
    });
  }
  // A prefix longer than /3 lies wholly inside or outside 2000::/3, so its address decides. A
  // shorter one can start outside and still cover it: ::/0 begins at :: yet overlaps, and is
  // public.
  if (prefix.Bits() > 3) return GlobalUnicastV6().Contains(prefix.Addr());
  return GlobalUnicastV6().Overlaps(prefix);
}

}  // namespace detail

bool IsTunnelInterface(std::string_view name) {
  const std::string_view trimmed = base::TrimSpace(name);
  return !trimmed.empty() && HasAnyPrefix(trimmed, kTunnelDevicePrefixes);
}

base::Result<base::IPPrefix> ParseRouteDestination(std::string_view destination) {
  const std::string_view trimmed = base::TrimSpace(destination);
  if (trimmed.empty()) return base::Fail(base::Error("empty destination"));
  const std::string text = WithoutZone(trimmed);
  if (text.find(':') == std::string::npos) return ParseIPv4Destination(text);
  return ParseIPv6Destination(text);
}

std::vector<TunnelClaim> ClassifyTunnels(const LocalFacts& facts) {
  const std::string ours = Canonical(facts.TRELMTunInterface);
  std::vector<TunnelClaim> claims;
  for (const auto& route : facts.Routes) {
    const std::string key = Canonical(route.Interface);
    // Our device is left out before the tunnel test, since its name can pass it. If our name is
    // unknown, ours is empty and excludes nothing beyond the nameless routes already skipped.
    if (key.empty() || key == ours || !detail::InterfaceLooksLikeTunnel(facts.InterfaceKinds, route.Interface)) {
      continue;
    }
    // Like the parse below, this comes before a claim is created, so an interface with only
    // blocking, scoped or unreadable routes does not appear in the result.
    if (route.Blocking || route.Scoped) continue;
    auto prefix = ParseRouteDestination(route.Destination);
    if (!prefix) continue;
    auto claim =
        std::find_if(claims.begin(), claims.end(), [&key](const TunnelClaim& c) { return c.Interface == key; });
    if (claim == claims.end()) claim = claims.insert(claims.end(), TunnelClaim{.Interface = key});
    claim->Prefixes.push_back(prefix->String());
    if (detail::IsPublicPrefix(*prefix)) claim->ClaimsPublicSpace = true;
  }
  for (auto& claim : claims) std::sort(claim.Prefixes.begin(), claim.Prefixes.end());
  std::sort(claims.begin(), claims.end(),
            [](const TunnelClaim& a, const TunnelClaim& b) { return a.Interface < b.Interface; });
  return claims;
}

TunnelOwner WhoOwnsTheRoute(const LocalFacts& facts) {
  const InterfaceRef& route = facts.DefaultRouteV4;
  if (!route.Known()) return TunnelOwner::OwnerUnknown;
  const std::string name = Canonical(route.Name);
  if (name.empty()) return TunnelOwner::OwnerUnknown;
  const std::string ours = Canonical(facts.TRELMTunInterface);
  // Has to come before the tunnel test: our own utun7 looks like a tunnel and would be reported as
  // OwnerOther.
  if (!ours.empty() && ours == name) return TunnelOwner::OwnerTRELM;
  if (detail::InterfaceLooksLikeTunnel(facts.InterfaceKinds, route.Name)) return TunnelOwner::OwnerOther;
  const InterfaceKind kind = KindOf(facts, route.Name);
  if (kind == InterfaceKind::InterfacePhysical || kind == InterfaceKind::InterfaceLoopback) {
    return TunnelOwner::OwnerNone;
  }
  // A name such as eth0 without a recorded kind still counts as no tunnel. One that fits neither
  // prefix list, with no kind to settle it, stays unknown.
  if (HasAnyPrefix(name, kPhysicalIfacePrefixes)) return TunnelOwner::OwnerNone;
  return TunnelOwner::OwnerUnknown;
}

std::string DescribeInterface(std::string_view name, const std::vector<VPNService>& services,
                              std::string_view trelm_tun, bool trelm_tun_known) {
  const std::string trimmed(base::TrimSpace(name));
  if (trimmed.empty()) return "not observed";
  if (trelm_tun_known && !trelm_tun.empty() && trimmed == base::TrimSpace(trelm_tun)) {
    return "trelm (" + trimmed + ")";
  }
  if (!trimmed.starts_with("utun")) return trimmed;
  // A utun device is credited to a VPN service only if our own device is known, because it might
  // otherwise be ours, and only if exactly one named service is connected. With "Work" connected,
  // utun4 reads "Work (utun4)"; with none or two it reads "Unidentified VPN (utun4)".
  if (trelm_tun_known) {
    std::vector<std::string_view> connected;
    for (const auto& s : services) {
      if (s.Connected && !base::TrimSpace(s.Name).empty()) connected.push_back(s.Name);
    }
    if (connected.size() == 1) return std::string(connected.front()) + " (" + trimmed + ")";
  }
  return "Unidentified VPN (" + trimmed + ")";
}

}  // namespace trelm::leakcheck
