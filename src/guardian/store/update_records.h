// The update journal and receipt as the store sees them: records of the update hand-over,
// of which the store checks only the fields it names; everything else is kept as written.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace trelm::guardian {

// "phase" one of the eight update phases; "last_error" empty or a safe code.
base::Status ValidateTransaction(const nlohmann::json& record);
// Outcome, identifiers, versions, a lower-case SHA-256 digest and a completion time.
bool ValidReceipt(const nlohmann::json& record);

}  // namespace trelm::guardian
