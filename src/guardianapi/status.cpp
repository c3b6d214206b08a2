/*
 * Turns the Guardian's status record into its JSON document, reads that document back, and answers
 * questions about phases and recovery codes from constant tables. On the way out, ToJson adds the
 * keys in a fixed order, with a helper for each nested record, and MarshalJSON encodes the result.
 * On the way in, ParseStatus parses the text once and passes views of the nested objects to
 * matching readers; a failure in one of them fails the whole parse. Writers and readers are tied
 * together only by their key strings, so a key changed on one side has to be changed on the other.
 * The functions keep no mutable state between calls.
 */
#include "guardianapi/status.h"

#include <algorithm>
#include <array>

#include "base/json_reader.h"
#include "base/json_writer.h"

namespace trelm::guardianapi {
namespace json = base::json;
using json::FirstFailure;
using json::ReadOptionalRecord;
using json::ReadRecords;

namespace {

// One row of the phase table; terminal marks a phase in which an update has come to its end,
// whether well or badly.
struct PhaseTraits {
  std::string_view name;
  bool terminal;
};

// The one list that decides which phase names are valid. Idle is valid but neither terminal nor
// updating; the other non-terminal phases are repeated in UpdatingPhases, so a new phase may need
// an entry in both places.
constexpr std::array kPhases{
    PhaseTraits{kPhaseIdle, false},          PhaseTraits{kPhasePrepared, false},
    PhaseTraits{kPhaseBarrierActive, false}, PhaseTraits{kPhaseActivating, false},
    PhaseTraits{kPhaseCommitted, true},      PhaseTraits{kPhaseRollingBack, false},
    PhaseTraits{kPhaseRolledBack, true},     PhaseTraits{kPhaseNeedsAttention, true},
};

// Gives a pointer into the constant table, valid for the whole run, or null for a name that is not
// in it. Names are matched exactly, including case.
const PhaseTraits* FindPhase(std::string_view phase) {
  const auto* found = std::find_if(kPhases.begin(), kPhases.end(),
                                   [phase](const PhaseTraits& p) { return p.name == phase; });
  return found == kPhases.end() ? nullptr : found;
}

// The codes that may stay in a redacted snapshot. It includes recovery_failed, the fallback that
// RedactRecoverySnapshot fills in, so a code it sets also passes StablePathRecoveryCode. The size
// is written out: removing an entry without lowering the 12 would leave an empty element at the
// end, and the empty code would then count as published.
constexpr std::array<std::string_view, 12> kPublishedRecoveryCodes{
    "capture_invalid",       "capture_missing",        "recovery_failed",
    "recovery_canceled",     "dns_takeover_failed",    "network_unavailable",
    "verification_failed",   "recovery_unavailable",   "underlay_unavailable",
    "transport_unavailable", "underlay_rebind_failed", "dns_verification_failed",
};

// Returns the matching literal and not the argument, so the view stays valid after the caller's
// string is gone. An empty or unfamiliar state becomes "unknown". Only the writer applies this;
// ParseStatus keeps the text it was sent.
std::string_view NormalizedDNSState(std::string_view state) {
  for (std::string_view known : {"managed", "unknown", "unmanaged", "not_needed"}) {
    if (state == known) return known;
  }
  return "unknown";
}

std::string TimeText(const base::ZonedTime& t) { return base::FormatRFC3339Nano(t); }

json::Object RuleHitJson(const RuleHit& h) {
  json::Object out;
  out.Add("kind", h.Kind).Add("rule", h.Rule).Add("attempts", h.Attempts);
  out.AddOmitEmpty("total", h.Total);
  return out;
}

json::Object FailingRuleJson(const FailingRule& r) {
  json::Object out;
  out.Add("kind", r.Kind)
      .Add("rule", r.Rule)
      .Add("attempts", r.Attempts)
      .Add("failures", r.Failures);
  return out;
}

json::Object BypassingAppJson(const BypassingApp& a) {
  json::Object out;
  out.Add("name", a.Name);
  out.AddOmitEmpty("bundle", a.Bundle);
  out.Add("connections", a.Connections);
  out.AddOmitEmpty("outside_since", a.OutsideSince);
  // Tests whether a uid is known, not whether it is nonzero, so uid 0 is still written.
  if (a.UID) out.Add("uid", *a.UID);
  return out;
}

json::Object CoreRuntimeJson(const CoreRuntime& c) {
  json::Object out;
  // These seven keys are written on each call, so a client sees an explicit false or 0 for them.
  // The keys after them are dropped when empty, and a reader has to take their absence as the
  // empty value.
  out.Add("reachable", c.Reachable)
      .Add("tunnel_healthy", c.TunnelHealthy)
      .Add("routes_installed", c.RoutesInstalled)
      .Add("dns_listening", c.DNSListening)
      .Add("udp_required", c.UDPRequired)
      .Add("udp_ready", c.UDPReady)
      .Add("latency_ms", c.LatencyMS);
  out.AddOmitEmpty("latency_recent_ms", json::ArrayOf(c.LatencyRecentMS))
      .AddOmitEmpty("proxy_conns", c.ProxyConns)
      .AddOmitEmpty("direct_conns", c.DirectConns)
      .AddOmitEmpty("rule_hits", json::ArrayOf(c.RuleHits, RuleHitJson))
      .AddOmitEmpty("rule_history_usable", c.RuleHistoryUsable)
      .AddOmitEmpty("bytes_up", c.BytesUp)
      .AddOmitEmpty("bytes_down", c.BytesDown)
      .AddOmitEmpty("server", c.Server)
      .AddOmitEmpty("transport", c.Transport)
      .AddOmitEmpty("udp_mode", c.UDPMode)
      .AddOmitEmpty("udp_transport", c.UDPTransport)
      .AddOmitEmpty("dns_upstream", c.DNSUpstream)
      .AddOmitEmpty("failing_rules", json::ArrayOf(c.FailingRules, FailingRuleJson))
      .AddOmitEmpty("bypassing_apps", json::ArrayOf(c.BypassingApps))
      .AddOmitEmpty("settling_connections", c.SettlingConnections)
      .AddOmitEmpty("bypassing_app_details",
                    json::ArrayOf(c.BypassingAppDetails, BypassingAppJson));
  return out;
}

json::Object ReconcileJson(const ReconcileReport& r) {
  // The scan is built as an object of its own first and moved into the report further down, at the
  // place its key has in the order. Nothing may use it after that move.
  json::Object scan;
  scan.Add("measured", r.CoreScan.Measured).Add("cores", r.CoreScan.Cores);
  scan.AddOmitEmpty("reason", r.CoreScan.Reason);
  json::Object out;
  out.Add("at", TimeText(r.At));
  out.AddOmitEmpty("actions", json::ArrayOf(r.Actions)).AddOmitEmpty("held", r.Held);
  out.Add("unchanged_rounds", r.UnchangedRounds);
  out.AddOmitEmpty("unobservable", json::ArrayOf(r.Unobservable));
  out.Add("core_scan", std::move(scan));
  // The key's presence is the signal that an action was carried out: ReadReconcile leaves the
  // pointer null when the key is absent.
  if (r.Executed) {
    json::Object executed;
    executed.Add("action", r.Executed->Action).Add("outcome", r.Executed->Outcome);
    executed.AddOmitEmpty("error", r.Executed->Error);
    out.Add("executed", std::move(executed));
  }
  return out;
}

json::Object HoldJson(const MaintenanceHoldStatus& h) {
  json::Object out;
  out.Add("reason", h.Reason).Add("expires_at", TimeText(h.ExpiresAt));
  return out;
}

json::Object TunnelDownJson(const TunnelDown& t) {
  json::Object out;
  // Written just as the record holds it, without TimeText, and read back with Read and not
  // ReadTime. The same goes for the "at" of an automatic switch, whereas the times of recovery,
  // reconcile and hold use the RFC 3339 pair.
  out.Add("since", t.Since);
  out.AddOmitEmpty("server", t.Server)
      .AddOmitEmpty("cause", t.Cause)
      .AddOmitEmpty("fleet_admin", t.FleetAdmin);
  return out;
}

json::Object AutoSwitchJson(const AutoSwitchEvent& e) {
  json::Object out;
  out.Add("at", e.At).Add("from", e.From).Add("to", e.To).Add("cause", e.Cause);
  return out;
}

// Fills a snapshot owned by the caller instead of returning a new one, because ParseStatus has to
// clear some defaults in place first.
base::Status ReadRecovery(const json::Fields& f, RecoverySnapshot& s) {
  // The reads in the braces all run, from left to right, before FirstFailure looks at their
  // results. A bad field therefore does not keep later ones from being stored, and after a failure
  // the snapshot may be half filled and has to be discarded.
  return FirstFailure({f.Read("recovery_id", s.RecoveryID), f.Read("state", s.State),
                       f.Read("stage", s.Stage), f.Read("reason", s.Reason),
                       f.Read("generation", s.Generation),
                       f.Read("last_error_code", s.LastErrorCode), f.Read("detail", s.Detail),
                       f.Read("attempt", s.Attempt), f.ReadTime("started_at", s.StartedAt),
                       f.ReadTime("updated_at", s.UpdatedAt)});
}

base::Result<RuleHit> ReadRuleHit(const json::Fields& f) {
  RuleHit h;
  return json::Finished(FirstFailure({f.Read("kind", h.Kind), f.Read("rule", h.Rule),
                                      f.Read("attempts", h.Attempts), f.Read("total", h.Total)}),
                        std::move(h));
}

base::Result<FailingRule> ReadFailingRule(const json::Fields& f) {
  FailingRule r;
  return json::Finished(
      FirstFailure({f.Read("kind", r.Kind), f.Read("rule", r.Rule), f.Read("attempts", r.Attempts),
                    f.Read("failures", r.Failures)}),
      std::move(r));
}

base::Result<BypassingApp> ReadBypassingApp(const json::Fields& f) {
  BypassingApp a;
  return json::Finished(
      FirstFailure({f.Read("name", a.Name), f.Read("bundle", a.Bundle),
                    f.Read("connections", a.Connections), f.Read("outside_since", a.OutsideSince),
                    f.Read("uid", a.UID)}),
      std::move(a));
}

base::Result<CoreRuntime> ReadCoreRuntime(const json::Fields& f) {
  CoreRuntime c;
  // The keys must match those of CoreRuntimeJson. The three lists of records go through
  // ReadRecords with a reader per entry, and a failure there fails the whole core record, not just
  // its list.
  auto read =
      FirstFailure({f.Read("reachable", c.Reachable),
                    f.Read("tunnel_healthy", c.TunnelHealthy),
                    f.Read("routes_installed", c.RoutesInstalled),
                    f.Read("dns_listening", c.DNSListening),
                    f.Read("udp_required", c.UDPRequired),
                    f.Read("udp_ready", c.UDPReady),
                    f.Read("latency_ms", c.LatencyMS),
                    f.Read("latency_recent_ms", c.LatencyRecentMS),
                    f.Read("proxy_conns", c.ProxyConns),
                    f.Read("direct_conns", c.DirectConns),
                    ReadRecords(f, "rule_hits", "RuleHit", ReadRuleHit, c.RuleHits),
                    f.Read("rule_history_usable", c.RuleHistoryUsable),
                    f.Read("bytes_up", c.BytesUp),
                    f.Read("bytes_down", c.BytesDown),
                    f.Read("server", c.Server),
                    f.Read("transport", c.Transport),
                    f.Read("udp_mode", c.UDPMode),
                    f.Read("udp_transport", c.UDPTransport),
                    f.Read("dns_upstream", c.DNSUpstream),
                    ReadRecords(f, "failing_rules", "FailingRule", ReadFailingRule, c.FailingRules),
                    f.Read("bypassing_apps", c.BypassingApps),
                    f.Read("settling_connections", c.SettlingConnections),
                    ReadRecords(f, "bypassing_app_details", "BypassingApp", ReadBypassingApp,
                                c.BypassingAppDetails)});
  if (!read) return base::Fail(read.error());
  return c;
}

base::Result<ReconcileReport> ReadReconcile(const json::Fields& f) {
  ReconcileReport r;
  // The nested scan is opened before anything is read, so that its fields can join the report's
  // own in a single FirstFailure list below.
  auto scan = f.Object("core_scan", "ReconcileCoreScan");
  if (!scan) return base::Fail(scan.error());
  auto read = FirstFailure(
      {f.ReadTime("at", r.At), f.Read("actions", r.Actions), f.Read("held", r.Held),
       f.Read("unchanged_rounds", r.UnchangedRounds), f.Read("unobservable", r.Unobservable),
       scan->Read("measured", r.CoreScan.Measured), scan->Read("cores", r.CoreScan.Cores),
       scan->Read("reason", r.CoreScan.Reason)});
  if (!read) return base::Fail(read.error());
  // Asked first so that a report without an execution keeps a null pointer, not a pointer to a
  // blank record, which would be written out again as an action with empty fields.
  if (f.Has("executed")) {
    auto executed = f.Object("executed", "ReconcileExecution");
    if (!executed) return base::Fail(executed.error());
    ReconcileExecution e;
    if (auto fields =
            FirstFailure({executed->Read("action", e.Action), executed->Read("outcome", e.Outcome),
                          executed->Read("error", e.Error)});
        !fields) {
      return base::Fail(fields.error());
    }
    // The record is complete before it goes behind a pointer to const, so copies of the report can
    // share it without one changing it under another.
    r.Executed = std::make_shared<const ReconcileExecution>(std::move(e));
  }
  return r;
}

base::Result<MaintenanceHoldStatus> ReadHold(const json::Fields& f) {
  MaintenanceHoldStatus h;
  return json::Finished(
      FirstFailure({f.Read("reason", h.Reason), f.ReadTime("expires_at", h.ExpiresAt)}),
      std::move(h));
}

base::Result<TunnelDown> ReadTunnelDown(const json::Fields& f) {
  TunnelDown t;
  return json::Finished(
      FirstFailure({f.Read("since", t.Since), f.Read("server", t.Server), f.Read("cause", t.Cause),
                    f.Read("fleet_admin", t.FleetAdmin)}),
      std::move(t));
}

base::Result<AutoSwitchEvent> ReadAutoSwitch(const json::Fields& f) {
  AutoSwitchEvent e;
  return json::Finished(FirstFailure({f.Read("at", e.At), f.Read("from", e.From),
                                      f.Read("to", e.To), f.Read("cause", e.Cause)}),
                        std::move(e));
}

}  // namespace

bool ValidDesiredState(std::string_view desired) { return desired == "on" || desired == "off"; }

bool ValidPhase(std::string_view phase) { return FindPhase(phase) != nullptr; }

// An unknown name gives false just like a running phase does, so false alone does not prove that
// an update is in progress; ValidPhase tells the two apart.
bool TerminalPhase(std::string_view phase) {
  const PhaseTraits* traits = FindPhase(phase);
  return traits != nullptr && traits->terminal;
}

// The list is built once, on the first call, and the returned reference stays valid for the rest
// of the run. It leaves out idle, which is not terminal but has no update under way either.
const std::vector<std::string_view>& UpdatingPhases() {
  static const std::vector<std::string_view> phases{kPhasePrepared, kPhaseBarrierActive,
                                                    kPhaseActivating, kPhaseRollingBack};
  return phases;
}

// Exact lookup in the published list: "capture_missing" gives true, while an empty code or one
// with other letter case gives false.
bool StablePathRecoveryCode(std::string_view code) {
  return std::find(kPublishedRecoveryCodes.begin(), kPublishedRecoveryCodes.end(), code) !=
         kPublishedRecoveryCodes.end();
}

// Works on its own copy, so the caller's snapshot keeps its detail and its original code. The
// detail is dropped whatever it says, and ToJson then leaves its key out.
RecoverySnapshot RedactRecoverySnapshot(RecoverySnapshot snapshot) {
  snapshot.Detail.clear();
  // Has to come before the check for a failed state, which relies on unpublished codes being empty
  // by then. A failed snapshot with the code "disk_full" is cleared here and ends as
  // "recovery_failed"; in another state it ends with no code; "capture_invalid" stays in either
  // case.
  if (!StablePathRecoveryCode(snapshot.LastErrorCode)) snapshot.LastErrorCode.clear();
  if (snapshot.State == "failed" && snapshot.LastErrorCode.empty()) {
    snapshot.LastErrorCode = "recovery_failed";
  }
  return snapshot;
}

// Written by hand because comparing the shared pointers themselves would compare addresses, and
// two reports with equal contents, such as one written and read back, would then differ.
bool ReconcileReport::operator==(const ReconcileReport& other) const {
  // The first half makes sure that both pointers are null or both are set, so the second half can
  // dereference the other report's pointer after testing only its own.
  const bool same_execution = (Executed == nullptr) == (other.Executed == nullptr) &&
                              (Executed == nullptr || *Executed == *other.Executed);
  return At == other.At && Actions == other.Actions && Held == other.Held &&
         UnchangedRounds == other.UnchangedRounds && Unobservable == other.Unobservable &&
         CoreScan == other.CoreScan && same_execution;
}

// The copies do still share the Executed record, which is harmless because it is held as const.
std::optional<ReconcileReport> Clone(const std::optional<ReconcileReport>& report) {
  return report;  // the lists are values: a copy shares none of them
}

json::Object ToJson(const RecoverySnapshot& s) {
  json::Object out;
  out.Add("recovery_id", s.RecoveryID)
      .Add("state", s.State)
      .Add("stage", s.Stage)
      .Add("reason", s.Reason);
  // These three are dropped when empty, while the attempt and both times after them are written
  // even for a snapshot that has never run. The detail goes out as it stands: redacting is a
  // separate step that has to happen before this one.
  out.AddOmitEmpty("generation", s.Generation)
      .AddOmitEmpty("last_error_code", s.LastErrorCode)
      .AddOmitEmpty("detail", s.Detail);
  out.Add("attempt", s.Attempt)
      .Add("started_at", TimeText(s.StartedAt))
      .Add("updated_at", TimeText(s.UpdatedAt));
  return out;
}

// The alternation of Add and AddOmitEmpty fixes the order of the keys, so moving a line changes
// the encoded text even though the data stays the same.
json::Object ToJson(const Status& s) {
  json::Object out;
  out.Add("schema_version", s.SchemaVersion)
      .Add("status_generation", s.StatusGeneration)
      .Add("desired", s.Desired);
  out.AddOmitEmpty("desired_changed_by", s.DesiredChangedBy)
      .AddOmitEmpty("desired_changed_at", s.DesiredChangedAt);
  out.Add("phase", s.Phase);
  out.AddOmitEmpty("core_pid", s.CorePID).AddOmitEmpty("core_version", s.CoreVersion);
  out.Add("protection_state", s.ProtectionState);
  out.AddOmitEmpty("display", s.Display);
  out.Add("network_generation", s.NetworkGeneration).Add("recovery", ToJson(s.Recovery));
  out.AddOmitEmpty("last_error", s.LastError)
      .AddOmitEmpty("guardian_version", s.GuardianVersion)
      .AddOmitEmpty("runtime_version", s.RuntimeVersion);
  // Normalized at the moment of writing, so whatever the record holds, clients see one of four
  // known states.
  out.Add("dns_state", NormalizedDNSState(s.DNSState)).Add("dns_managed", s.DNSManaged);
  out.AddOmitEmpty("dns_service", s.DNSService)
      .AddOmitEmpty("dns_servers", json::ArrayOf(s.DNSServers));
  // This record and the four optional ones below are written only when set; a client reads a
  // missing key as "does not apply now", not as a blank record.
  if (s.Core) out.Add("core", CoreRuntimeJson(*s.Core));
  // The key is there in each document, with null in place of an empty list.
  out.Add("capabilities", json::NullIfEmpty(json::ArrayOf(s.Capabilities)));
  if (s.Reconcile) out.Add("reconcile", ReconcileJson(*s.Reconcile));
  if (s.MaintenanceHold) out.Add("maintenance_hold", HoldJson(*s.MaintenanceHold));
  if (s.TunnelDownInfo) out.Add("tunnel_down", TunnelDownJson(*s.TunnelDownInfo));
  if (s.LastAutoSwitch) out.Add("last_auto_switch", AutoSwitchJson(*s.LastAutoSwitch));
  return out;
}

base::Result<std::string> MarshalJSON(const Status& status) { return json::Encode(ToJson(status)); }

base::Result<RecoverySnapshot> ParseRecoverySnapshot(std::string_view json_text) {
  // Declared ahead of the field view and kept to the end of the function, since the view reads
  // from the parsed tree.
  nlohmann::json tree;
  auto f = json::ParseFields(json_text, "RecoverySnapshot", tree);
  if (!f) return base::Fail(f.error());
  RecoverySnapshot s;
  if (auto read = ReadRecovery(*f, s); !read) return base::Fail(read.error());
  return s;
}

// Reads a status as a client does. The order matters: parse, blank the defaults, open the recovery
// object, and only then read the fields, so that a default can't pass for something the Guardian
// sent.
base::Result<Status> ParseStatus(std::string_view json_text) {
  nlohmann::json tree;
  auto f = json::ParseFields(json_text, "Status", tree);
  if (!f) return base::Fail(f.error());
  Status s;
  // A missing key reads as empty, not as a new Guardian's defaults.
  s.Desired.clear();
  s.Phase.clear();
  s.ProtectionState.clear();
  // A document without a schema version thus reads as 0 and can be told from one that states the
  // version this program would write itself.
  s.SchemaVersion = 0;
  auto recovery = f->Object("recovery", "RecoverySnapshot");
  if (!recovery) return base::Fail(recovery.error());
  // The nested snapshot has defaults of its own, which are blanked for the same reason before
  // ReadRecovery fills it in.
  s.Recovery.State.clear();
  s.Recovery.Stage.clear();
  // The required and optional parts are judged together, so one mistyped field, even deep inside
  // an optional record, refuses the whole status. Optional records whose key is absent stay unset,
  // which mirrors the tests for presence in ToJson.
  auto read = FirstFailure(
      {f->Read("schema_version", s.SchemaVersion),
       f->Read("status_generation", s.StatusGeneration),
       f->Read("desired", s.Desired),
       f->Read("desired_changed_by", s.DesiredChangedBy),
       f->Read("desired_changed_at", s.DesiredChangedAt),
       f->Read("phase", s.Phase),
       f->Read("core_pid", s.CorePID),
       f->Read("core_version", s.CoreVersion),
       f->Read("protection_state", s.ProtectionState),
       f->Read("display", s.Display),
       f->Read("network_generation", s.NetworkGeneration),
       ReadRecovery(*recovery, s.Recovery),
       f->Read("last_error", s.LastError),
       f->Read("guardian_version", s.GuardianVersion),
       f->Read("runtime_version", s.RuntimeVersion),
       f->Read("dns_state", s.DNSState),
       f->Read("dns_managed", s.DNSManaged),
       f->Read("dns_service", s.DNSService),
       f->Read("dns_servers", s.DNSServers),
       f->Read("capabilities", s.Capabilities),
       ReadOptionalRecord(*f, "core", "CoreRuntime", ReadCoreRuntime, s.Core),
       ReadOptionalRecord(*f, "reconcile", "ReconcileReport", ReadReconcile, s.Reconcile),
       ReadOptionalRecord(*f, "maintenance_hold", "MaintenanceHoldStatus", ReadHold,
                          s.MaintenanceHold),
       ReadOptionalRecord(*f, "tunnel_down", "TunnelDown", ReadTunnelDown, s.TunnelDownInfo),
       ReadOptionalRecord(*f, "last_auto_switch", "AutoSwitchEvent", ReadAutoSwitch,
                          s.LastAutoSwitch)});
  // The partly filled status is dropped here; the caller gets a complete record or an error, never
  // a mixture.
  if (!read) return base::Fail(read.error());
  return s;
}

}  // namespace trelm::guardianapi
