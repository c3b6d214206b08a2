// The doctor's "fleet" line: whether this Mac's latest fleet servers and rules arrived, and
// for a stuck push why and what to do.
#pragma once

#include <optional>
#include <utility>

#include "doctor/check.h"
#include "doctor/facts.h"

namespace trelm::doctor {

// Why the server's latest push is pending, and how to fix it (the fix may be empty).
std::pair<Phrase, Phrase> FleetPendingReason(const PendingServer& server);

// No check for a Mac without a fleet role.
std::optional<Check> FleetCheck(const std::optional<FleetFact>& fact);

}  // namespace trelm::doctor
