/*
 * Folds a socket list into one entry per application name, with its connections, distinct remote
 * addresses and the reasons it counts as background. FoldSockets makes the single pass, asking the
 * caller's lookups for each socket's owner and bundle flags; AuditSockets and SocketRemotesByApp
 * both start from its result and differ in what they keep and how they sort. StrayConnections is a
 * separate filter that needs no process names, only addresses, the interface binding and the last
 * pid.
 */
#include "appattr/audit.h"

#include <algorithm>
#include <map>
#include <set>

namespace trelm::appattr {

namespace json = base::json;

namespace {

// The values index kReasonNames, and a set of them iterates in this order, which is also the order
// of the reported reasons. A new reason goes before kReasonCount, with its name at the same
// position in the array.
enum Reason { kOutsideBundle, kLaunchd, kUIElement, kBackgroundOnly, kReasonCount };
constexpr const char* kReasonNames[kReasonCount] = {"outside_app_bundle", "launchd",
                                                    "ui_element", "background_only"};
constexpr std::int32_t kLaunchdPID = 1;

// What is gathered for one application while sockets are still being read. The sets absorb
// repeats; the counts and flags that depend on them are filled in by Finish.
struct Accumulator {
  SocketApp app;
  std::set<base::IPAddr> remotes;
  std::set<Reason> reasons;
  bool flags_unread = false;
};

struct Fold {
  std::vector<Accumulator> apps;  // in order of first appearance
  std::int64_t unnamed = 0;
};

// Tries the effective pid first, then the last one. A process with an empty path counts as not
// found, so the second pid still gets its turn: with EPID 99 gone and LastPID 30 alive, the owner
// is 30.
std::optional<SocketProcess> NamedOwner(const PCB& pcb, const ProcessLookup& lookup) {
  if (!lookup) return std::nullopt;
  for (const std::int32_t pid : {pcb.EPID, pcb.LastPID}) {
    if (pid <= 0) continue;
    auto found = lookup(pid);
    if (found && !found->ExecPath.empty()) return found;
  }
  return std::nullopt;
}

void NoteReasons(Accumulator& acc, const SocketProcess& owner, const BundleFlagReader& reader,
                 std::map<std::string, std::optional<BundleFlags>>& cache) {
  const std::string bundle = BundlePath(owner.ExecPath);
  if (bundle.empty()) {
    acc.reasons.insert(kOutsideBundle);
    // Being started by launchd is a reason only outside a bundle, since ordinary macOS
    // applications have launchd as their parent too.
    if (owner.PPID == kLaunchdPID) acc.reasons.insert(kLaunchd);
    return;
  }
  auto cached = cache.find(bundle);
  if (cached == cache.end()) {
    // A failed read is cached as well, so an unreadable bundle is asked for once per fold, not
    // once per socket.
    cached = cache.emplace(bundle, reader ? reader(bundle) : std::nullopt).first;
  }
  const std::optional<BundleFlags>& flags = cached->second;
  if (!flags) {
    // UIElement is tested before BackgroundOnly, so a bundle with both flags reports just
    // "ui_element".
    acc.flags_unread = true;
  } else if (flags->UIElement) {
    acc.reasons.insert(kUIElement);
  } else if (flags->BackgroundOnly) {
    acc.reasons.insert(kBackgroundOnly);
  }
}

// Must run once per entry, after the last socket: it appends to BackgroundWhy, and a second run
// would list the reasons twice.
void Finish(Accumulator& acc) {
  SocketApp& app = acc.app;
  app.Remotes = static_cast<std::int64_t>(acc.remotes.size());
  for (const Reason reason : acc.reasons) app.BackgroundWhy.emplace_back(kReasonNames[reason]);
  app.Background = !app.BackgroundWhy.empty();
  // One established reason settles the question, so unread flags matter only when there is none.
  app.BackgroundUnknown = !app.Background && acc.flags_unread;
  app.Fanout = app.Background && app.Remotes >= SocketFanoutThreshold;
}

Fold FoldSockets(const SocketAuditInput& input) {
  Fold fold;
  // Holds indexes, not pointers, because fold.apps moves its elements as it grows.
  std::map<std::string, std::size_t> by_name;
  std::map<std::string, std::optional<BundleFlags>> bundle_cache;
  for (const PCB& pcb : input.PCBs) {
    if (pcb.RemotePort == 0) continue;
    const base::IPAddr remote = pcb.RemoteAddr.Unmap();
    if (remote.IsValid() && (remote.IsLoopback() || remote.IsUnspecified())) continue;
    const auto owner = NamedOwner(pcb, input.Process);
    if (!owner) {
      ++fold.unnamed;
      continue;
    }
    // Processes with the same display name share one entry, and their reasons add up.
    const std::string name = DisplayName(owner->ExecPath);
    auto [slot, added] = by_name.emplace(name, fold.apps.size());
    if (added) {
      fold.apps.emplace_back();
      fold.apps.back().app.App = name;
    }
    Accumulator& acc = fold.apps[slot->second];
    ++acc.app.Connections;
    if (remote.IsValid()) {
      acc.remotes.insert(remote);
    } else {
      ++acc.app.RemotesUnknown;
    }
    NoteReasons(acc, *owner, input.BundleFlags, bundle_cache);
  }
  for (Accumulator& acc : fold.apps) Finish(acc);
  return fold;
}

}  // namespace

SocketAuditReport AuditSockets(const SocketAuditInput& input) {
  Fold fold = FoldSockets(input);
  SocketAuditReport report;
  report.Unnamed = fold.unnamed;
  for (Accumulator& acc : fold.apps) report.Apps.push_back(std::move(acc.app));
  // Names are unique after the fold, so the last comparison leaves no ties.
  std::stable_sort(report.Apps.begin(), report.Apps.end(),
                   [](const SocketApp& a, const SocketApp& b) {
                     if (a.Remotes != b.Remotes) return a.Remotes > b.Remotes;
                     if (a.Connections != b.Connections) return a.Connections > b.Connections;
                     return a.App < b.App;
                   });
  return report;
}

// An application whose remotes are all unknown still appears, with an empty list.
std::vector<SocketAppRemotes> SocketRemotesByApp(const SocketAuditInput& input) {
  Fold fold = FoldSockets(input);
  std::vector<SocketAppRemotes> out;
  for (Accumulator& acc : fold.apps) {
    // A set of addresses is already ascending: IPv4 before IPv6, then by bytes.
    out.push_back({acc.app.App, acc.app.Background,
                   std::vector<base::IPAddr>(acc.remotes.begin(), acc.remotes.end())});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const SocketAppRemotes& a, const SocketAppRemotes& b) { return a.App < b.App; });
  return out;
}

json::Object ToJson(const SocketApp& app) {
  json::Object object;
  object.Add("app", app.App);
  object.Add("connections", app.Connections);
  object.Add("remotes", app.Remotes);
  // Zero, false and empty values are left out of the object, while the fields written with Add are
  // there in any case.
  object.AddOmitEmpty("remotes_unknown", app.RemotesUnknown);
  object.Add("background", app.Background);
  object.AddOmitEmpty("background_unknown", app.BackgroundUnknown);
  object.AddOmitEmpty("background_why", json::ArrayOf(app.BackgroundWhy));
  object.AddOmitEmpty("fanout", app.Fanout);
  return object;
}

json::Object ToJson(const SocketAuditReport& report) {
  json::Array apps;
  for (const SocketApp& app : report.Apps) apps.emplace_back(ToJson(app));
  json::Object object;
  object.Add("apps", std::move(apps));
  object.Add("unnamed", report.Unnamed);
  object.Add("fanout_threshold", report.FanoutThreshold);
  object.AddOmitEmpty("sees_only_itself", report.SeesOnlyItself);
  return object;
}

namespace detail {

bool PublicUnicast(const base::IPAddr& addr) {
  static const base::IPPrefix kCgnat = *base::ParsePrefix("100.64.0.0/10");
  static const base::IPPrefix kBenchmarking = *base::ParsePrefix("198.18.0.0/15");
  static const base::IPAddr kBroadcast = base::IPAddr::From4({255, 255, 255, 255});
  const base::IPAddr a = addr.Unmap();
  if (!a.IsValid() || !a.IsGlobalUnicast() || a == kBroadcast || a.IsPrivate()) return false;
  return !kCgnat.Contains(a) && !kBenchmarking.Contains(a);
}

bool DeliberatelyOutside(const base::IPAddr& remote, const std::vector<base::IPPrefix>& prefixes) {
  // An invalid prefix, such as a default-constructed one, matches nothing.
  return std::any_of(prefixes.begin(), prefixes.end(), [&](const base::IPPrefix& prefix) {
    return prefix.IsValid() && prefix.Contains(remote);
  });
}

}  // namespace detail

std::vector<PCB> StrayConnections(const std::vector<PCB>& pcbs,
                                  const std::vector<base::IPAddr>& physical,
                                  const std::function<bool(std::int32_t)>& own,
                                  const std::vector<base::IPPrefix>& routed_around) {
  std::set<base::IPAddr> local;
  for (const base::IPAddr& addr : physical) local.insert(addr.Unmap());
  std::vector<PCB> out;
  for (const PCB& pcb : pcbs) {
    if (pcb.BoundToInterface || !local.contains(pcb.LocalAddr)) continue;
    const base::IPAddr remote = pcb.RemoteAddr.Unmap();
    if (!detail::PublicUnicast(remote)) continue;
    // With no own function given, no process is exempt.
    if (own && own(pcb.LastPID)) continue;
    if (detail::DeliberatelyOutside(remote, routed_around)) continue;
    out.push_back(pcb);
  }
  return out;
}

}  // namespace trelm::appattr
