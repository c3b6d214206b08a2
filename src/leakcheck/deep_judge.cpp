// One capture window judged: every packet classified, the canary's counted, plain DNS names
// and the busiest other destinations listed, then the first matching verdict.
#include <algorithm>
#include <map>

#include "leakcheck/deep.h"

namespace trelm::leakcheck {
namespace {

// Fix for a leaking baseline window; judgeLeak swaps it for the trelm text when trelm itself
// carries the tunnel.
constexpr std::string_view kSplitTunnelFix =
    "Check your VPN app's split tunneling settings and make sure all traffic goes through the VPN, then run the "
    "deep test again.";
constexpr std::string_view kKillSwitchFix =
    "Turn on your VPN app's kill switch (often called \"Kill Switch\", \"Always-on VPN\" or \"Block connections "
    "without VPN\"), then run the deep test again.";
constexpr std::string_view kFixForTRELM =
    "This should not happen with trelm; it is a bug in trelm. Click Checks at the bottom of the trelm menu to see "
    "what trelm reports about itself.";
// Shared by two branches of decide: VPN packets seen inside the block, and a canary that got
// through during it.
constexpr std::string_view kCouldNotCut =
    "The test could not cut your VPN off on this Mac, so it could not see what happens when the VPN drops.";
// Also the skip text for "helper_failed", so a helper that failed and a capture that ended early
// read the same.
constexpr std::string_view kIncompleteCapture = "The packet capture did not run completely, so this cannot be judged.";

// What the packets of one window showed.
struct tally {
  // Canary packets at or after DisruptFrom; earlier ones are left out.
  std::int64_t canary = 0;
  // Taken over the whole window; decide needs it only for the baseline, where silence could mean
  // the capture missed the tunnel.
  bool tunnelSeen = false;
  bool tunnelDuringBlock = false;
  std::vector<std::string> dnsNames;
  // Packets per "destination protocol" key, so one host on two ports or protocols gets separate
  // rows.
  std::map<std::string, std::int64_t> other;
};

// Half-open: with a block from 7s to 35s, a packet at 7s is inside and one at 35s is not.
bool inBlock(const DeepWindow& w, std::chrono::nanoseconds at) { return w.BlockFrom <= at && at < w.BlockTo; }

void addName(std::vector<std::string>& names, const std::string& name) {
  // Names keep the order they were first seen in; once the list is full, later names are dropped
  // however often they recur.
  if (name.empty() || names.size() >= kDeepMaxDNSNames) return;
  if (std::find(names.begin(), names.end(), name) != names.end()) return;
  names.push_back(name);
}

tally count(const DeepWindow& w) {
  tally t;
  const bool dropout = w.Test == kDeepTunnelDrop;
  for (const auto& packet : w.Packets) {
    const std::chrono::nanoseconds at{packet.At};
    switch (ClassifyOutbound(packet, w.Server, w.Canary)) {
      case PacketClass::ClassCanary:
        // There is no upper bound: a canary packet after BlockTo still counts as a leak.
        if (at >= w.DisruptFrom) ++t.canary;
        break;
      case PacketClass::ClassTunnel:
        t.tunnelSeen = true;
        // Packets to the server between DisruptFrom and BlockFrom are tolerated, as the block is
        // not yet in force.
        if (dropout && inBlock(w, at)) t.tunnelDuringBlock = true;
        break;
      case PacketClass::ClassPlainDNS:
        addName(t.dnsNames, packet.QName);
        break;
      case PacketClass::ClassIPv6Public:
      case PacketClass::ClassOtherPublic:
        ++t.other[packet.Dst + " " + packet.Proto];
        break;
      case PacketClass::ClassLocal:
        break;
    }
  }
  return t;
}

std::vector<std::string> topOther(const std::map<std::string, std::int64_t>& counts) {
  std::vector<std::pair<std::string, std::int64_t>> rows(counts.begin(), counts.end());
  // The map is in byte order already, so a stable sort by count keeps ties in it.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  // Cut only after sorting, so the rows lost are the quietest ones.
  if (rows.size() > kDeepMaxOther) rows.resize(kDeepMaxOther);
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const auto& [key, n] : rows) out.push_back(detail::Render("%s × %s", {key, std::to_string(n)}));
  return out;
}

// Stores the sentence with its arguments unrendered, so LocalizeDeep can put it into any language
// later. Meaning and fix are left alone, and stay empty unless the caller sets them.
void say(DeepFinding& f, Verdict verdict, std::string_view happened, std::vector<std::string> args = {}) {
  f.Verdict = verdict;
  f.happened = {{std::string(happened), std::move(args)}};
}

std::string_view skipText(std::string_view reason) {
  if (reason == "not_wifi") return "This test only runs on Wi-Fi; this Mac is on a wired connection.";
  if (reason == "no_server") {
    return "trelm found your VPN but could not tell which server it connects to, so it could not cut it off.";
  }
  if (reason == "helper_failed") return kIncompleteCapture;
  // Catches "stopped" and any reason not listed above.
  return "Stopped before this test finished.";
}

void judgeLeak(DeepFinding& f, const DeepWindow& w, std::int64_t canary) {
  std::string_view fix = kKillSwitchFix;
  if (w.Test == kDeepBaseline) {
    say(f, Verdict::Bad,
        "Even with nothing going wrong, trelm's test requests went out directly, not through your VPN.");
    f.meaning = {{"Some of your traffic is not protected at all: websites and your network provider can see your "
                  "real address.",
                  {}}};
    fix = kSplitTunnelFix;
  } else if (w.Test == kDeepTunnelDrop) {
    say(f, Verdict::Bad, "When your VPN was cut off, trelm's test requests went out directly (packets seen: %s).",
        {std::to_string(canary)});
    f.meaning = {{"Your VPN's kill switch did not hold: whenever the VPN drops, your real address is exposed to "
                  "websites and your network provider.",
                  {}}};
  } else {
    say(f, Verdict::Bad, "While Wi-Fi switched off and on, trelm's test requests went out directly.");
    f.meaning = {{"Changing networks (a café, waking from sleep) briefly leaves you unprotected.", {}}};
  }
  // Has to come last: it overrides whichever fix the window's test chose, since a user cannot mend
  // trelm's own tunnel in another app's settings.
  if (w.Carrier == TunnelOwner::OwnerTRELM) fix = kFixForTRELM;
  f.fix = {{std::string(fix), {}}};
}

void judgeOK(DeepFinding& f, const DeepWindow& w) {
  if (w.Test == kDeepBaseline) {
    say(f, Verdict::OK, "In 30 seconds of normal use, none of trelm's test requests left outside your VPN.");
  } else if (w.Test == kDeepTunnelDrop) {
    say(f, Verdict::OK,
        "During the 30 seconds your VPN was cut off, none of trelm's test requests went out unprotected.");
    f.meaning = {
        {"Your VPN may not have noticed it was cut off yet; a longer outage is beyond what this test checks.", {}}};
  } else {
    say(f, Verdict::OK, "While Wi-Fi switched off and on, none of trelm's test requests went out unprotected.");
  }
}

// The order of the branches is the rule. A canary seen outside proves a leak even in a skipped or
// incomplete window, so it is tested before those; finding none proves something only if the
// window ran, was captured whole and was really disrupted, so OK comes last.
void decide(DeepFinding& f, const DeepWindow& w, const tally& t) {
  const bool dropout = w.Test == kDeepTunnelDrop;
  const bool ran = w.Skipped.empty();
  const bool reachedDuringBlock =
      dropout && std::any_of(w.CanaryReached.begin(), w.CanaryReached.end(), [&](auto at) { return inBlock(w, at); });
  // A skipped window passes this by, so its row gives the reason for the skip instead.
  if ((dropout || w.Test == kDeepNetworkChange) && w.BaselineLeaked && ran) {
    say(f, Verdict::NotChecked,
        "Your traffic already leaks without any dropout (see the first row), so this cannot be judged. Fix that "
        "first.");
  } else if (dropout && ran && t.tunnelDuringBlock) {
    // Ahead of the canary count: if the VPN still reached its server during the block, the dropout
    // never happened and a canary packet says nothing about one.
    say(f, Verdict::NotChecked, kCouldNotCut);
  } else if (t.canary > 0) {
    judgeLeak(f, w, t.canary);
  } else if (ran && reachedDuringBlock) {
    // The canary got through during the block, yet none of its packets counted as a leak, so the
    // cut cannot be relied on.
    say(f, Verdict::NotChecked, kCouldNotCut);
  } else if (!ran) {
    say(f, Verdict::NotChecked, skipText(w.Skipped));
  } else if (!w.Complete) {
    // Unknown is handled like False: only a confirmed return to the previous network lets this
    // test pass.
    say(f, Verdict::NotChecked, kIncompleteCapture);
  } else if (w.Test == kDeepNetworkChange && w.NetworkRestored != tristate::Tristate::True) {
    say(f, Verdict::NotChecked,
        "Wi-Fi came back on but did not rejoin your previous network, so this result cannot be judged. Pick your "
        "network again in the Wi-Fi menu.");
  } else if (w.Test == kDeepBaseline && !t.tunnelSeen) {
    say(f, Verdict::NotChecked,
        "The packet capture did not see your VPN's traffic at all, so this cannot be judged.");
  } else {
    judgeOK(f, w);
  }
}

}  // namespace

DeepFinding JudgeDeep(const DeepWindow& window) {
  DeepFinding f{.ID = window.Test};
  // The names and destinations are filled in whatever the verdict turns out to be.
  tally t = count(window);
  f.DNSNames = std::move(t.dnsNames);
  f.Other = topOther(t.other);
  decide(f, window, t);
  // Must follow decide, which leaves only sentences; this renders them into the English text
  // fields.
  return LocalizeDeep(std::move(f), "en");
}

}  // namespace trelm::leakcheck
