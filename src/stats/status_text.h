// The Core's status report as a few aligned lines of English: where the traffic goes, how
// healthy the tunnel is, what was counted, which rules keep failing and what to do about it.
// Pure functions of their arguments.
#pragma once

#include <cstdint>
#include <string>

#include "stats/report.h"

namespace trelm::stats {

// Every line but the heading and the closing paragraph starts with two spaces and a label
// padded to this width (a longer label is not cut).
inline constexpr int statusLabelWidth = 8;

// The whole block, ending with a newline.
std::string Render(Report report);

// What to print when no Core answers.
std::string RenderNotRunning();

// 1023 B, 1.0 KB, 1.5 KB, 1.0 MB: binary units, one decimal.
std::string HumanBytes(std::int64_t n);

// 999 B/s, 1 kB/s, 1.0 MB/s: decimal units.
std::string HumanBPS(std::int64_t bps);

namespace detail {

// The transport kind alone when the label's host is the report's server ("ss@1.2.3.4" on
// server "1.2.3.4" reads "ss"); the label whole otherwise.
std::string transportWithoutRedundantHost(const std::string& label, const std::string& server);

}  // namespace detail

}  // namespace trelm::stats
