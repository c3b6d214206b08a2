/*
 * Judges a full set of gathered facts and writes the client report line by line. Judge first works
 * out whether protection is meant to be off, what is known of direct egress and whether the
 * settings file was read, then takes the read or unread path for the configuration lines. Service,
 * socket, UDP, macOS, traffic, fleet and platform lines follow, and the totals come last because
 * they depend on every line before them. The public helpers each judge one fact or hide the
 * contents of a link.
 */
#include "doctor/judge.h"

#include "doctor/component_checks.h"
#include "doctor/fleet_check.h"
#include "doctor/rule_review_lines.h"
#include "doctor/traffic_checks.h"

namespace trelm::doctor {
namespace {

// The Guardian's review stands in for a file this caller may not read, only when it is the
// review of that same file.
bool GuardianRulesStandIn(const Facts& facts) {
  // Requires a permission error, so a file that could not be read for another reason still gets
  // the failing line.
  return facts.GuardianRules.Err.empty() && facts.Config.PermissionDenied &&
         facts.GuardianRules.ConfigPath == facts.ConfigPath && facts.GuardianRules.Review.has_value();
}

void AddRuleReviewLines(Report& report, const rulereview::Report& review) {
  for (const Finding& line : RuleReviewLines(review)) {
    report.AddLine(RuleReviewCheckName(line.Key), line.Status, line.ValuePhrase, line.HintPhrase);
  }
}

// A true stand_in promises that the Guardian's review is present, since it is dereferenced here
// without another test. The unreadable file is then only information, not a failure.
void AddUnreadConfigLines(Report& report, const Facts& facts, bool stand_in, bool desired_off,
                          tristate::Tristate direct_egress) {
  if (!stand_in) {
    report.AddLine("config_readable", kFail, Raw(facts.Config.ReadErr), SetupHint());
  } else {
    report.AddLine("config_readable", kInfo,
                   Say("{0}; rules were read through Guardian instead (owner-authorized, no root needed); the other "
                       "config-dependent checks (permissions, parsing, server link, udp policy) are absent this round "
                       "— run with sudo to get them",
                       facts.Config.ReadErr),
                   {});
    AddRuleReviewLines(report, *facts.GuardianRules.Review);
  }
  // The tunnel gets a line here only if it was looked at, whereas AddServerLines passes on an
  // absent fact too and gets a line for it.
  if (facts.Tunnel) report.AddReport(TunnelCheck(facts.Tunnel, desired_off, direct_egress));
}

void AddPermissionsLine(Report& report, const Facts& facts) {
  switch (facts.Config.Mode0600) {
    case tristate::Tristate::True:
      report.AddLine("config_permissions", kOK, Raw("0600"), {});
      break;
    case tristate::Tristate::False:
      report.AddLine("config_permissions", kWarn, Say("not 0600"), Say("chmod 600 {0}", facts.ConfigPath));
      break;
    // Unknown is reported as not checked, so a platform without these permission bits gets no
    // warning.
    case tristate::Tristate::Unknown:
      report.AddLine("config_permissions", kNotChecked, Say("this platform has no POSIX permission bits (it uses ACLs)"),
                     {});
      break;
  }
}

// Needs facts.Parsed to hold a value; AddReadConfigLines returns before the call when it does not.
void AddServerLines(Report& report, const Facts& facts, bool desired_off, tristate::Tristate direct_egress) {
  const config::Config& config = *facts.Parsed;
  // Without a server the probe, tunnel and rule review lines are all left out, and the empty link
  // is the one failure reported here.
  if (config.server.empty()) {
    report.AddLine("server_link", kFail, Say("empty"), SetupHint());
    return;
  }
  report.AddLine("server_link", kOK, Raw(RedactLink(config.server)), {});
  // A single transport gets no line, while three give "3 transports (automatic failover)".
  if (config.transports.size() > 1) {
    report.AddLine("transports", kOK, Say("{0} transports (automatic failover)", config.transports.size()), {});
  }
  if (!config.udp.transport.empty()) report.AddLine("udp_transport", kOK, Raw(RedactLink(config.udp.transport)), {});
  if (facts.Probe) report.AddReport(*facts.Probe);
  report.AddReport(TunnelCheck(facts.Tunnel, desired_off, direct_egress));
  if (facts.RuleReview) AddRuleReviewLines(report, *facts.RuleReview);
}

void AddReadConfigLines(Report& report, const Facts& facts, bool desired_off, tristate::Tristate direct_egress) {
  report.AddLine("config_readable", kOK, Say("settings file found"), {});
  AddPermissionsLine(report, facts);
  // Either sign is enough to stop: an error text, even beside a parsed value, or no parsed value
  // at all. Everything after this point reads the configuration.
  if (!facts.ParseErr.empty() || !facts.Parsed) {
    report.AddLine("config_parse", kFail, facts.ParseErr.empty() ? Say("config did not parse") : Raw(facts.ParseErr),
                   {});
    return;
  }
  report.AddLine("config_parse", kOK, Say("settings file is valid"), {});
  AddServerLines(report, facts, desired_off, direct_egress);
}

// What an absent Guardian stands for on macOS: DNS not handled, recovery unavailable.
GuardianFact MissingGuardian() {
  // Passed on to the checks, this gives a failing DNS line with state "unknown" and a recovery
  // warning that ends in "recovery_unavailable".
  return {.DNS = {.State = "", .Managed = false, .Service = ""},
          .Recovery = {.State = "failed", .Stage = "unknown", .Attempt = 0, .ErrorCode = "recovery_unavailable"},
          .Desired = ""};
}

// Picks one of four templates so that a missing state or service leaves no empty brackets or
// dangling "on". For example, state "unknown" on service "Wi-Fi" ends in "(unknown) on Wi-Fi".
Phrase DNSDetail(bool managed, std::string_view state, bool state_shown, std::string_view service) {
  const std::string verb = managed ? "trelm is handling this Mac's DNS" : "trelm is not handling this Mac's DNS";
  if (state_shown && !service.empty()) return Say(verb + " ({0}) on {1}", state, service);
  if (state_shown) return Say(verb + " ({0})", state);
  if (!service.empty()) return Say(verb + " on {0}", service);
  return Say(verb);
}

}  // namespace

UDPPolicyLine UDPPolicyPhrases(std::string_view mode) {
  if (mode == "proxy") return {kOK, Say("non-DNS UDP relayed through trelm tunnel"), {}};
  if (mode == "direct-realtime") {
    return {kWarn, Say("non-DNS UDP (calls, games) goes out directly, so the other side sees your real IP"),
            Say("trelm realtime on relays it through trelm; trelm realtime off blocks it")};
  }
  // Every mode other than the two above lands here, an empty one included.
  return {kWarn, Say("non-DNS UDP blocked; calls (Google Meet, WebRTC) may stutter but do not leak"),
          Say("trelm realtime on")};
}

std::tuple<std::string, std::string, std::string> UDPPolicy(std::string_view mode) {
  const UDPPolicyLine line = UDPPolicyPhrases(mode);
  return {std::string(line.Status), line.Detail.String(), line.Hint.Empty() ? std::string() : line.Hint.String()};
}

// The order of the tests matters. "not_needed" is ok whatever was desired, then the two "off"
// cases are settled, and only then must the state be "managed" with the flag set. State "managed"
// with the flag false therefore fails when protection is wanted.
Check DNSCheck(const DNSFact& dns, std::string_view desired) {
  const std::string state = dns.State.empty() ? "unknown" : dns.State;
  // These two states are left out of the sentence; any other, such as the "unknown" put in for an
  // empty state, is shown in brackets.
  const bool state_shown = state != "managed" && state != "not_needed";
  const Phrase detail = DNSDetail(dns.Managed, state, state_shown, dns.Service);
  if (state == "not_needed") return Line("guardian_dns", kOK, detail, {});
  if (desired == "off" && dns.Managed) {
    return Line("guardian_dns", kWarn, Say("{0} — trelm is off, but DNS still belongs to trelm", detail),
                Say("trelm down"));
  }
  if (desired == "off") {
    return Line("guardian_dns", kOK, Say("trelm is off and DNS has been handed back to the system"), {});
  }
  if (state == "managed" && dns.Managed) return Line("guardian_dns", kOK, detail, {});
  return Line("guardian_dns", kFail, detail, Say("turn protection on (trelm up)"));
}

// Only a failed recovery warns and carries a hint. One that is running or accepted is information,
// and any other state is ok.
Check RecoveryCheck(const RecoveryFact& recovery) {
  std::string_view status = kOK;
  Phrase hint;
  if (recovery.State == "failed") {
    status = kWarn;
    hint = Say("trelm logs --json; trelm reconnect (troubleshooting only)");
  } else if (recovery.State == "running" || recovery.State == "accepted") {
    status = kInfo;
  }
  Phrase detail = recovery.State.empty() || recovery.State == "idle"
                      ? Say("no network recovery in progress")
                      : Say("network recovery {0} at stage {1} (attempt {2})", recovery.State, recovery.Stage,
                            recovery.Attempt);
  // The error code is appended whatever the state, so an idle recovery can still show one after
  // the dash.
  if (!recovery.ErrorCode.empty()) detail = Say("{0} — {1}", std::move(detail), recovery.ErrorCode);
  return Line("network_recovery", status, detail, hint);
}

// Only the kind of link is kept, never any part of its body. An unknown prefix gives just
// "<redacted>", so even its scheme is dropped.
std::string RedactLink(std::string_view link) {
  if (link.starts_with("trelm://")) return "trelm://<redacted>";
  if (link.starts_with("trelmlink://")) return "trelmlink://<legacy-redacted>";
  if (link.starts_with("brook://")) return "internal-link:<redacted>";
  return "<redacted>";
}

namespace {

// Returns a pointer into observed, valid only as long as that object. Null means either that the
// machine was not observed or that this field showed no contradiction; the first match wins.
const DivergenceFact* DivergenceOf(const std::optional<ObservedFact>& observed, std::string_view field) {
  if (!observed) return nullptr;
  for (const DivergenceFact& divergence : observed->Divergence) {
    if (divergence.Field == field) return &divergence;
  }
  return nullptr;
}

// The Guardian's DNS claim, unless the machine shows otherwise at this moment.
Check ObservedDNSCheck(const GuardianFact& guardian, const std::optional<ObservedFact>& observed) {
  // A contradiction replaces the claimed line entirely, so a claim judged ok still ends as a fail.
  Check claimed = DNSCheck(guardian.DNS, guardian.Desired);
  const DivergenceFact* divergence = DivergenceOf(observed, "dns_managed");
  if (divergence == nullptr) return claimed;
  const Phrase hint = guardian.Desired == "off" ? Say("trelm down hands DNS back to the system")
                                                : Say("trelm down, then trelm up, takes DNS over again");
  return Line("guardian_dns", kFail, Say("the machine shows otherwise: {0}", Raw(divergence->Note)), hint);
}

// Only where the machine contradicts the claim: a barrier left while protection is off, or
// none where "blocked" says one holds the machine.
std::optional<Check> ObservedBarrierCheck(const GuardianFact& guardian, const std::optional<ObservedFact>& observed) {
  const DivergenceFact* divergence = DivergenceOf(observed, "barrier_present");
  if (divergence == nullptr) return std::nullopt;
  const Phrase hint = guardian.Desired == "off" ? Say("trelm down removes trelm's blocking routes")
                                                : Say("trelm reconnect");
  return Line("barrier", kFail, Say("the machine shows otherwise: {0}", Raw(divergence->Note)), hint);
}

}  // namespace

Report Judge(const Facts& facts) {
  Report report{.OK = false, .NotChecked = 0, .Kind = "client", .Version = facts.Version, .SecretsRedacted = true,
                .ChangesSystem = false, .ChangesNetwork = false, .RequiresRoot = false, .Checks = {}};
  // An absent Guardian counts as not off, so the tunnel and bypass routes are then judged as if
  // protection were wanted.
  const bool desired_off = facts.Guardian && facts.Guardian->Desired == "off";
  const tristate::Tristate direct_egress = facts.Traffic ? facts.Traffic->DirectEgress : tristate::Tristate::Unknown;
  const bool read = facts.Config.ReadErr.empty();
  const bool stand_in = !read && GuardianRulesStandIn(facts);

  report.AddLine("config", kInfo, Raw(facts.ConfigPath), {});
  if (read) {
    AddReadConfigLines(report, facts, desired_off, direct_egress);
  } else {
    AddUnreadConfigLines(report, facts, stand_in, desired_off, direct_egress);
  }
  for (const Check& check : facts.Service) report.AddReport(check);
  if (facts.StatusSocketErr.empty()) {
    report.AddLine("status_socket", kOK, Say("trelm is running"), {});
  } else {
    report.AddLine("status_socket", kWarn, Say("trelm is not running: {0}", facts.StatusSocketErr),
                   Say("turn protection on (trelm up)"));
  }
  if (!stand_in) {
    const std::string mode = read && facts.Parsed && facts.ParseErr.empty() ? facts.Parsed->udp.mode : "proxy";
    const UDPPolicyLine udp = UDPPolicyPhrases(mode);
    report.AddLine("udp_policy", udp.Status, udp.Detail, udp.Hint);
  }
  if (facts.Darwin) {
    // Off macOS this block adds nothing, so an absent Guardian is not reported there as a DNS
    // failure.
    const GuardianFact guardian = facts.Guardian.value_or(MissingGuardian());
    report.AddReport(ObservedDNSCheck(guardian, facts.Observed));
    report.AddReport(RecoveryCheck(guardian.Recovery));
    report.AddReport(BypassRoutesCheck(facts.BypassRoutes, desired_off));
    if (auto barrier = ObservedBarrierCheck(guardian, facts.Observed)) report.AddReport(std::move(*barrier));
  }
  for (Check& check : TrafficChecks(facts.Traffic)) report.AddReport(std::move(check));
  if (auto fleet = FleetCheck(facts.Fleet)) report.AddReport(std::move(*fleet));
  for (const Check& check : facts.Platform) report.AddReport(check);
  // Both totals are taken from the finished report; a line added after this point would not be
  // counted.
  report.OK = !report.HasFail();
  report.NotChecked = report.CountNotChecked();
  return report;
}

}  // namespace trelm::doctor
