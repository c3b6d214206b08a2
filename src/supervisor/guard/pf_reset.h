// The Core's choice of packet-filter reset for one start and the destinations it never resets.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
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

// The connections the reset is meant to move, counted now: those leaving the device towards
// destinations outside the prefixes, of live processes that are neither root nor this
// process or its children. Nothing when the socket lists cannot be read.
std::optional<int> CountResettable(const std::string& device,
                                   const std::vector<base::IPPrefix>& prefixes);

// One start's reset in the mode ("" or "on", "dry-run", anything else skips), waiting for
// its end; every failure is logged and none stops the start.
void RunPFReset(const base::Context& ctx, std::string_view mode,
                const std::vector<std::string>& server_bypass,
                const std::vector<std::string>& user_bypass,
                const std::string& token_path = std::string(kPFTokenPath));

// Clears an anchor and a token a reset that did not finish left behind; logs only when it
// found something or failed.
void FlushStalePFReset(const std::string& token_path = std::string(kPFTokenPath));

}  // namespace trelm::supervisor
