// The machine half of the WebRTC question: what on this machine decides whether WebRTC and
// other non-DNS UDP leave outside the tunnel. It cannot see a browser's candidates, so it
// always says the leak is not proven either way and points to the browser check.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_value.h"
#include "config/config.h"
#include "doctor/check.h"
#include "install/dns_takeover.h"
#include "stats/report.h"

namespace trelm::cli {

struct webrtcCheckReport {
  bool OK = false;
  std::string Kind = "webrtc";
  std::string Version;
  bool SecretsRedacted = true;
  bool ChangesSystem = false;
  bool ChangesNetwork = false;
  bool RequiresRoot = false;
  std::string Risk = "low";
  std::string LeakProof = "not_proven";
  bool BrowserVerificationRequired = true;
  std::vector<doctor::Check> Checks;
  std::vector<std::string> Evidence;
  std::vector<std::string> NextActions;
};

// Reads nothing: the configuration (none when unreadable), the data plane's status (none on
// error), the status error, the DNS state and the error of its inspection. `unread_config`, when
// not empty, says why this user could not read a configuration whose UDP policy the running
// service reported instead: it is told, not judged.
webrtcCheckReport assessWebRTCCheck(const config::Config* config, const stats::Report* status,
                                    const std::optional<base::Error>& status_err, const install::DNSStatus& dns,
                                    const base::Status& dns_err, std::string_view unread_config = {});
// The detail of the "config" line when the configuration is root's alone and the running
// service reported its UDP policy; empty when the load error is any other or the service did
// not report one.
std::string unreadConfigDetail(const base::Error& load_err, const stats::Report* status);
void addUDPPathCheck(webrtcCheckReport& report, std::string_view mode, std::string_view transport,
                     bool runtime_known);
// The "webrtc" line of the leak-check report, from the "browser_candidates" check.
doctor::Check aggregateWebRTCCheck(const webrtcCheckReport& report);
webrtcCheckReport collectWebRTCCheck(const base::Context& ctx, const std::string& config_path,
                                     const std::string& service);

// Replaces the first check of the name in place, or appends it.
void updateCheck(std::vector<doctor::Check>& checks, doctor::Check check);

base::json::Object ToJson(const webrtcCheckReport& report);

}  // namespace trelm::cli
