// The body of a POST to /v1/servers.
#pragma once

#include <string_view>

#include "base/error.h"
#include "guardianapi/requests.h"

namespace trelm::guardian {

// The first JSON value of body as one ServersRequest, unknown keys refused.
base::Result<guardianapi::ServersRequest> DecodeServersRequest(std::string_view body);

}  // namespace trelm::guardian
