// The judgement this build makes of a doctor's facts: the checks the collection already made
// (the server probe, the service, the platform) and the facts that read as a check on their
// own (the Core's bypass routes against the routing table, its control socket), each as it was
// found. The finer judgement of the remaining facts, with its phrases and hints, comes later.
#pragma once

#include "doctor/facts.h"
#include "doctor/judge.h"

namespace trelm::doctor {

// "bypass_routes": fail when a recorded route no longer goes through today's gateway, warn
// when the routes could not be checked, ok with their count otherwise.
Check BypassRoutesCheck(const BypassRoutesFact& fact);

// Kind "client", the facts' version, secrets redacted, "ok" true when no check failed, every
// "ok" check without its hint.
Report JudgeGatheredChecks(const Facts& facts);

}  // namespace trelm::doctor
