/*
 * Writes the client status report as one flat JSON object. The Core's members come first at the
 * top level, then the joined and Guardian fields, then the observation, divergence and optional
 * blocks, and last the fleet summary as a nested object. Optional Guardian blocks are copied from
 * that document's own JSON form, so their shape is defined in one place.
 */
#include "cli/guardian/status_report.h"

namespace trelm::cli {
namespace {

// The member at key of the Guardian document's own JSON form, when it is there.
std::optional<base::json::Value> documentMember(const base::json::Object& document,
                                                std::string_view key) {
  // A linear search that returns a copy of the first match, so the result stays usable apart from
  // the document.
  for (const auto& member : document.members()) {
    if (member.key == key) return member.value;
  }
  return std::nullopt;
}

}  // namespace

base::json::Object ToJson(const clientStatusReport& report) {
  base::json::Object out;
  // Without a Core report none of its keys appear, and core_available below is what tells a reader
  // why.
  if (report.core) {
    const base::json::Object core = stats::ToJson(*report.core);
    for (const auto& member : core.members()) out.Add(member.key, member.value);
  }
  const guardianapi::Status& g = report.guardian;
  out.Add("core_available", report.core_available);
  out.Add("core_evidence", report.core_evidence);
  out.AddOmitEmpty("desired", g.Desired);
  // Taken from the report, not from g: this is the state after the recovery and missing-Core
  // adjustments, which can differ from the Guardian's own.
  out.Add("protection_state", report.protection_state);
  out.AddOmitEmpty("display", report.display);
  out.Add("network_generation", g.NetworkGeneration);
  out.Add("recovery", guardianapi::ToJson(g.Recovery));
  out.Add("dns_state", g.DNSState);
  out.Add("dns_managed", g.DNSManaged);
  out.AddOmitEmpty("dns_service", g.DNSService);
  out.AddOmitEmpty("phase", g.Phase);
  out.AddOmitEmpty("core_version", g.CoreVersion);
  out.AddOmitEmpty("guardian_version", g.GuardianVersion);
  out.AddOmitEmpty("runtime_version", g.RuntimeVersion);
  if (report.observed) out.Add("observed", observe::ToJson(*report.observed));
  if (!report.divergence.empty()) {
    out.Add("divergence", base::json::ArrayOf(report.divergence, [](const observe::Divergence& d) {
              return base::json::Value(observe::ToJson(d));
            }));
  }
  // Built once and shared by the passThrough calls below, which capture it by reference.
  const base::json::Object document = guardianapi::ToJson(g);
  auto passThrough = [&](std::string_view key, bool present) {
    // Presence is decided by the typed field, and the key must also exist in the document; if
    // either is lacking, nothing is added, not even a null.
    if (!present) return;
    if (auto value = documentMember(document, key)) out.Add(std::string(key), *value);
  };
  passThrough("reconcile", g.Reconcile.has_value());
  // Added directly because the key carries a guardian_ prefix here.
  if (!g.Capabilities.empty()) out.Add("guardian_capabilities", base::json::ArrayOf(g.Capabilities));
  passThrough("maintenance_hold", g.MaintenanceHold.has_value());
  passThrough("tunnel_down", g.TunnelDownInfo.has_value());
  passThrough("last_auto_switch", g.LastAutoSwitch.has_value());
  if (report.fleet) {
    const fleetStatusSummary& f = *report.fleet;
    base::json::Object fleet;
    fleet.AddOmitEmpty("member_of", f.member_of);
    fleet.AddOmitEmpty("member", f.member);
    fleet.AddOmitEmpty("applied", f.applied);
    fleet.AddOmitEmpty("last_code", f.last_code);
    fleet.AddOmitEmpty("admin", f.admin);
    fleet.AddOmitEmpty("people", f.people);
    fleet.AddOmitEmpty("devices", f.devices);
    out.Add("fleet", std::move(fleet));
  }
  return out;
}

}  // namespace trelm::cli
