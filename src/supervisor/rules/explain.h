// The answer of the explain route: where a connection to a destination would go now and
// why, for TCP and for UDP, with this run's and the rule history's counts for the rule that
// decides it. The target parser is shared with the command line's explain command.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_value.h"
#include "dialer/explain.h"
#include "route/decision.h"
#include "coreapi/explain_json.h"
#include "stats/report.h"

namespace trelm::supervisor {

using coreapi::ExplainPath;
using coreapi::ExplainResponse;

inline const base::Sentinel errEmptyExplainTarget{"explain target is required"};

struct SplitTarget {
  std::string host;
  std::uint16_t port = 0;
  bool found = false;
};

// "host:port" or "[v6]:port" (a bracketed host alone, or with a bad port, gets 443); a bare
// IPv6 address or a port that is not 1 to 5 digits within 1..65535 finds nothing.
SplitTarget splitHostPort(std::string_view text);

// The flow a target text stands for: an address, or a lower-cased domain without its
// trailing dot; port 443 unless the text gives one. errEmptyExplainTarget for blank text.
base::Result<route::Meta> ExplainTarget(std::string_view target);

ExplainPath explainPathOf(const dialer::Outcome& outcome, const stats::Report& report);
ExplainResponse buildExplainResponse(std::string_view target, const dialer::Outcome& tcp,
                                     const dialer::Outcome& udp, const stats::Report& report);

// The reply of the explain route as JSON, from the target as sent, both explanations and
// the status report.
base::json::Object explainReply(std::string_view target, const dialer::Outcome& tcp,
                                const dialer::Outcome& udp, const stats::Report& report);

}  // namespace trelm::supervisor
