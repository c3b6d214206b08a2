// The Core's live state in the Guardian's status: its status report and runtime state, read
// over the Core's control socket and folded into the status's `core` record.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "coreapi/records.h"
#include "guardianapi/status.h"
#include "stats/report.h"

namespace trelm::guardian {

// The user rules' hits: the current run's attempts and, when the rule history is usable, its
// totals; one hit per kind and pattern, in first-seen order.
std::vector<guardianapi::RuleHit> RuleHitsFrom(const stats::Report& report);

// The failing rules of the report that are user rules, in the report's order.
std::vector<guardianapi::FailingRule> FailingRulesFrom(const stats::Report& report);

// The record from a status report and the runtime state (none when reading it failed).
guardianapi::CoreRuntime CoreRuntimeFrom(const stats::Report& report,
                                         const std::optional<coreapi::RuntimeState>& runtime);

// Reads both documents from the socket. The status report is read within ctx; the runtime
// state within its own 3 s, and within ctx too, so that a status that must answer within its
// caller's deadline is never held up by a slow Core. An unreadable status report is the error
// (the Core counts as unreachable); an unreadable runtime state only leaves its fields empty.
base::Result<guardianapi::CoreRuntime> FetchCoreRuntime(const base::Context& ctx,
                                                        const std::string& socket);

}  // namespace trelm::guardian
