/*
 * Turns a guardian status and a DNS text into labelled, marked rows, then folds them for the
 * compact menu and picks subtitles. Facts about the core are used just when it is reachable;
 * otherwise the basic rows stay and say they could not be checked. Labels stay English while rows
 * are built and folded, because compactMenuRows matches on them, and menuRowLabelText translates
 * them afterwards. A maintenance hold is judged against the time passed in, so no clock is read
 * here.
 */
#include "core/state/status_rows.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "base/strings.h"
#include "core/texts/localization.h"

namespace trelm::menu {
namespace {

std::string couldNotCheck() { return localized("Couldn't check"); }

bool present(const std::optional<std::string>& text) { return text && !text->empty(); }

// The core's facts count only when it is present and reachable.
const CoreRuntime* reachableCore(const std::optional<GuardianStatus>& status) {
  if (!status || !status->core || status->core->reachable != true) return nullptr;
  // Points into status, so it must not outlive it. Null covers no status, no core and a core not
  // known to be reachable.
  return &*status->core;
}

// Prefers the server and falls back to the transport; an empty text counts as missing.
MenuRow routeRow(const CoreRuntime* core) {
  if (core) {
    if (present(core->server)) return {"Route", *core->server, MenuRowMark::ok};
    if (present(core->transport)) return {"Route", *core->transport, MenuRowMark::ok};
  }
  return {"Route", couldNotCheck(), MenuRowMark::unknown};
}

MenuRow latencyRow(const CoreRuntime* core) {
  // A failed tunnel is the one source of a bad mark among the rows menuRows builds, and it wins
  // over a latency value.
  if (core && core->tunnelHealthy == false) {
    return {"Latency", localized("Tunnel not responding"), MenuRowMark::bad};
  }
  // A healthy tunnel without a latency falls through to the unknown row.
  if (core && core->tunnelHealthy == true && core->latencyMS) {
    return {"Latency", localized("{0} ms", {*core->latencyMS}), MenuRowMark::ok};
  }
  return {"Latency", couldNotCheck(), MenuRowMark::unknown};
}

// One and several have separate texts because verb and pronoun change; zero adds no row.
void addCoreNotes(const CoreRuntime& core, std::vector<MenuRow>& rows) {
  if (core.bypassingApps.size() == 1) {
    rows.push_back({"Outside trelm",
                    localized("{0} still has an older connection outside trelm — quit and reopen "
                              "it to move it in",
                              {core.bypassingApps.front()}),
                    MenuRowMark::warn});
  } else if (core.bypassingApps.size() > 1) {
    rows.push_back({"Outside trelm",
                    localized("{0} still have an older connection outside trelm — quit and "
                              "reopen them to move it in",
                              {base::JoinStrings(core.bypassingApps, ", ")}),
                    MenuRowMark::warn});
  }
  if (core.settlingConnections == 1) {
    rows.push_back({"Settling", localized("1 older connection is still finishing outside trelm"),
                    MenuRowMark::unknown});
  } else if (core.settlingConnections > 1) {
    rows.push_back({"Settling",
                    localized("{0} older connections are still finishing outside trelm",
                              {core.settlingConnections}),
                    MenuRowMark::unknown});
  }
}

std::optional<base::TimePoint> holdExpiry(const std::optional<GuardianStatus>& status) {
  // The hold counts only if the status also announces the capability. The tests run in this order
  // so that each guards the access after it.
  if (!status || !status->hasCapability("maintenance_hold") || !status->maintenanceHold ||
      !status->maintenanceHold->expiresAt) {
    return std::nullopt;
  }
  // With or without fractional seconds, both forms of RFC 3339.
  auto parsed = base::ParseRFC3339(*status->maintenanceHold->expiresAt);
  // An unreadable or zero time counts as no hold, not as one without end.
  if (!parsed || base::IsZero(parsed->time)) return std::nullopt;
  return parsed->time;
}

// Joins what is known: "tokyo" and "42 ms" give "tokyo · 42 ms". An unknown part is left out; a
// bad one is kept and marks the whole row bad, so "Tunnel not responding" still shows.
MenuRow viaRow(const std::optional<MenuRow>& route, const std::optional<MenuRow>& latency) {
  std::vector<std::string> values;
  bool bad = false;
  for (const auto* row : {&route, &latency}) {
    if (!*row) continue;
    bad = bad || (*row)->mark == MenuRowMark::bad;
    if ((*row)->mark != MenuRowMark::unknown) values.push_back((*row)->value);
  }
  if (values.empty()) {
    return {"Via", couldNotCheck(), bad ? MenuRowMark::bad : MenuRowMark::unknown};
  }
  return {"Via", base::JoinStrings(values, " · "), bad ? MenuRowMark::bad : MenuRowMark::ok};
}

}  // namespace

MenuRowSet menuRows(const std::optional<GuardianStatus>& status,
                    const std::optional<std::string>& dns, base::TimePoint now) {
  MenuRowSet set;
  if (auto row = maintenanceRow(status, now)) set.rows.push_back(std::move(*row));
  const CoreRuntime* core = reachableCore(status);
  set.rows.push_back(routeRow(core));
  set.rows.push_back(latencyRow(core));
  if (core) addCoreNotes(*core, set.rows);
  if (present(dns)) {
    set.rows.push_back({"DNS", *dns, MenuRowMark::ok});
  } else {
    set.rows.push_back({"DNS", couldNotCheck(), MenuRowMark::unknown});
  }
  if (core && present(core->dnsUpstream)) {
    set.rows.push_back({"Direct lookups", *core->dnsUpstream, MenuRowMark::ok});
  }
  if (core && present(core->udpMode)) {
    set.rows.push_back({"UDP Relay", *core->udpMode, MenuRowMark::ok});
  } else {
    set.rows.push_back({"UDP Relay", couldNotCheck(), MenuRowMark::unknown});
  }
  // Warnings and unknown values are not counted, just bad marks.
  set.anomalyCount = std::count_if(set.rows.begin(), set.rows.end(), [](const MenuRow& row) {
    return row.mark == MenuRowMark::bad;
  });
  return set;
}

std::vector<MenuRow> compactMenuRows(const MenuRowSet& set) {
  std::vector<MenuRow> out;
  std::optional<MenuRow> route;
  std::optional<MenuRow> latency;
  // An index and not a pointer, since a later push_back may move the elements.
  std::optional<std::size_t> placeholder;
  for (const auto& row : set.rows) {
    if (row.label == "Route" || row.label == "Latency") {
      (row.label == "Route" ? route : latency) = row;
      // Via takes the place of whichever of the two comes first. With Maintenance at 0 and Route
      // next, the placeholder is 1; it is filled after the loop, when both rows have been seen.
      if (!placeholder) {
        placeholder = out.size();
        out.push_back({"Via", "", MenuRowMark::unknown});
      }
      continue;
    }
    const bool hiddenWhenOk =
        row.label == "DNS" || row.label == "Direct lookups" || row.label == "UDP Relay";
    // Just the good case is dropped: a DNS row that could not be checked stays visible.
    if (hiddenWhenOk && row.mark == MenuRowMark::ok) continue;
    out.push_back(row);
  }
  if (placeholder) out[*placeholder] = viaRow(route, latency);
  return out;
}

std::string menuRowLabelText(const std::string& label) {
  static constexpr std::array<std::string_view, 9> kLabels = {
      "Maintenance", "Route", "Latency", "Outside trelm", "Settling",
      "DNS",         "Direct lookups", "UDP Relay", "Via"};
  // A label outside the list is returned as it is, without a lookup.
  if (std::find(kLabels.begin(), kLabels.end(), label) == kLabels.end()) return label;
  return localized(label);
}

std::optional<MenuRow> maintenanceRow(const std::optional<GuardianStatus>& status,
                                      base::TimePoint now) {
  const auto expiry = holdExpiry(status);
  // A hold that ends exactly now is over.
  if (!expiry || *expiry <= now) return std::nullopt;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*expiry - now).count();
  // Whole minutes, rounded down but at least 1: 150 s gives 2, 30 s gives 1.
  const std::int64_t minutes = std::max<std::int64_t>(1, seconds / 60);
  return MenuRow{"Maintenance",
                 localized("Paused for {0} — up to {1} min",
                           {maintenanceHoldReasonLabel(status->maintenanceHold->reason), minutes}),
                 MenuRowMark::unknown};
}

// The two upgrade codes keep the raw code in brackets behind their text; an unknown code is shown
// as it is.
std::string maintenanceHoldReasonLabel(const std::optional<std::string>& reason) {
  if (!reason || reason->empty()) return localized("maintenance");
  if (*reason == "upgrade") return localized("updating trelm") + " (" + *reason + ")";
  if (*reason == "legacy_upgrade") {
    return localized("updating trelm, migrated from an older upgrade record") + " (" + *reason +
           ")";
  }
  return *reason;
}

std::string offSubtitle(const std::optional<GuardianStatus>& status, base::TimePoint now) {
  return localized(maintenanceRow(status, now) ? "Paused" : "Off");
}

std::optional<std::string> protectionSubtitle(const std::optional<MenuRow>& via,
                                              const std::optional<MenuRow>& route) {
  // A bad Via comes first so that the failure is seen. Otherwise a good route stands alone,
  // without the latency, and Via speaks just when the route is not good, at worst with "Couldn't
  // check".
  if (via && via->mark == MenuRowMark::bad) return via->value;
  if (route && route->mark == MenuRowMark::ok) return route->value;
  if (via) return via->value;
  return std::nullopt;
}

}  // namespace trelm::menu
