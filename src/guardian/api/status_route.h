// The "/v1/status" route: the published document at once, or after a long poll when the
// request names the generation it already has.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "base/http.h"
#include "base/http_server.h"
#include "guardian/api/status_publisher.h"

namespace trelm::guardian {

// "wait": an unsigned decimal 64-bit generation; anything else means "answer at once".
std::optional<std::uint64_t> ParseWatchGeneration(std::string_view raw_query);
// "timeout": whole seconds (a sign allowed), clamped to 1..25 s; anything else is 25 s.
base::Duration ParseWatchTimeout(std::string_view raw_query);

// Any local user may read the status; root and the owner see the whole document, everybody
// else its public part. A request that the server parked (ParkedWatch) reads the document as
// it is now; one that was not waits here for the generation to move.
base::http::Response ServeStatus(StatusPublisher& publisher, const base::Context& ctx,
                                 const base::http::Request& request, bool private_details);

// The park of a long poll ("wait" given, the timeout of "timeout"), or nothing for a request
// answered at once.
std::optional<base::http::Park> ParkedWatch(StatusPublisher& publisher, std::string_view raw_query);

// The public part of the document, copied field by field from a list of what any local user
// may see: protection's state and health, versions, the DNS takeover's state, the network
// path recovery (redacted), capabilities and the Core's public facts. Which server,
// transports, resolvers and rules the owner uses, which applications bypass the tunnel, and
// whatever a later version adds stay out until they are put on the list.
guardianapi::Status PublicStatus(const guardianapi::Status& status);
// The Core's facts on the list the Core's own socket shows other users too
// (coreapi/public_view.h).
guardianapi::CoreRuntime PublicCore(const guardianapi::CoreRuntime& core);

}  // namespace trelm::guardian
