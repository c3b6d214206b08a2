// A fleet report draft read on its own, as a caller that was handed one as a JSON object reads
// it; apart from the fleet request so that the many users of that header do not see it.
#pragma once

#include <string_view>

#include "base/error.h"
#include "guardianapi/fleet.h"

namespace trelm::guardianapi {

// Unknown members are ignored; a text that is not one object of the draft's shape fails.
base::Result<FleetReportDraft> ParseFleetReportDraft(std::string_view json_text);

}  // namespace trelm::guardianapi
