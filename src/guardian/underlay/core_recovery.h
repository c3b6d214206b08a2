// The least of the Guardian's path recovery that the underlay observer needs: a request is
// checked (reason "manual" or "underlay_changed", a well-formed generation), handed to the
// Core's own recovery over its control socket, and the last recovery the Core accepted is
// kept, so a generation the Core already recovered for is not asked again.
#pragma once

#include <functional>
#include <mutex>
#include <optional>

#include "coreapi/client.h"
#include "guardian/underlay/observer.h"

namespace trelm::guardian::underlay {

// How long one request may take: the Core answers once its recovery has run.
inline constexpr auto kCoreRecoveryLimit = std::chrono::seconds(90);

class CorePathRecovery final : public RecoveryRequester {
 public:
  using Post = std::function<coreapi::PathRecoveryReply(const base::Context&,
                                                        const guardianapi::RecoveryRequest&)>;

  // Through the Core's socket at "/var/run/trelm/core.sock" unless given.
  explicit CorePathRecovery(Post post = {});

  // The invalid-request error for a bad request; the Core's failure for a refused or failed
  // recovery (the snapshot then stays the last accepted one).
  base::Result<guardianapi::RecoverySnapshot> RequestPathRecovery(
      const base::Context& ctx, const guardianapi::RecoveryRequest& request) override;

 private:
  // The last accepted recovery when it was for `generation`.
  std::optional<guardianapi::RecoverySnapshot> Known(const std::string& generation);

  const Post post_;
  std::mutex mu_;  // guards last_; never held while the Core is asked
  std::optional<guardianapi::RecoverySnapshot> last_;
};

// The Core's snapshot as the Guardian publishes it.
guardianapi::RecoverySnapshot FromCoreSnapshot(const coreapi::PathRecoverySnapshot& core);

}  // namespace trelm::guardian::underlay
