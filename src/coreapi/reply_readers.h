// The readers of the Core's JSON replies that the control client decodes itself (the
// records' own readers are in records.h).
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "coreapi/client.h"

namespace trelm::coreapi {

base::Result<ExplainResponse> ParseExplain(std::string_view text);
base::Result<AppTrafficResponse> ParseAppTraffic(std::string_view text);
base::Result<std::vector<FanoutCount>> ParseFanout(std::string_view text);
// The "safe_reconnect" flag of the capabilities reply.
base::Result<bool> ParseSafeReconnect(std::string_view text);

}  // namespace trelm::coreapi
