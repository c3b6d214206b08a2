/*
 * Turns the peer credentials of a request into access answers and a log fragment; without
 * credentials the answers are no and the text is "pid=unknown".
 */
#include "guardian/api/peer.h"

#include <fmt/format.h>

#include "base/quote.h"

namespace trelm::guardian {

std::optional<std::uint32_t> PeerUID(const base::http::Request& request) {
  if (!request.peer) return std::nullopt;
  return static_cast<std::uint32_t>(request.peer->uid);
}

bool AuthorizeOwnerPeer(const base::http::Request& request, std::uint32_t owner_uid) {
  const auto uid = PeerUID(request);
  if (!uid) return false;
  // With owner_uid 501, users 0 and 501 pass and 502 does not; with owner_uid 0 only root passes.
  return *uid == 0 || (owner_uid != 0 && *uid == owner_uid);
}

// An empty optional compares unequal to 0u, so missing credentials are refused here without a
// check of their own.
bool AuthorizeRootPeer(const base::http::Request& request) { return PeerUID(request) == 0u; }

std::string PeerProcessText(
    const base::http::Request& request,
    const std::function<base::Result<std::string>(std::int64_t)>& executable_of) {
  if (!request.peer || request.peer->pid <= 0) return "pid=unknown";
  const std::int64_t pid = request.peer->pid;
  // Without a lookup function an empty path stands in, which ends in the same "exe=unknown" as a
  // failed lookup.
  auto executable = executable_of ? executable_of(pid) : base::Result<std::string>(std::string());
  if (!executable || executable->empty()) return fmt::format("pid={} exe=unknown", pid);
  return fmt::format("pid={} exe={}", pid, base::Quote(*executable));
}

}  // namespace trelm::guardian
