// Gathers what the rule review looks at: the user's rules from the configuration, the
// China domain list the Core uses (or the program's own copy when that file cannot be
// read) and the Core's cumulative rule history. It judges nothing; a source it cannot
// reach becomes the reason the review shows for the class that needed it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "rulereview/review.h"
#include "stats/report.h"

namespace trelm::rulereviewsrc {

// Reads the Core's status report; absent when the caller has no way to the Core.
using StatusFetcher = std::function<base::Result<stats::Report>()>;

// The most of a China list read: the bound the list refresh accepts for a download.
inline constexpr std::size_t kMaxChinaListBytes = std::size_t{32} << 20;

struct CoreHistory {
  std::optional<rulereview::RuleHistory> History;
  std::chrono::seconds Uptime{0};
  std::int64_t Decisions = 0;
  int Versions = 0;
  bool Overflowed = false;
  std::string SkipReason;  // empty when the history is there
};

// The review's input. `embedded_china` is the list the program carries (may be empty).
// Never fails.
rulereview::Input Assemble(const config::Config& config, std::string_view embedded_china,
                           const StatusFetcher& fetch_status);

// The Core's per-rule history with repeated keys summed, or why there is none.
CoreHistory CoreRuleHistory(const StatusFetcher& fetch_status);

// The list's lines, trimmed, without blank lines and "#" comments, in order.
std::vector<std::string> chinaDomainPatterns(std::string_view bytes);

}  // namespace trelm::rulereviewsrc
