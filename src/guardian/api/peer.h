// Who may use a route: the peer of the request's unix-socket connection, as the kernel
// recorded it when the connection was accepted.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/http.h"

namespace trelm::guardian {

// Root, or the owner when an owner is recorded (owner_uid not 0). An unknown peer never is.
bool AuthorizeOwnerPeer(const base::http::Request& request, std::uint32_t owner_uid);
bool AuthorizeRootPeer(const base::http::Request& request);

// The peer's user ID, or nothing without credentials.
std::optional<std::uint32_t> PeerUID(const base::http::Request& request);

// "pid=unknown", "pid=42 exe=unknown" or "pid=42 exe=\"/usr/bin/x\"" for the log lines.
std::string PeerProcessText(
    const base::http::Request& request,
    const std::function<base::Result<std::string>(std::int64_t)>& executable_of);

}  // namespace trelm::guardian
