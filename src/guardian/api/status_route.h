// The "/v1/status" route: the published document at once, or after a long poll when the
// request names the generation it already has.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "base/http.h"
#include "guardian/api/status_publisher.h"

namespace trelm::guardian {

// "wait": an unsigned decimal 64-bit generation; anything else means "answer at once".
std::optional<std::uint64_t> ParseWatchGeneration(std::string_view raw_query);
// "timeout": whole seconds (a sign allowed), clamped to 1..25 s; anything else is 25 s.
base::Duration ParseWatchTimeout(std::string_view raw_query);

// Any local user may read the status; the owner's private details (the Core's server, the DNS
// servers, rule hits and failing rules, other users' bypassing applications) only root and
// the owner see.
base::http::Response ServeStatus(StatusPublisher& publisher, const base::Context& ctx,
                                 const base::http::Request& request, bool private_details);

// The document without the owner's private details.
guardianapi::Status WithoutPrivateDetails(guardianapi::Status status);

}  // namespace trelm::guardian
