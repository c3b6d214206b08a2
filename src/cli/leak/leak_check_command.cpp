/*
 * Merges the doctor's, WebRTC, network and platform results into one report with a single risk.
 * collectLeakCheck gathers them, and assembleLeakCheckReport combines the first three. The
 * platform rows are added after that, so applyPlatformRisk has to run last to see them and work
 * out OK again. Risk changes only through maxRisk, and OK means that it is still "low".
 * leakCheckAction then prints the report as text or JSON, and a high risk does not make the
 * command fail.
 */
#include "cli/leak/leak_check_command.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "cli/checks/doctor_facts.h"
#include "cli/checks/doctor_lines.h"
#include "cli/guardian/status_report.h"
#include "cli/shared/json_output.h"
#include "cli/shared/output.h"
#include "cli/shared/report_risk.h"
#include "cli/shared/terminal_text.h"
#include "cli/shared/version.h"
#include "guardianapi/client.h"
#include "platformcheck/platformcheck.h"

namespace trelm::cli {
namespace {

// Compared exactly with the names of the report's rows. The size is part of the type, so adding a
// name means raising the 7 as well.
constexpr std::array<std::string_view, 7> kConflictingChecks{"warp",      "openvpn",     "zerotier",     "tailscale",
                                                              "wireguard", "local_proxy", "packet_tunnel"};

doctor::Check info(std::string name, std::string detail) {
  return {.Name = std::move(name), .Status = std::string(doctor::kInfo), .Detail = std::move(detail)};
}

std::string upper(std::string_view text) {
  std::string out(text);
  // std::toupper is undefined for negative values other than EOF, which a plain char can hold,
  // hence the cast to unsigned char first.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Returns the first match, or null if there is none. The pointer leads into `checks` and is good
// only until that vector changes or goes away.
const doctor::Check* findReportCheck(const std::vector<doctor::Check>& checks, std::string_view name) {
  for (const auto& c : checks) {
    if (c.Name == name) return &c;
  }
  return nullptr;
}

// Copies a row under a new name, as when "udp_path" becomes "udp". A missing source gives an info
// row, so a check that did not run is not shown as a failure.
doctor::Check aggregateNamedCheck(std::string name, const std::vector<doctor::Check>& checks,
                                  std::string_view source_name) {
  const doctor::Check* source = findReportCheck(checks, source_name);
  if (source == nullptr) return info(std::move(name), "not checked");
  return {.Name = std::move(name), .Status = source->Status, .Detail = source->Detail, .Hint = source->Hint};
}

// The first of the three that is neither OK nor info stands for the whole service. If
// service_active is OK and status_socket fails, the "service" row carries the status, detail and
// hint of status_socket.
doctor::Check aggregateDoctorServiceCheck(const doctor::Report& doctor) {
  for (std::string_view name : {"service_active", "status_socket", "config_readable"}) {
    const doctor::Check* c = findReportCheck(doctor.Checks, name);
    if (c != nullptr && c->Status != doctor::kOK && c->Status != doctor::kInfo) {
      return aggregateNamedCheck("service", doctor.Checks, name);
    }
  }
  // None of the three is bad at this point, so the row shows the plain state of service_active.
  if (findReportCheck(doctor.Checks, "service_active") != nullptr) {
    return aggregateNamedCheck("service", doctor.Checks, "service_active");
  }
  return info("service", "not checked");
}

leakCheckReport assembleLeakCheckReport(const doctor::Report& doctor, const webrtcCheckReport& webrtc,
                                        const std::optional<networkProbeReport>& network) {
  leakCheckReport r{.Version = BuildVersion(), .Network = network, .WebRTC = webrtc, .Doctor = doctor};
  // An empty risk means the part gave no verdict, so it is left out of the comparison.
  if (!webrtc.Risk.empty()) r.Risk = maxRisk(r.Risk, webrtc.Risk);
  if (network && !network->Risk.empty()) r.Risk = maxRisk(r.Risk, network->Risk);
  for (const auto& c : doctor.Checks) {
    // Only a failed doctor check raises the risk here; a warning stays visible in the doctor
    // section without changing it.
    if (c.Status == doctor::kFail) r.Risk = maxRisk(r.Risk, "high");
  }
  r.Checks.push_back(aggregateDoctorServiceCheck(doctor));
  r.Checks.push_back(aggregateNamedCheck("dns", webrtc.Checks, "dns"));
  r.Checks.push_back(aggregateNamedCheck("udp", webrtc.Checks, "udp_path"));
  r.Checks.push_back(aggregateWebRTCCheck(webrtc));
  // A probe yields three rows. Without one there is a single info row that says how to ask for it,
  // so a reader must not expect egress_ipv6 or dns_resolution to be present.
  if (network) {
    for (std::string_view name : {"egress_ipv4", "egress_ipv6", "dns_resolution"}) {
      r.Checks.push_back(aggregateNamedCheck(std::string(name), network->Checks, name));
    }
  } else {
    r.Checks.push_back(info("egress_ipv4", "not probed; pass --network --expected-ip <proxy-ip> to verify current exit path"));
  }
  // This row and the next are fixed advice with info status and do not depend on anything
  // measured.
  r.Checks.push_back(
      info("ipv6", "local route/config risk only; verify on an IPv6-capable network with curl -6 or browser leak tests"));
  r.Checks.push_back(info("quic", "QUIC/HTTP3 follows UDP policy; use udp=proxy or block to avoid direct local path"));
  // The doctor's actions come first, then the WebRTC ones. The last entry is either the probe's
  // own advice or, without a probe, the command that runs one.
  appendUnique(r.NextActions, doctorNextActions(doctor));
  appendUnique(r.NextActions, webrtc.NextActions);
  appendUnique(r.NextActions, {"trelm leakcheck"});
  appendUnique(r.NextActions, network ? network->NextActions
                                      : std::vector<std::string>{"trelm leak-check --network --json --expected-ip <proxy-ip>"});
  r.Evidence = webrtc.Evidence;
  if (network) r.Evidence.insert(r.Evidence.end(), network->Evidence.begin(), network->Evidence.end());
  r.OK = r.Risk == "low";
  return r;
}

// Expects the platform rows to be in the report already. A conflicting tool that fails counts as
// "medium", the same as a warning, and a risk that is already "high" stays so.
void applyPlatformRisk(leakCheckReport& r) {
  for (const auto& c : r.Checks) {
    if (c.Status != doctor::kWarn && c.Status != doctor::kFail) continue;
    if (std::find(kConflictingChecks.begin(), kConflictingChecks.end(), c.Name) != kConflictingChecks.end()) {
      r.Risk = maxRisk(r.Risk, "medium");
    }
  }
  r.OK = r.Risk == "low";
}

leakCheckReport collectLeakCheck(const base::Context& ctx, const leakCheckOptions& options) {
  const doctorFactDeps deps =
      liveDoctorFactDeps(BuildVersion(), statusSocketPath(), std::string(guardianapi::kGuardianSocketPath));
  // The doctor leaves out the platform checks because they are collected separately below;
  // otherwise they would be gathered twice.
  const doctor::Report doctor = collectClientDoctorWith(
      ctx, {.config_path = options.config_path, .skip_probe = true, .platform_checks = false}, deps);
  const webrtcCheckReport webrtc = collectWebRTCCheck(ctx, options.config_path, options.service);
  std::optional<networkProbeReport> network;
  if (options.network) {
    // The time limit applies to collecting the network probe alone, not to the doctor or WebRTC
    // checks. Without --network the optional stays empty, which later decides the rows, the advice
    // and the JSON keys.
    auto [probe_ctx, cancel] = base::WithTimeout(ctx, options.network_timeout);
    // Going through a set drops repeated addresses and sorts them, so giving the same
    // --expected-ip twice has no effect.
    const std::set<std::string> expected = stringSet(options.expected);
    network = assessNetworkProbe(collectNetworkProbe(probe_ctx),
                                 std::vector<std::string>(expected.begin(), expected.end()), runningFakeIPPrefix());
    cancel();
  }
  leakCheckReport r = assembleLeakCheckReport(doctor, webrtc, network);
  for (auto& check : platformcheck::Collect(ctx)) {
    // A platform check without a name is dropped, since rows are found and shown by name.
    if (!check.Name.empty()) r.Checks.push_back(std::move(check));
  }
  applyPlatformRisk(r);
  return r;
}

// Details and actions pass through terminalSafe before they are printed; statuses and check names
// are printed without it.
std::vector<std::string> renderLeakCheck(const leakCheckReport& r) {
  std::vector<std::string> lines{"trelm leak-check", "  Risk    " + r.Risk};
  for (const auto& c : r.Checks) {
    lines.push_back(fmt::format("[{}] {}: {}", upper(c.Status), c.Name, terminalSafe(c.Detail)));
  }
  for (const auto& action : r.NextActions) lines.push_back("  Next    " + terminalSafe(action));
  return lines;
}

base::json::Object ToJson(const leakCheckReport& r) {
  base::json::Object out;
  out.Add("ok", r.OK)
      .Add("kind", r.Kind)
      .Add("version", r.Version)
      .Add("secrets_redacted", r.SecretsRedacted)
      .Add("changes_system", r.ChangesSystem)
      .Add("changes_network", r.ChangesNetwork)
      .Add("requires_root", r.RequiresRoot)
      .Add("risk", r.Risk)
      .Add("checks", base::json::ArrayOf(r.Checks, [](const doctor::Check& c) { return doctor::ToJson(c); }));
  // The "network" key is absent when no probe ran, and "evidence" and "next_actions" are absent
  // when empty, so readers must treat these three as optional.
  if (r.Network) out.Add("network", ToJson(*r.Network));
  out.Add("webrtc", ToJson(r.WebRTC)).Add("doctor", doctor::ToJson(r.Doctor));
  out.AddOmitEmpty("evidence", base::json::ArrayOf(r.Evidence))
      .AddOmitEmpty("next_actions", base::json::ArrayOf(r.NextActions));
  return out;
}

// Returns success whatever the risk is; a script has to read "ok" or "risk" from the JSON.
base::Status leakCheckAction(Invocation& inv) {
  const leakCheckReport report = collectLeakCheck(
      inv.context(), {.config_path = inv.String("config"),
                      .service = inv.String("service"),
                      .network = inv.Bool("network"),
                      .network_timeout = inv.Duration("network-timeout"),
                      .expected = inv.StringList("expected-ip")});
  if (inv.Bool("json")) return writeJSON(inv.out(), ToJson(report));
  for (const auto& line : renderLeakCheck(report)) inv.out() << line << '\n';
  // Buffered output may fail only when it is flushed, so the flush comes before the stream is
  // tested.
  inv.out().flush();
  if (!inv.out()) return base::Fail(base::Error("write standard output failed"));
  return base::Ok();
}

}  // namespace trelm::cli
