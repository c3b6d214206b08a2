/*
 * Reads the Guardian's JSON answers into typed records. Each public read function passes the body
 * to ReadDocument with the reader for its outermost object; that reader names the keys, and nested
 * objects and lists are given readers of their own. A reader fills a local record through
 * StrictObject, FirstFailure reduces the reads to one status, and the record is returned only if
 * that status is good.
 */
#include "core/client/status.h"

#include <algorithm>

#include "core/client/strict_object.h"

namespace trelm::menu {
namespace {

using detail::FirstFailure;
using detail::StrictObject;

// Takes the record by reference, so the std::move at the call moves nothing yet. The reads in the
// other argument fill the record in either order of evaluation, and it is moved out only here,
// after they have succeeded. On a failure the half-filled record is left behind and just the error
// is returned.
template <typename R>
base::Result<R> Finished(const base::Status& reads, R&& record) {
  if (!reads) return base::Fail(reads.error());
  return std::move(record);
}

base::Result<FailingRule> ReadFailingRule(const StrictObject& f) {
  FailingRule r;
  // The kind is read as text first, because it still has to be matched with a RuleKind.
  std::string kind;
  // The braces run the reads from left to right, and all of them run even after one has failed;
  // FirstFailure only picks from their outcomes.
  auto reads = FirstFailure({f.required("kind", kind), f.required("rule", r.rule),
                             f.required("attempts", r.attempts), f.required("failures", r.failures)});
  // Must come before the lookup: after a failed read `kind` may be empty, and the error would then
  // speak of an unknown kind instead of the real cause.
  if (!reads) return base::Fail(reads.error());
  const auto& kinds = allRuleKinds();
  // Compares with the same texts ruleKindText gives out, so reading and writing a kind cannot
  // drift apart. "proxy" matches the second entry, while "Proxy" matches none and is an error that
  // names the path and the word.
  const auto known = std::find_if(kinds.begin(), kinds.end(),
                                  [&](RuleKind k) { return ruleKindText(k) == kind; });
  if (known == kinds.end()) {
    return base::Fail(base::Error(f.path() + ".kind: not a rule kind: " + kind));
  }
  r.kind = *known;
  return r;
}

base::Result<BypassingApp> ReadBypassingApp(const StrictObject& f) {
  BypassingApp a;
  return Finished(FirstFailure({f.defaulted("name", a.name), f.optional("bundle", a.bundle),
                                f.defaulted("connections", a.connections),
                                f.optional("outside_since", a.outsideSince),
                                f.optional("uid", a.uid)}),
                  std::move(a));
}

// Unlike in ReadFailingRule, the kind is not looked up among the rule kinds here.
base::Result<RuleHit> ReadRuleHit(const StrictObject& f) {
  RuleHit h;
  return Finished(FirstFailure({f.required("kind", h.kind), f.required("rule", h.rule),
                                f.required("attempts", h.attempts), f.optional("total", h.total)}),
                  std::move(h));
}

// Lists of records hand each item to the reader named beside them. The names in bypassing_apps and
// the records in bypassing_app_details are read independently, and nothing here checks that they
// agree.
base::Result<CoreRuntime> ReadCoreRuntime(const StrictObject& f) {
  CoreRuntime c;
  return Finished(
      FirstFailure({f.optional("reachable", c.reachable),
                    f.optional("tunnel_healthy", c.tunnelHealthy),
                    f.optional("latency_ms", c.latencyMS), f.optional("server", c.server),
                    f.optional("transport", c.transport), f.optional("udp_mode", c.udpMode),
                    f.optional("udp_transport", c.udpTransport),
                    f.optional("dns_upstream", c.dnsUpstream),
                    f.recordList("failing_rules", c.failingRules, ReadFailingRule),
                    f.defaulted("bypassing_apps", c.bypassingApps),
                    f.defaulted("settling_connections", c.settlingConnections),
                    f.recordList("bypassing_app_details", c.bypassingAppDetails, ReadBypassingApp),
                    f.defaulted("latency_recent_ms", c.latencyRecentMS),
                    f.optional("proxy_conns", c.proxyConns),
                    f.optional("direct_conns", c.directConns),
                    f.recordList("rule_hits", c.ruleHits, ReadRuleHit),
                    f.defaulted("rule_history_usable", c.ruleHistoryUsable),
                    f.optional("bytes_up", c.bytesUp), f.optional("bytes_down", c.bytesDown)}),
      std::move(c));
}

base::Result<MaintenanceHold> ReadMaintenanceHold(const StrictObject& f) {
  MaintenanceHold h;
  return Finished(
      FirstFailure({f.optional("reason", h.reason), f.optional("expires_at", h.expiresAt)}),
      std::move(h));
}

// Serves both the `recovery` field of a status and a document of its own in readRecoverySnapshot,
// so a key made required here is required in both.
base::Result<RecoverySnapshot> ReadRecovery(const StrictObject& f) {
  RecoverySnapshot r;
  return Finished(
      FirstFailure({f.required("recovery_id", r.recoveryID), f.required("state", r.state),
                    f.required("stage", r.stage), f.required("reason", r.reason),
                    f.optional("generation", r.generation),
                    f.optional("last_error_code", r.lastErrorCode),
                    f.optional("detail", r.detail), f.required("attempt", r.attempt),
                    f.required("started_at", r.startedAt), f.required("updated_at", r.updatedAt)}),
      std::move(r));
}

base::Result<TunnelDown> ReadTunnelDown(const StrictObject& f) {
  TunnelDown t;
  return Finished(FirstFailure({f.optional("since", t.since), f.optional("server", t.server),
                                f.optional("cause", t.cause),
                                f.optional("fleet_admin", t.fleetAdmin)}),
                  std::move(t));
}

base::Result<AutoSwitchEvent> ReadAutoSwitch(const StrictObject& f) {
  AutoSwitchEvent e;
  return Finished(FirstFailure({f.optional("at", e.at), f.optional("from", e.from),
                                f.optional("to", e.to), f.optional("cause", e.cause)}),
                  std::move(e));
}

// An answer with just desired, phase and protection_state is a complete status. Code that uses the
// other fields has to expect them to be absent.
base::Result<GuardianStatus> ReadStatus(const StrictObject& f) {
  GuardianStatus s;
  return Finished(
      FirstFailure({f.required("desired", s.desired), f.required("phase", s.phase),
                    f.required("protection_state", s.protectionState),
                    f.optional("display", s.display), f.optional("last_error", s.lastError),
                    f.optionalRecord("recovery", s.recovery, ReadRecovery),
                    f.optional("dns_state", s.dnsState), f.optional("dns_managed", s.dnsManaged),
                    f.optional("dns_service", s.dnsService),
                    f.optional("dns_servers", s.dnsServers),
                    f.optional("core_version", s.coreVersion),
                    f.optional("guardian_version", s.guardianVersion),
                    f.optional("runtime_version", s.runtimeVersion),
                    f.optionalRecord("core", s.core, ReadCoreRuntime),
                    f.optional("capabilities", s.capabilities),
                    f.optionalRecord("maintenance_hold", s.maintenanceHold, ReadMaintenanceHold),
                    f.optional("status_generation", s.statusGeneration),
                    f.optionalRecord("tunnel_down", s.tunnelDown, ReadTunnelDown),
                    f.optionalRecord("last_auto_switch", s.lastAutoSwitch, ReadAutoSwitch)}),
      std::move(s));
}

// All four keys are required, so there is no partial answer to an update check.
base::Result<UpdateCheck> ReadUpdate(const StrictObject& f) {
  UpdateCheck u;
  return Finished(FirstFailure({f.required("current", u.current), f.required("latest", u.latest),
                                f.required("available", u.available),
                                f.required("verified", u.verified)}),
                  std::move(u));
}

}  // namespace

// Built on first use and kept until the program ends, so the reference may be held. A kind missing
// from this list is refused by ReadFailingRule.
const std::vector<RuleKind>& allRuleKinds() {
  static const std::vector<RuleKind> kinds{RuleKind::direct, RuleKind::proxy};
  return kinds;
}

std::string_view ruleKindText(RuleKind kind) {
  // Whatever is not direct becomes "proxy". A new kind therefore needs its own text here as well
  // as an entry in allRuleKinds, or its text would be the same as that of proxy.
  return kind == RuleKind::direct ? "direct" : "proxy";
}

bool GuardianStatus::hasCapability(std::string_view word) const {
  // A status without a capability list answers false for any word, just like a list that lacks it.
  // The test for the list comes first, since it must not be searched when absent. The word has to
  // match exactly, letter case included.
  return capabilities &&
         std::find(capabilities->begin(), capabilities->end(), word) != capabilities->end();
}

base::Result<GuardianStatus> readGuardianStatus(std::string_view body) {
  return detail::ReadDocument<GuardianStatus>(body, ReadStatus);
}

base::Result<RecoverySnapshot> readRecoverySnapshot(std::string_view body) {
  return detail::ReadDocument<RecoverySnapshot>(body, ReadRecovery);
}

base::Result<UpdateCheck> readUpdateCheck(std::string_view body) {
  return detail::ReadDocument<UpdateCheck>(body, ReadUpdate);
}

}  // namespace trelm::menu
