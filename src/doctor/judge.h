// The doctor's judgement: one pure function from the facts a caller gathered (the Guardian as
// root, the command line as the user) to the ordered checks of a report, and the small checks
// of its own lines.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <tuple>

#include "doctor/check.h"
#include "doctor/facts.h"
#include "doctor/report.h"

namespace trelm::doctor {

// Kind "client", the facts' version, secrets redacted, "ok" when no check failed.
Report Judge(const Facts& facts);

// How a caller hands its judgement on.
using JudgeFunc = std::function<Report(const Facts&)>;

struct UDPPolicyLine {
  std::string_view Status;
  Phrase Detail;
  Phrase Hint;
};
// The UDP policy of a mode; any mode other than "proxy" and "direct-realtime" reads as blocked.
UDPPolicyLine UDPPolicyPhrases(std::string_view mode);
// The same as texts: status, detail, hint (empty when there is none).
std::tuple<std::string, std::string, std::string> UDPPolicy(std::string_view mode);

// "guardian_dns" of the Guardian's DNS takeover and the desired protection state.
Check DNSCheck(const DNSFact& dns, std::string_view desired);
// "network_recovery" of the Guardian's path recovery.
Check RecoveryCheck(const RecoveryFact& recovery);

// What stands for a share link in a report: only its scheme, when that is one of ours.
std::string RedactLink(std::string_view link);

}  // namespace trelm::doctor
