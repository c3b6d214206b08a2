// The review of the user's domain rules, as the rules listing and the doctor show it: against
// the China list the Core uses and the Core's cumulative rule history.
#pragma once

#include "config/config.h"
#include "rulereview/review.h"
#include "rulereviewsrc/assemble.h"

namespace trelm::guardian {

// The review of a configuration already read; the program's own China list stands in for an
// unreadable one of the Core, and no fetcher means no history.
rulereview::Report ReviewRules(const config::Config& config, const rulereviewsrc::StatusFetcher& core_status);

}  // namespace trelm::guardian
