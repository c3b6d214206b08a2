// The lines `trelm down` prints once the down lifecycle has run.
#pragma once

#include <string>
#include <vector>

#include "cli/guardian/lifecycle.h"

namespace trelm::cli {

// U+26A0, U+FE0F and two blanks: the start of every warning line.
inline constexpr std::string_view kWarningPrefix = "\u26a0\ufe0f  ";

struct downReport {
  std::vector<std::string> lines;     // standard output
  std::vector<std::string> warnings;  // standard error
};

// `barrier_left`: the barrier's blocking routes were still in the routing table after the stop.
downReport downReportLines(const guardianDownResult& result, bool barrier_left);

}  // namespace trelm::cli
