// `trelm leak-check`: the non-interactive leak check for scripts and agents. It judges this
// machine's side of a leak (service, DNS, UDP and WebRTC policy, IPv6 and QUIC caveats,
// coexisting VPNs and proxies, and on request the public exit) into one report with a single
// risk, a flat list of checks and the next commands to run. It opens no page and changes
// nothing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json_value.h"
#include "cli/leak/network_probe.h"
#include "cli/leak/webrtc_check.h"
#include "cli/shared/parser.h"
#include "doctor/report.h"

namespace trelm::cli {

struct leakCheckReport {
  bool OK = false;
  std::string Kind = "leak";
  std::string Version;
  bool SecretsRedacted = true;
  bool ChangesSystem = false;
  bool ChangesNetwork = false;
  bool RequiresRoot = false;
  std::string Risk = "low";
  std::vector<doctor::Check> Checks;
  std::optional<networkProbeReport> Network;
  webrtcCheckReport WebRTC;
  doctor::Report Doctor;
  std::vector<std::string> Evidence;
  std::vector<std::string> NextActions;
};

base::Status leakCheckAction(Invocation& inv);

struct leakCheckOptions {
  std::string config_path;
  std::string service;
  bool network = false;
  base::Duration network_timeout{0};
  std::vector<std::string> expected;
};
leakCheckReport collectLeakCheck(const base::Context& ctx, const leakCheckOptions& options);

// The report before the platform checks.
leakCheckReport assembleLeakCheckReport(const doctor::Report& doctor, const webrtcCheckReport& webrtc,
                                        const std::optional<networkProbeReport>& network);
doctor::Check aggregateDoctorServiceCheck(const doctor::Report& doctor);
// Conflicting tunnels and proxies raise the risk to medium; ok follows the risk.
void applyPlatformRisk(leakCheckReport& report);
// The source's first check of `source_name` under `name`; "info", "not checked" without one.
doctor::Check aggregateNamedCheck(std::string name, const std::vector<doctor::Check>& checks,
                                  std::string_view source_name);
const doctor::Check* findReportCheck(const std::vector<doctor::Check>& checks, std::string_view name);

// "trelm leak-check", the risk, each check in the doctor's line form, the next actions.
std::vector<std::string> renderLeakCheck(const leakCheckReport& report);
base::json::Object ToJson(const leakCheckReport& report);

}  // namespace trelm::cli
