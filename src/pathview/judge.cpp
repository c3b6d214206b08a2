/*
 * Explains in words where traffic to one destination goes, using facts gathered beforehand. Judge
 * picks one address, classifies it, and builds from that kind and the route facts a conclusion,
 * labelled detail lines and a tristate saying whether the traffic enters trelm. The kind string
 * links the steps: classify produces it, while kindText, physicalReason and boundClause branch on
 * it, so a new kind has to be considered in all of them. Nothing here queries the system; lookup
 * errors arrive as text in the facts and are repeated in the answer.
 */
#include "pathview/view.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "leakcheck/tunnels.h"
#include "route/cidr_set.h"

namespace trelm::pathview {
namespace {

using tristate::Tristate;

// These texts are shown to the user and also compared to tell owners apart, so compare against the
// constants and do not repeat the wording.
constexpr std::string_view kTrelmTun = "trelm's TUN";
constexpr std::string_view kPhysical = "physical NIC";
constexpr std::string_view kOtherTunnel = "another tunnel, not trelm";

const base::IPPrefix& Cgnat() {
  static const base::IPPrefix prefix = *base::ParsePrefix("100.64.0.0/10");
  return prefix;
}

const base::IPPrefix& LinkLocal() {
  static const base::IPPrefix prefix = *base::ParsePrefix("169.254.0.0/16");
  return prefix;
}

// The first valid address stands for the whole destination; later ones are ignored. Mapped
// addresses are unmapped so that they are judged as IPv4.
std::optional<base::IPAddr> firstAddr(const Facts& facts) {
  for (const base::IPAddr& addr : facts.Addrs) {
    if (addr.IsValid()) return addr.Is4In6() ? addr.Unmap() : addr;
  }
  return std::nullopt;
}

bool InFakeRange(const Facts& facts, const base::IPAddr& addr) { return facts.FakeIP && facts.FakeIP->Contains(addr); }

std::string resolutionLine(const Facts& facts, const std::optional<base::IPAddr>& addr) {
  if (facts.LiteralIP) return "it is an IP, no resolution needed";
  // A resolve error matters only when no address came back; with an address in hand it is not
  // mentioned.
  if (!addr && !facts.ResolveErr.empty()) return "failed: " + facts.ResolveErr;
  if (!addr) return "no address";
  if (InFakeRange(facts, *addr)) {
    return fmt::format("resolved locally to fake IP {} — DNS belongs to trelm, which looks the real address back up "
                       "when it dials",
                       addr->String());
  }
  return fmt::format("resolved locally to {} (a real IP, not one of trelm's fake IPs)", addr->String());
}

std::string classify(const Facts& facts, const std::optional<base::IPAddr>& addr) {
  if (!addr) return "unresolved";
  if (InFakeRange(facts, *addr)) return "fake_ip";
  if (addr->IsLoopback()) return "loopback";
  if (Cgnat().Contains(*addr)) return "cgnat";
  if (LinkLocal().Contains(*addr) || addr->IsLinkLocalUnicast()) return "link_local";
  if (addr->IsPrivate()) return "private";
  for (const base::IPPrefix& prefix : facts.ServerBypass) {
    if (prefix.Contains(*addr)) return "server_bypass";
  }
  if (facts.China && facts.China(*addr)) return "china";
  return "public";
}

// The strings must match those from classify exactly; any other value falls through to the text
// for "public".
std::string_view kindText(std::string_view kind) {
  if (kind == "unresolved") return "does not resolve, so it cannot be classified";
  if (kind == "fake_ip") return "one of trelm's fake IPs (the real destination is whatever trelm decides)";
  if (kind == "loopback") return "loopback";
  if (kind == "cgnat") {
    return "CGNAT range 100.64/10 (overlays like Tailscale use it; trelm always goes direct and leaves it to them)";
  }
  if (kind == "link_local") return "link-local";
  if (kind == "private") return "private network (trelm goes direct in every mode)";
  if (kind == "server_bypass") return "trelm's transport-server bypass (via the physical gateway, never into the TUN)";
  if (kind == "china") return "public, inside the built-in China ranges";
  return "public, outside the China ranges";
}

// Gives an empty view when the interface cannot be attributed. Otherwise the view points at one of
// the constants above, so it stays valid after the facts are gone.
std::string_view ownerOf(const Facts& facts, std::string_view name) {
  name = base::TrimSpace(name);
  if (name.empty()) return {};
  // trelm's own TUN is checked before the general tunnel test, which could match its name too and
  // call it another tunnel.
  if (facts.TrelmTunKnown && !facts.TrelmTun.empty() && facts.TrelmTun == name) return kTrelmTun;
  if (leakcheck::IsTunnelInterface(name)) return kOtherTunnel;
  if (!facts.PhysicalDev.empty() && facts.PhysicalDev == name) return kPhysical;
  return {};
}

std::string routeText(const Facts& facts, const RouteFact& route) {
  if (!route.Applicable) return "not asked on this platform";
  if (!route.Err.empty()) return "could not find out: " + route.Err;
  if (route.Reject) return "a blocking route (reject/unreachable)";
  if (route.Missing) return "no such route in the table";
  if (route.Interface.empty()) return "the kernel named no interface";
  std::string text = route.Interface;
  if (!route.Gateway.empty()) text += " via " + route.Gateway;
  if (const std::string_view owner = ownerOf(facts, route.Interface); !owner.empty()) {
    text += fmt::format(" ({})", owner);
  }
  return text;
}

// The result is placed directly before the full stop of a sentence, so it brings its own leading
// space and no final period. It is empty when trelm is running and the kind gives no reason.
std::string_view physicalReason(const Facts& facts, std::string_view kind) {
  if (kind == "cgnat") return " — the CGNAT range, which is how it should be";
  if (kind == "private") return " — a private network, which is how it should be";
  if (kind == "server_bypass") return " — it is in trelm's server bypass, which is how it should be";
  if (kind == "loopback" || kind == "link_local" || facts.CoreRunning) return {};
  return " (trelm is not running)";
}

// Returns a sentence with a leading space, to be appended to MainSentence, or nothing when there
// is nothing to add.
std::string boundClause(const Facts& facts, std::string_view kind) {
  // Without a usable answer for the ordinary route there is nothing to compare the bound one with.
  if (!facts.Bound.Applicable || !facts.Route.Applicable || !facts.Route.Err.empty()) return {};
  if (kind == "cgnat" || kind == "loopback" || kind == "link_local") return {};
  // Decided before the bound route is looked at, because a fake IP leads nowhere on the physical
  // NIC whatever that route says.
  if (kind == "fake_ip") {
    return " A NIC-bound program (Tailscale, say) gets this fake IP, and sending it out the physical NIC goes nowhere: "
           "put the domain it uses into dns.fakeip_filter or hosts, or give it the IP directly.";
  }
  const RouteFact& bound = facts.Bound;
  if (!bound.Err.empty()) {
    return " What a NIC-bound program (Tailscale, say) would do could not be determined: " + bound.Err;
  }
  if (bound.Missing) return " A NIC-bound program (Tailscale, say) cannot reach it: the scoped route table has no route for it.";
  if (bound.Reject) return " A NIC-bound program (Tailscale, say) is stopped by the blocking route too.";
  // Speaks up only when the bound route differs: with both on en0 nothing is added, with utun4 for
  // ordinary programs and en0 for bound ones the difference is spelled out.
  if (!bound.Interface.empty() && bound.Interface != facts.Route.Interface) {
    if (ownerOf(facts, bound.Interface) == kPhysical) {
      return fmt::format(" A NIC-bound program (Tailscale, say) leaves straight from {} with your real IP as the source.",
                         bound.Interface);
    }
    return fmt::format(" A NIC-bound program (Tailscale, say) goes over {}.", bound.Interface);
  }
  return {};
}

std::string MainSentence(const Facts& facts, std::string_view kind) {
  const RouteFact& route = facts.Route;
  if (!route.Applicable) return "This platform cannot be asked about kernel routes, so only trelm's own verdict is below.";
  if (!route.Err.empty()) {
    return "Could not find out where the kernel would send it (" + route.Err + "), so only trelm's half is below.";
  }
  // Tested before the interface, so a blocking route that names none is still reported as
  // blocking.
  if (route.Reject) {
    return "A blocking route in the kernel stops it: packets do not get out. trelm's fail-closed barrier and its v6 "
           "block both look like this.";
  }
  if (route.Interface.empty()) return "The kernel did not say which interface this packet takes, and trelm will not guess.";
  const std::string_view owner = ownerOf(facts, route.Interface);
  if (owner == kTrelmTun) {
    // The same route means different things depending on whether the core runs, since the TUN can
    // exist with nothing reading from it.
    return facts.CoreRunning ? "An ordinary program reaching it goes into trelm; where it ends up is trelm's decision "
                               "(below)."
                             : "An ordinary program reaching it goes into trelm's TUN, but trelm is not running: the "
                               "packets enter a door nobody is behind.";
  }
  if (owner == kPhysical) {
    return fmt::format("An ordinary program reaching it leaves straight from {}, not through trelm, with your real IP "
                       "as the source{}.",
                       route.Interface, physicalReason(facts, kind));
  }
  if (owner == kOtherTunnel) {
    return fmt::format("An ordinary program reaching it goes into another tunnel ({}), not through trelm.",
                       route.Interface);
  }
  return fmt::format("An ordinary program reaching it goes over {}, and trelm cannot tell what that interface is.",
                     route.Interface);
}

std::string conclusion(const Facts& facts, const std::optional<base::IPAddr>& addr, std::string_view kind) {
  // With no address the route facts are left out of the sentence entirely, because there is no
  // destination they could apply to.
  if (!addr) {
    if (!facts.ResolveErr.empty()) {
      return "This name does not resolve on this machine (" + facts.ResolveErr + "), so no packet can even leave.";
    }
    return "This name resolved to no address at all, so no packet can even leave.";
  }
  return MainSentence(facts, kind) + boundClause(facts, kind);
}

// True needs a positive match with trelm's known TUN name. An interface that cannot be attributed
// stays Unknown instead of counting as False.
Tristate entersTrelm(const Facts& facts) {
  const std::string_view name = base::TrimSpace(facts.Route.Interface);
  if (name.empty()) return Tristate::Unknown;
  const bool tun_known = facts.TrelmTunKnown && !facts.TrelmTun.empty();
  if (tun_known && facts.TrelmTun == name) return Tristate::True;
  if (!facts.PhysicalDev.empty() && facts.PhysicalDev == name) return Tristate::False;
  // Another tunnel is a firm no only when trelm's own TUN name is known. Without it, an interface
  // such as utun4 might be trelm's, so the answer stays Unknown.
  if (tun_known && leakcheck::IsTunnelInterface(name)) return Tristate::False;
  return Tristate::Unknown;
}

}  // namespace

View Judge(const Facts& facts) {
  // Address and kind are worked out once and passed on, so the conclusion and the detail lines
  // describe the same address.
  const std::optional<base::IPAddr> addr = firstAddr(facts);
  const std::string kind = classify(facts, addr);
  View view{.Conclusion = conclusion(facts, addr, kind), .Kind = kind, .Lines = {}, .EntersTrelm = entersTrelm(facts)};
  view.Lines.push_back({"Resolves", resolutionLine(facts, addr)});
  view.Lines.push_back({"Kind", std::string(kindText(kind))});
  view.Lines.push_back({"Route", routeText(facts, facts.Route)});
  // The view has four lines when the bound route was asked about and three otherwise.
  if (facts.Bound.Applicable) view.Lines.push_back({"NIC-bound", routeText(facts, facts.Bound)});
  return view;
}

std::optional<ChinaTest> ChinaSetFromList(const std::vector<std::string>& lines) {
  // The lambda shares ownership of the set, so it lives as long as any copy of the test and
  // copying the test does not copy the ranges.
  auto set = std::make_shared<const route::CIDRSet>(route::NewCIDRSet(lines));
  return ChinaTest([set](const base::IPAddr& addr) { return set->Contains(addr); });
}

base::json::Object ToJson(const View& view) {
  base::json::Array lines;
  // Lines keep the order in which Judge added them.
  for (const Line& line : view.Lines) lines.emplace_back(base::json::Object().Add("label", line.Label).Add("text", line.Text));
  base::json::Object object;
  object.Add("conclusion", view.Conclusion);
  object.Add("kind", view.Kind);
  object.Add("lines", std::move(lines));
  object.Add("enters_trelm", std::string(tristate::String(view.EntersTrelm)));
  return object;
}

}  // namespace trelm::pathview
