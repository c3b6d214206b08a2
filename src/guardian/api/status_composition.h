// What clients see of the Guardian's status: the controller's own document overlaid with the
// path recovery, the Core's live facts, the tunnel watch, the persisted intent, who last
// switched protection, the versions and capabilities, and the display state.
#pragma once

#include <string>
#include <vector>

#include "guardian/api/desired_actor.h"
#include "guardian/api/options.h"
#include "guardian/contract/controller.h"
#include "guardianapi/status.h"

namespace trelm::guardian {

class StatusPublisher;

// The features this Guardian offers, in their published order.
std::vector<std::string> GuardianCapabilities(bool core_outlives_guardian);

// The state a user interface shows for the document.
std::string DisplayState(const guardianapi::Status& status);

// Everything the API's options and the controller's capabilities say about the machine now.
guardianapi::Status ObservableStatus(Controller& controller, const LocalAPIOptions& options,
                                     DesiredActorRecord& actor);

// The lighter document of a change's reply: the controller's own status with versions,
// intent and actor, stamped with the publisher's current generation.
guardianapi::Status StatusWithVersions(Controller& controller, StatusPublisher* publisher,
                                       const LocalAPIOptions& options, DesiredActorRecord& actor);

}  // namespace trelm::guardian
