// Who carries the public traffic, and whether WebRTC leaves the same way as HTTP.
#include <algorithm>
#include <optional>

#include "base/ip_addr.h"
#include "base/strings.h"
#include "leakcheck/judge.h"
#include "leakcheck/route_table.h"
#include "leakcheck/texts.h"

namespace trelm::leakcheck::detail {

namespace {

// Unknown covers a protection state that TrelmRunning does not recognise; JudgeCarrier then gives
// no judgement about trelm instead of guessing Yes or No.
enum class Running : uint8_t { Unknown, Yes, No };

// Normalised once so that " Recovering " and "recovering" compare the same; the transitional-state
// message prints this cleaned form too.
std::string Protection(const LocalFacts& l) { return base::ToLower(base::TrimSpace(l.TRELMProtection)); }

// The TUN name outranks the protection text: a non-blank name means Yes even if the state reads
// "off". Only without a name does the state decide, and a state outside the listed ones, such as
// "recovering", gives Unknown.
Running TrelmRunning(const LocalFacts& l) {
  if (!base::TrimSpace(l.TRELMTunInterface).empty()) return Running::Yes;
  const std::string state = Protection(l);
  if (state.empty() || state == "off") return Running::No;
  if (state == "protected" || state == "blocked" || state == "needs_attention") return Running::Yes;
  return Running::Unknown;
}

// The leading space belongs to the result, so "trelm is running%s" reads correctly both with a
// name (" (utun7)") and with an empty string.
std::string TrelmWhere(const LocalFacts& l) {
  const std::string_view tun = base::TrimSpace(l.TRELMTunInterface);
  return tun.empty() ? "" : " (" + std::string(tun) + ")";
}

std::string ClaimLine(const TunnelClaim& c, std::string_view middle, std::string_view tail) {
  return c.Interface + std::string(middle) + JoinComma(c.Prefixes) + std::string(tail);
}

// Chooses the explanation for an address difference by who owns the route. The two UDP settings
// matter only when trelm owns it, because otherwise they do not explain where this traffic goes.
void JudgeMismatch(Finding& f, const std::vector<std::string>& mismatched, const std::string& exit, TunnelOwner owner,
                   const LocalFacts& l) {
  // Bad is the starting point; only the udp.transport branch below withdraws it.
  f.Verdict = Verdict::Bad;
  Say(f, "WebRTC reached the internet from %s, but HTTP traffic left from %s.", {JoinComma(mismatched), exit});
  // Tested before udp.mode, so with both settings present the result is NotChecked and the
  // direct-realtime text is not shown.
  if (owner == TunnelOwner::OwnerTRELM && !l.TRELMUDPTransport.empty()) {
    f.Verdict = Verdict::NotChecked;
    Also(f,
         "trelm is configured to send UDP through a separate tunnel (udp.transport), so WebRTC leaving from a "
         "different address is expected — but trelm cannot tell that tunnel's exit apart from your real address, "
         "so this cannot be settled either way. To get a definitive answer, remove udp.transport and check again.");
    f.Evidence.push_back("trelm udp.transport: " + l.TRELMUDPTransport);
  } else if (owner == TunnelOwner::OwnerTRELM && l.TRELMUDPMode == "direct-realtime") {
    Also(f,
         "This is what udp.mode=direct-realtime does: it sends all UDP (including QUIC and WebRTC) straight out "
         "with your real address, trading anonymity for latency.");
    f.Evidence.push_back("trelm udp.mode: direct-realtime");
  } else if (owner == TunnelOwner::OwnerTRELM) {
    Also(f, "WebRTC is bypassing the tunnel.");
  } else if (owner == TunnelOwner::OwnerOther) {
    Also(f, "WebRTC is bypassing %s.", {DescribeRef(l.DefaultRouteV4)});
  } else {
    Also(f,
         "Those are two different ways out of this machine — whichever one you believe you are using, the other "
         "one is also reachable.");
  }
}

// Equal addresses earn OK only when a tunnel is known to carry the traffic. The two early returns
// leave the verdict that came with the finding, since agreement without a known tunnel proves no
// protection.
void JudgeAgreement(Finding& f, const std::string& exit, TunnelOwner owner, const LocalFacts& l) {
  if (owner == TunnelOwner::OwnerNone) {
    Say(f,
        "There is no tunnel to bypass: WebRTC and HTTP both left from %s, which is this machine's own address on "
        "the internet.",
        {exit});
    return;
  }
  if (owner == TunnelOwner::OwnerUnknown) {
    Say(f,
        "WebRTC and HTTP both left from %s, but it could not be determined whether any tunnel is carrying this "
        "machine's traffic — so this agreement does not by itself mean anything is protected.",
        {exit});
    return;
  }
  f.Verdict = Verdict::OK;
  Say(f, "WebRTC and HTTP both left from %s, through %s.", {exit, DescribeOwner(owner, l)});
  // The extra evidence is for a foreign tunnel only; for trelm's own tunnel the summary is enough.
  if (owner != TunnelOwner::OwnerOther) return;
  f.Evidence.push_back("this tunnel was not set up by trelm, so its configuration is not visible here");
  for (const auto& claim : CompetingTunnels(l)) {
    f.Evidence.push_back(ClaimLine(claim, " has claimed public address space (",
                                   ") — that is a full-tunnel VPN's behaviour, whatever product it belongs to"));
  }
  for (auto& line : TenantSuspicion(l)) f.Evidence.push_back(std::move(line));
}

// Server-reflexive addresses compared family by family: IPv4 ones (and any that are no address)
// with the IPv4 exit, IPv6 ones with the IPv6 exit; without an IPv6 exit, an IPv6 candidate is
// judged as the IPv6 path is: through IPv4's interface or with no IPv6 route of its own it
// agrees, through another interface around a tunnel it is a mismatch, otherwise unsettled.
struct SRFLXComparison {
  // Candidates are kept exactly as the browser reported them, blanks included, and repeats are not
  // removed.
  std::vector<std::string> mismatched;
  // The HTTP exits that the mismatched candidates were held against, each listed once, so two IPv4
  // mismatches still name one exit.
  std::vector<std::string> mismatched_exits;
  // IPv6 candidates for which there was neither an IPv6 exit nor a usable route comparison.
  std::vector<std::string> unsettled;
  // For an IPv6 candidate accepted by route alone this holds the candidate's own address, because
  // no HTTP exit of that family was seen.
  std::vector<std::string> agreed_exits;
};

// Same lets an IPv6 candidate agree, Around makes it a mismatch, and Unknown leaves it unsettled.
enum class V6Path : uint8_t { Same, Around, Unknown };

// Stands in for a missing IPv6 exit by comparing default routes. With IPv4 on utun7 and IPv6 on
// en0, the answer is Around if a tunnel owns the route, and Unknown if none does.
V6Path IPv6PathAgainstIPv4(const LocalFacts& l) {
  // Must come before the Known() test: a machine without an IPv6 default route also has no known
  // IPv6 interface, and would otherwise end as Unknown.
  if (l.IPv6DefaultPresent == tristate::Tristate::False) return V6Path::Same;
  if (!l.DefaultRouteV4.Known() || !l.DefaultRouteV6.Known()) return V6Path::Unknown;
  if (l.DefaultRouteV6.Name == l.DefaultRouteV4.Name) return V6Path::Same;
  const TunnelOwner owner = WhoOwnsTheRoute(l);
  // Two different interfaces mean a bypass only when there is a tunnel to bypass; with no tunnel
  // or an unidentified owner the difference settles nothing.
  return owner == TunnelOwner::OwnerTRELM || owner == TunnelOwner::OwnerOther ? V6Path::Around : V6Path::Unknown;
}

// Linear search keeps first-seen order, which is the order the addresses appear in the summary;
// the lists are as short as the browser's candidate list.
void AddOnce(std::vector<std::string>& items, const std::string& item) {
  if (std::find(items.begin(), items.end(), item) == items.end()) items.push_back(item);
}

// One candidate against the HTTP exit of its family.
void Compare(SRFLXComparison& out, const std::string& candidate, bool agrees, const std::string& exit) {
  if (agrees) {
    AddOnce(out.agreed_exits, exit);
    return;
  }
  out.mismatched.push_back(candidate);
  AddOnce(out.mismatched_exits, exit);
}

// Sorts each candidate into agreed, mismatched or unsettled, and appends at most one line to the
// caller's evidence. exit_v4 must already be in the parser's canonical spelling, because IPv4
// candidates are compared with it as text.
SRFLXComparison CompareByFamily(const BrowserReport& b, const LocalFacts& l, const std::string& exit_v4,
                                std::vector<std::string>& evidence) {
  SRFLXComparison out;
  std::optional<std::string> exit_v6;
  // An exit that does not parse, is IPv4, or is an IPv4-mapped IPv6 address counts as not
  // observed, which sends IPv6 candidates to the route comparison.
  if (auto v6 = base::ParseAddr(base::TrimSpace(b.ExitV6)); v6 && v6->Is6() && !v6->Is4In6()) exit_v6 = v6->String();
  bool v6_seen = false;
  for (const auto& candidate : b.SRFLX) {
    auto address = base::ParseAddr(base::TrimSpace(candidate));
    // Text that is no address lands here as well, so it cannot equal the IPv4 exit and is reported
    // as a mismatch rather than dropped.
    if (!address || !address->Is6() || address->Is4In6()) {
      Compare(out, candidate, base::TrimSpace(candidate) == exit_v4, exit_v4);
      continue;
    }
    v6_seen = true;
    if (exit_v6) {
      // Both sides come from String(), so different spellings of one IPv6 address still match.
      Compare(out, candidate, address->String() == *exit_v6, *exit_v6);
    } else if (const V6Path path = IPv6PathAgainstIPv4(l); path == V6Path::Unknown) {
      out.unsettled.push_back(candidate);
    } else {
      // Without an IPv6 exit of its own the candidate leaves as IPv6 does: IPv4's way or around.
      Compare(out, candidate, path == V6Path::Same, path == V6Path::Same ? address->String() : exit_v4);
    }
  }
  // The IPv6 line is added only if an IPv6 candidate was judged; for IPv4-only reports it would
  // explain nothing.
  if (v6_seen) {
    evidence.push_back(exit_v6 ? "http exit (v6): " + *exit_v6 + "  via " + Endpoints().EchoV6
                               : "http exit (v6): not observed — IPv6 candidates judged by the IPv6 route");
  }
  // Keeps the list non-empty even when no candidate agreed.
  if (out.agreed_exits.empty()) out.agreed_exits.push_back(exit_v4);
  return out;
}

}  // namespace

// The tests run from least to most certain: unknown owner, unknown trelm state, trelm carrying the
// traffic, trelm not running, and last trelm running while something else carries it. Each later
// branch relies on the earlier ones having returned.
Finding JudgeCarrier(const LocalFacts& l) {
  Finding f = Template("traffic_carrier");
  const TunnelOwner owner = WhoOwnsTheRoute(l);
  if (owner == TunnelOwner::OwnerUnknown) {
    Say(f, "Not checked: it could not be determined which interface public traffic leaves through.");
    if (!l.DefaultRouteV4.Err.empty()) f.Evidence.push_back("route lookup: " + l.DefaultRouteV4.Err);
    return f;
  }
  const std::string carrier = DescribeRef(l.DefaultRouteV4);
  f.Evidence.push_back("public traffic leaves via: " + carrier);
  // A differing probe route is recorded as evidence only; the verdict still rests on the default
  // route.
  if (!l.ProbeRouteV4.empty() && l.ProbeRouteV4 != l.DefaultRouteV4.Name) {
    f.Evidence.push_back("route lookup of " + std::string(kProbeAddressV4) + ": " + l.ProbeRouteV4 +
                         " — a route over that address alone; the routing table sends the rest through " + carrier);
  }
  const Running running = TrelmRunning(l);
  // Comes before the owner is looked at, so a transitional state withholds the verdict whichever
  // way the traffic leaves.
  if (running == Running::Unknown) {
    Say(f,
        "trelm is in a transitional state (%s), so whether it should be carrying this traffic cannot be judged "
        "yet.",
        {Protection(l)});
    return f;
  }
  if (owner == TunnelOwner::OwnerTRELM) {
    f.Verdict = Verdict::OK;
    Say(f, "Your public traffic is carried by trelm (%s).", {carrier});
    // A competing full tunnel does not lower the OK, since it is not carrying the traffic now; it
    // is only noted.
    for (const auto& claim : CompetingTunnels(l)) {
      f.Evidence.push_back(ClaimLine(claim, " also claims public address space (",
                                     ") — traffic goes through trelm today, but the kernel picks by metric, so "
                                     "that could change without warning"));
    }
    return f;
  }
  // With trelm not running, another carrier or none is a plain fact about the machine, hence Info
  // and not Bad.
  if (running == Running::No) {
    f.Verdict = Verdict::Info;
    if (owner == TunnelOwner::OwnerNone) {
      Say(f, "No tunnel is carrying this machine's traffic — it leaves directly through %s.", {carrier});
    } else {
      Say(f,
          "Your public traffic is carried by %s, which trelm is not managing. No sign of trelm carrying traffic on "
          "this machine.",
          {carrier});
    }
    return f;
  }
  // What remains is trelm running while the route belongs to nobody's tunnel or to another one.
  f.Verdict = Verdict::Bad;
  if (owner == TunnelOwner::OwnerNone) {
    Say(f,
        "trelm is running%s, but public traffic is not entering its tunnel at all — it leaves directly through %s. "
        "Whatever trelm reports about itself, this traffic is not protected.",
        {TrelmWhere(l), carrier});
  } else {
    Say(f,
        "trelm is running%s, but your public traffic is carried by %s instead. Whatever trelm reports about "
        "itself, it is not the one carrying this traffic.",
        {TrelmWhere(l), carrier});
    for (auto& line : TenantSuspicion(l)) f.Evidence.push_back(std::move(line));
  }
  return f;
}

// Each guard returns with the template's verdict and replaces the evidence with what bears on that
// failure. A comparison starts only with at least one candidate and a parsed IPv4 exit.
Finding JudgeWebRTC(const BrowserReport& b, const LocalFacts& l) {
  Finding f = Template("webrtc_srflx");
  if (b.Silent()) return BrowserNeverArrived(std::move(f));
  const auto& e = Endpoints();
  if (!b.STUNErr.empty()) {
    Say(f, "WebRTC could not be checked: %s", {b.STUNErr});
    f.Evidence = {"stun: " + e.STUN, "stun error: " + b.STUNErr};
    return f;
  }
  if (b.SRFLX.empty()) {
    Say(f, "WebRTC could not be checked: no server-reflexive candidate was returned.");
    f.Evidence = {"stun: " + e.STUN};
    return f;
  }
  // The IPv4 exit is required even if the candidates are all IPv6, because a bypass found by route
  // is reported against it.
  if (b.ExitV4.empty()) {
    Say(f, "WebRTC could not be compared: %s",
        {b.ExitV4Err.empty() ? "the HTTP exit address was not observed" : b.ExitV4Err});
    f.Evidence = {"srflx: " + JoinComma(b.SRFLX), "echo v4: " + e.EchoV4};
    return f;
  }
  auto parsed = base::ParseAddr(base::TrimSpace(b.ExitV4));
  if (!parsed) {
    // The answer may be a whole web page, so the shortened quotation is used in both the summary
    // and the evidence.
    const std::string quoted = Abbreviate(b.ExitV4);
    Say(f,
        "WebRTC could not be compared: the IPv4 echo answered with %s, which is not an IP address — the response "
        "did not come from the echo service (a captive portal or an error page, most likely).",
        {quoted});
    f.Evidence = {"echo v4 answered: " + quoted + "  via " + e.EchoV4, "srflx: " + JoinComma(b.SRFLX)};
    return f;
  }
  const std::string exit = parsed->String();
  f.Evidence = {"http exit (v4): " + exit + "  via " + e.EchoV4,
                "webrtc srflx: " + JoinComma(b.SRFLX) + "  via " + e.STUN};
  // Called after the two lines above and before the carrier line below, so the optional IPv6 line
  // falls between them; the tests compare evidence in order.
  const SRFLXComparison compared = CompareByFamily(b, l, exit, f.Evidence);
  const TunnelOwner owner = WhoOwnsTheRoute(l);
  f.Evidence.push_back("public traffic leaves via: " + DescribeOwner(owner, l));
  // One mismatch outweighs any number of agreements, and one unsettled candidate is enough to
  // withhold an OK.
  if (!compared.mismatched.empty()) {
    JudgeMismatch(f, compared.mismatched, JoinComma(compared.mismatched_exits), owner, l);
  } else if (!compared.unsettled.empty()) {
    Say(f,
        "WebRTC reached the internet over IPv6 from %s, but the browser's own IPv6 exit was not observed and the "
        "IPv6 route could not be compared with IPv4's, so this cannot be settled.",
        {JoinComma(compared.unsettled)});
  } else {
    JudgeAgreement(f, JoinComma(compared.agreed_exits), owner, l);
  }
  return f;
}

}  // namespace trelm::leakcheck::detail
