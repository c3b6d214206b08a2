/*
 * Builds a report on whether WebRTC traffic is likely to stay in the tunnel, from the config, the
 * running service's status and the system DNS state. Collecting gathers these three and passes
 * failures on as values; assessing turns them into check rows, evidence, next actions and one
 * overall risk without doing I/O. The judge functions share the report and append to it, so their
 * call order is the order of the rows. The risk can only rise on the way, and OK is derived from
 * it at the end.
 */
#include "cli/leak/webrtc_check.h"

#include <fmt/format.h>

#include <cerrno>

#include "base/strings.h"
#include "base/system_error.h"
#include "cli/guardian/status_report.h"
#include "cli/shared/output.h"
#include "cli/shared/report_risk.h"
#include "cli/shared/version.h"
#include "doctor/judge.h"

namespace trelm::cli {
namespace {

constexpr std::string_view kSetupHint = "sudo trelm setup <client-link>";

void add(webrtcCheckReport& r, std::string name, std::string_view status, std::string detail, std::string hint = {}) {
  r.Checks.push_back({.Name = std::move(name), .Status = std::string(status), .Detail = std::move(detail),
                      .Hint = std::move(hint)});
}

// Goes through maxRisk, so a later, milder finding cannot lower an earlier one.
void raise(webrtcCheckReport& r, std::string_view risk) { r.Risk = maxRisk(r.Risk, risk); }
void next(webrtcCheckReport& r, std::vector<std::string> actions) { appendUnique(r.NextActions, actions); }

// The error is tested first because a failed read also leaves status null, and the error's own
// text says more than "status unavailable". Evidence is added for a healthy tunnel alone.
void judgeService(webrtcCheckReport& r, const stats::Report* status, const std::optional<base::Error>& err) {
  if (err) {
    add(r, "service", doctor::kFail, err->message(), "trelm up");
    raise(r, "high");
    next(r, {"trelm up", "trelm logs"});
  } else if (status == nullptr) {
    add(r, "service", doctor::kFail, "status unavailable", "trelm up");
    raise(r, "high");
    next(r, {"trelm up"});
  } else if (!status->TunnelHealthy) {
    add(r, "service", doctor::kFail, "tunnel unhealthy", "trelm logs");
    raise(r, "high");
    next(r, {"trelm logs"});
  } else {
    add(r, "service", doctor::kOK, fmt::format("active {}ms", status->LatencyMS));
    r.Evidence.emplace_back("status_socket: tunnel healthy");
  }
}

// Here err is a Status, so !err is the failed case, and dns is consulted only after that is ruled
// out. An unsupported platform is information and raises no risk.
void judgeDNS(webrtcCheckReport& r, const install::DNSStatus& dns, const base::Status& err) {
  if (!err) {
    add(r, "dns", doctor::kWarn, err.error().message(), "trelm up");
    raise(r, "medium");
    next(r, {"trelm up"});
  } else if (!dns.Supported) {
    add(r, "dns", doctor::kInfo, dns.Detail);
  } else if (dns.Enabled) {
    add(r, "dns", doctor::kOK, "system DNS -> 127.0.0.1");
    r.Evidence.emplace_back("dns: system DNS uses trelm");
  } else {
    add(r, "dns", doctor::kWarn, "system DNS is not using trelm", "trelm up");
    raise(r, "medium");
    next(r, {"trelm up"});
  }
}

void judgeBlocks(webrtcCheckReport& r, const stats::Report& status, std::string_view mode) {
  if (status.UDPBlocked > 0) {
    add(r, "udp_recent_blocks", doctor::kWarn, fmt::format("{} blocked", status.UDPBlocked), "trelm logs");
    // In the other modes addUDPPathCheck has already raised the risk to at least medium, so
    // blocked packets add to it in proxy mode alone.
    if (mode == "proxy") raise(r, "medium");
    next(r, {"trelm logs"});
  } else {
    add(r, "udp_recent_blocks", doctor::kOK, "0 blocked");
  }
}

}  // namespace

// Replaces the first row of the same name in place, so the order of the rows stays; an unknown
// name goes to the end.
void updateCheck(std::vector<doctor::Check>& checks, doctor::Check check) {
  for (auto& c : checks) {
    if (c.Name == check.Name) {
      c = std::move(check);
      return;
    }
  }
  checks.push_back(std::move(check));
}

// An empty mode means that neither config nor status named one. Any mode other than "proxy" and
// "direct-realtime" ends in the last branch with a medium risk.
void addUDPPathCheck(webrtcCheckReport& r, std::string_view mode, std::string_view transport, bool runtime_known) {
  auto [status, detail, hint] = doctor::UDPPolicy(mode);
  if (mode.empty()) {
    add(r, "udp_path", doctor::kWarn, "UDP policy unknown; config and runtime status are unavailable", "trelm up");
    raise(r, "high");
    next(r, {"trelm up"});
  } else if (mode == "proxy") {
    // The transport may be a link with credentials, so it is redacted before it enters the printed
    // detail.
    if (!transport.empty()) detail += " via " + doctor::RedactLink(transport);
    if (runtime_known) {
      add(r, "udp_path", doctor::kOK, detail);
    } else {
      // A mode known from the config alone does not show that the relay is in effect, so the risk
      // is high although the mode is the wanted one.
      add(r, "udp_path", doctor::kWarn, "configured for UDP relay, but runtime status is unavailable");
      raise(r, "high");
    }
    // Recorded in both cases, since it states the mode and not that the relay works.
    r.Evidence.emplace_back("udp_mode: proxy");
  } else if (mode == "direct-realtime") {
    add(r, "udp_path", doctor::kFail, detail, hint);
    raise(r, "high");
    next(r, {"trelm realtime on"});
  } else {
    add(r, "udp_path", doctor::kWarn, detail, hint);
    raise(r, "medium");
    next(r, {"trelm realtime on"});
  }
}

// Gives text only if the config failed with EACCES and the service reported a UDP mode, as for a
// user without read permission beside a running service. An empty result tells the callers to
// treat the config as failed; a missing file (ENOENT) ends there.
std::string unreadConfigDetail(const base::Error& load_err, const stats::Report* status) {
  if (!base::IsErrno(load_err, EACCES) || status == nullptr || status->UDPMode.empty()) return "";
  return load_err.message() + "; the running trelm reported its UDP policy instead";
}

// config and status may each be null.
webrtcCheckReport assessWebRTCCheck(const config::Config* config, const stats::Report* status,
                                    const std::optional<base::Error>& status_err, const install::DNSStatus& dns,
                                    const base::Status& dns_err, std::string_view unread_config) {
  webrtcCheckReport r;
  r.Version = BuildVersion();
  if (config != nullptr) {
    add(r, "config", doctor::kOK, "readable");
  } else if (!unread_config.empty()) {
    add(r, "config", doctor::kInfo, std::string(unread_config));
  } else {
    add(r, "config", doctor::kFail, "missing or unreadable", std::string(kSetupHint));
    r.Risk = "high";
    next(r, {std::string(kSetupHint)});
  }
  judgeService(r, status, status_err);
  // The config supplies the starting values and the running service overrides them, each field on
  // its own and only if it is not empty. With "proxy" in the config and "direct-realtime" in the
  // status, the latter is judged.
  std::string mode = config != nullptr ? config->udp.mode : "";
  std::string transport = config != nullptr ? config->udp.transport : "";
  if (status != nullptr && !status->UDPMode.empty()) mode = status->UDPMode;
  if (status != nullptr && !status->UDPTransport.empty()) transport = status->UDPTransport;
  addUDPPathCheck(r, mode, transport, status != nullptr);
  judgeDNS(r, dns, dns_err);
  if (status != nullptr) judgeBlocks(r, *status, mode);
  // Added on every run, because aggregateWebRTCCheck takes its result from this row.
  add(r, "browser_candidates", doctor::kInfo, "not inspected by this command",
      "open a WebRTC leak page and compare ICE candidates with this JSON");
  next(r, {"trelm leakcheck"});
  // Must follow the last judge, or a later rise in risk would leave OK set.
  r.OK = r.Risk == "low";
  return r;
}

// Reduces the report to one row built from browser_candidates, so the risk of the other rows does
// not show in it. The trim removes the leading space left by an empty LeakProof.
doctor::Check aggregateWebRTCCheck(const webrtcCheckReport& r) {
  for (const auto& c : r.Checks) {
    if (c.Name != "browser_candidates") continue;
    const std::string detail = r.LeakProof + " " + c.Detail;
    return {.Name = "webrtc", .Status = c.Status, .Detail = std::string(base::TrimSpace(detail)), .Hint = c.Hint};
  }
  return {.Name = "webrtc", .Status = std::string(doctor::kInfo), .Detail = "not checked"};
}

// A failed read does not end the collection; a report comes back in every case.
webrtcCheckReport collectWebRTCCheck(const base::Context& ctx, const std::string& config_path,
                                     const std::string& service) {
  auto config = loadConfig(config_path);
  auto status = readStatusReport(ctx, statusSocketPath());
  const install::DNSOutcome dns = install::InspectDNSContext(ctx, service);
  std::optional<base::Error> status_err;
  if (!status) status_err = status.error();
  // The pointers passed here and below refer into the local results, which outlive both calls.
  const std::string unread = config ? "" : unreadConfigDetail(config.error(), status ? &*status : nullptr);
  webrtcCheckReport r = assessWebRTCCheck(config ? &*config : nullptr, status ? &*status : nullptr, status_err,
                                          dns.status, dns.result, unread);
  // The assessment sees only a null config, so its generic "missing or unreadable" is replaced
  // here by the loader's message. With a non-empty unread text the info row stands.
  if (!config && unread.empty()) {
    updateCheck(r.Checks, {.Name = "config", .Status = std::string(doctor::kFail), .Detail = config.error().message(),
                           .Hint = std::string(kSetupHint)});
    // The assessment reaches the same risk and hint for this case; maxRisk and appendUnique make
    // the repetition harmless.
    r.Risk = maxRisk(r.Risk, "high");
    appendUnique(r.NextActions, {std::string(kSetupHint)});
    r.OK = false;
  }
  return r;
}

base::json::Object ToJson(const webrtcCheckReport& r) {
  base::json::Object out;
  out.Add("ok", r.OK)
      .Add("kind", r.Kind)
      .Add("version", r.Version)
      .Add("secrets_redacted", r.SecretsRedacted)
      .Add("changes_system", r.ChangesSystem)
      .Add("changes_network", r.ChangesNetwork)
      .Add("requires_root", r.RequiresRoot)
      .Add("risk", r.Risk)
      .Add("leak_proof", r.LeakProof)
      .Add("browser_verification_required", r.BrowserVerificationRequired)
      .Add("checks", base::json::ArrayOf(r.Checks, [](const doctor::Check& c) { return doctor::ToJson(c); }));
  // These two keys vanish when empty, while "checks" is written even as an empty array.
  out.AddOmitEmpty("evidence", base::json::ArrayOf(r.Evidence))
      .AddOmitEmpty("next_actions", base::json::ArrayOf(r.NextActions));
  return out;
}

}  // namespace trelm::cli
