// The JSON of the Core's explain reply, written with the keys in the reply's order, by the
// Core and by the Guardian that passes it on: both write exactly what clients read.
#pragma once

#include "base/json_value.h"
#include "coreapi/client.h"

namespace trelm::coreapi {

// "domain", "ip", "rule", "blocked_by", "egress", "run", "history",
// "history_window_seconds" and "history_versions" are left out when empty.
base::json::Object ToJson(const ExplainPath& path);
base::json::Object ToJson(const ExplainResponse& response);

}  // namespace trelm::coreapi
