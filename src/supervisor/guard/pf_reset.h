// The Core's choice of packet-filter reset for one start and the destinations it never resets.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip_addr.h"
#include "pfreset/driver.h"
#include "pfreset/reset.h"

namespace trelm::supervisor {

// Beside the Core's control socket, so a later process knows which pf reference to give back.
inline constexpr std::string_view kPFTokenPath = "/var/run/trelm/pf.token";
inline constexpr std::string_view kPFResetTeardownStep = "flush trelm pf anchor";

enum class PfResetDecision { kSkip = 0, kRun = 1, kDryRun = 2 };

// "" and "on" run, "dry-run" only logs, any other text (exact case) skips.
PfResetDecision DecidePFReset(std::string_view mode);

// The default private ranges, then the server bypass, then the user bypass, masked and
// without repeats.
std::vector<base::IPPrefix> PfResetPrefixes(const std::vector<std::string>& server_bypass,
                                            const std::vector<std::string>& user_bypass);

// The log lines of one start's reset: the dry run's, a failed run's, and a stale flush's
// (none when nothing was found and nothing failed).
std::string PfResetDryRunLine(int count, std::string_view device, bool readable,
                              std::string_view rules);
std::string PfResetFailureLine(const pfreset::Outcome& outcome);
std::optional<std::string> StaleFlushLine(const pfreset::FlushStaleResult& result);

}  // namespace trelm::supervisor
