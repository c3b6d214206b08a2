// The text of `trelm status`: one of three layouts (plain off, full, partial) with the
// sections that apply, and the short summary printed after `trelm up`.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time_text.h"
#include "cli/guardian/status_report.h"

namespace trelm::cli {

// `now` dates the ages in the sections (hold, tunnel down, reconcile round, fleet update).
std::string renderClientStatus(const clientStatusReport& report, base::TimePoint now);

// What `trelm status` prints when neither the Guardian nor the Core answered.
std::string notRunningText();

// The lines after a successful `trelm up`; only the first status is read.
std::string renderUpSummary(const std::vector<guardianapi::Status>& statuses,
                            const stats::Report& report);

// The sentence for a tunnel-down cause; %s is the server or "your server".
std::string tunnelDownSentence(std::string_view cause, std::string_view server);

}  // namespace trelm::cli
