// What every sub-judgement shares: the never-arrived finding, the owner's wording,
// overlay hints, quoting of foreign answers and the overall evidence lines.
#include "base/quote.h"
#include "base/strings.h"
#include "leakcheck/judge.h"
#include "leakcheck/texts.h"

namespace trelm::leakcheck::detail {

namespace {

// Applies to the text after whitespace is collapsed and before quotes and escapes are added, so
// the printed form can be longer.
constexpr size_t kMaxQuotedBody = 120;

// A value wins over an error if both are present, so the error text shows only when nothing was
// observed.
std::string ObservedOrError(const std::string& observed, const std::string& err) {
  if (!observed.empty()) return observed;
  if (!err.empty()) return "not observed (" + err + ")";
  return "not observed";
}

std::string OrNotObserved(const std::string& text) { return text.empty() ? "not observed" : text; }

}  // namespace

std::string JoinComma(std::span<const std::string_view> items) {
  size_t size = 0;
  // Two extra per item leave room for the separators. For "a" and "b" this reserves 6 and uses 4,
  // so the loop below needs no regrowth.
  for (auto item : items) size += item.size() + 2;
  std::string out;
  out.reserve(size);
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += items[i];
  }
  return out;
}

std::string JoinComma(const std::vector<std::string>& items) {
  // The views borrow from items, which outlives the call; the joined string owns its characters.
  const std::vector<std::string_view> views(items.begin(), items.end());
  return JoinComma(views);
}

// Takes a finding already filled from its template and returns it with the verdict, summary and
// evidence set for a missing browser report.
Finding BrowserNeverArrived(Finding f) {
  f.Verdict = Verdict::NotChecked;
  Say(f,
      "Not checked: the browser half of this check never arrived. The page was never run to completion — the "
      "tab was closed, the browser never opened, or the check timed out. Nothing was contacted, so nothing can "
      "be concluded.");
  f.Evidence.assign({"browser report: never arrived"});
  return f;
}

// A tunnel is named by its route, whoever owns it; only the absence of a tunnel is spelled out.
std::string DescribeOwner(TunnelOwner owner, const LocalFacts& local) {
  switch (owner) {
    case TunnelOwner::OwnerNone:
      return DescribeRef(local.DefaultRouteV4) + " — no tunnel";
    case TunnelOwner::OwnerTRELM:
    case TunnelOwner::OwnerOther:
      return DescribeRef(local.DefaultRouteV4);
    default:
      return "an interface that could not be identified";
  }
}

std::vector<std::string> TenantSuspicion(const LocalFacts& local) {
  std::vector<std::string> lines;
  for (const auto& name : local.OverlayTenants) {
    // A blank name would give a sentence without a subject.
    if (base::TrimSpace(name).empty()) continue;
    lines.push_back(name + " is also running on this machine — if you turned on a " + name +
                    " exit node, that would explain why it, and not trelm, is carrying this traffic");
  }
  return lines;
}

// Keeps only tunnels that claim public address space, so one routing just a private range is not
// presented as a rival.
std::vector<TunnelClaim> CompetingTunnels(const LocalFacts& local) {
  std::vector<TunnelClaim> out;
  for (auto& claim : ClassifyTunnels(local)) {
    if (claim.ClaimsPublicSpace) out.push_back(std::move(claim));
  }
  return out;
}

std::string Abbreviate(std::string_view s) {
  std::vector<std::string> words;
  for (auto word : base::Fields(s)) words.emplace_back(word);
  const std::string collapsed = base::JoinStrings(words, " ");
  // The cut is made before quoting, so it cannot split an escape sequence or lose the closing
  // quote.
  if (collapsed.size() > kMaxQuotedBody) return base::Quote(collapsed.substr(0, kMaxQuotedBody)) + "… (truncated)";
  return base::Quote(collapsed);
}

// Lists raw observations without judging them, and shows a missing value as such, so a gap stays
// visible.
std::vector<std::string> CollectEvidence(const BrowserReport& b, const LocalFacts& l) {
  const auto& e = Endpoints();
  return {
      "http exit (v4): " + ObservedOrError(b.ExitV4, b.ExitV4Err) + "  via " + e.EchoV4,
      "http exit (v6): " + ObservedOrError(b.ExitV6, b.ExitV6Err) + "  via " + e.EchoV6,
      "webrtc srflx: " + ObservedOrError(JoinComma(b.SRFLX), b.STUNErr) + "  via " + e.STUN,
      "default route (v4): " + DescribeRef(l.DefaultRouteV4),
      "default route (v6): " + DescribeRef(l.DefaultRouteV6),
      "resolvers: " + ObservedOrError(JoinComma(l.DNSServers), l.DNSErr),
      "browser: " + OrNotObserved(b.UserAgent),
      "trelm tun interface: " + OrNotObserved(l.TRELMTunInterface),
      "trelm protection: " + OrNotObserved(l.TRELMProtection),
  };
}

}  // namespace trelm::leakcheck::detail
