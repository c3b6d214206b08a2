// The doctor's reading of the Core's status report: does routing actually work, which rules
// keep failing, can the Core get out directly, is UDP degraded, has a background task of the
// Core stopped, and is the tunnel up but slow.
#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "doctor/check.h"
#include "doctor/facts.h"
#include "stats/report.h"
#include "stats/warning.h"
#include "tristate/tristate.h"

namespace trelm::doctor {

std::vector<Check> TrafficChecks(const std::optional<TrafficFact>& fact);

// "fail" with failing rules, else "warn" with a UDP notice, else "ok".
std::string_view OutcomeStatus(const stats::Report& report);

Phrase FailingRuleHint(std::string_view config_path, tristate::Tristate direct_egress);

// The warning's detail and hint as phrases when they render exactly as the Core wrote them,
// else as its own untranslated texts.
std::pair<Phrase, Phrase> BackgroundWorkerPhrases(const stats::Warning& warning);

// "tunnel_speed" when the tunnel is healthy but its recent round trips are slow or failing.
std::optional<Check> SlowTunnelCheck(const stats::Report& report);

}  // namespace trelm::doctor
