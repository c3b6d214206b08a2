// `trelm leakcheck`: the machine half gathered, a one-off page served on the loopback address
// for the browser half, both judged together and printed; the page stays up for the deep test
// while it is offered.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/shared/parser.h"
#include "leakcheck/report.h"
#include "leakserve/reach.h"

namespace trelm::cli {

base::Status leakcheckAction(Invocation& inv);

// The refusal under sudo; ok for any other user.
base::Status guardLeakCheckPrivileges(unsigned euid);

// No dial with --no-reach, else the current path alone.
leakserve::ReachDeps reachDepsFor(bool no_reach);

// The dependencies with the bypass dial added; a contradiction with --no-reach, or the
// bypass's own failure, is an error.
base::Result<leakserve::ReachDeps> withDirectComparison(const base::Context& ctx, leakserve::ReachDeps deps);

// The lines telling which addresses will be probed before any probe goes out; none when no
// path is enabled.
std::vector<std::string> reachAnnouncement(const leakserve::ReachDeps& deps);

// The page URL with "&lang=" and the escaped language when one was asked for.
std::string leakcheckPageURL(const std::string& url, std::string_view lang);

// The terminal report; texts from outside keep their control characters visible as escapes.
std::vector<std::string> renderLeakCheckReport(const leakcheck::Report& report);

}  // namespace trelm::cli
