// The JSON of the explain route's reply, written with the keys in the reply's order. The
// record is the control socket client's own, so the Core writes exactly what clients read.
#pragma once

#include "base/json_value.h"
#include "coreapi/client.h"

namespace trelm::supervisor {

using coreapi::ExplainPath;
using coreapi::ExplainResponse;

// "domain", "ip", "rule", "blocked_by", "egress", "run", "history",
// "history_window_seconds" and "history_versions" are left out when empty.
base::json::Object ToJson(const ExplainPath& path);
base::json::Object ToJson(const ExplainResponse& response);

}  // namespace trelm::supervisor
