// The shape of a member's report send, as the local API holds it without the sender.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "guardianapi/fleet.h"

namespace trelm::guardian {

struct sentReport {
  std::string id;
  std::string delivered;  // "current", "other" or "queued"
};

using fleetReportSendFunc =
    std::function<base::Result<sentReport>(const base::Context&, const guardianapi::FleetReportDraft&)>;

}  // namespace trelm::guardian
