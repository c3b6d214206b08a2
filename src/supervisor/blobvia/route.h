// What the control socket's "/v0/blob-via" route does once its method and gate passed:
// decode and check the request, admit one relay at a time, keep the relayed server outside
// the capture routes for the relay's length, relay, and reply.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "supervisor/blobvia/runner.h"

namespace trelm::supervisor::detail {

inline constexpr std::size_t kBlobViaMaxRequestBytes = 4 << 20;

// The control server's part of the bypass step. Without `refresh` the step is skipped.
struct blobViaBypass {
  std::mutex* controlLock = nullptr;  // the control lock; taken only for the bypass steps
  std::function<bool()> changeArmed;  // a transport, server or re-capture change awaits commit
  // The server-bypass refresh with these required links: whether the bypass set changed.
  std::function<base::Result<bool>(const std::vector<std::string>& links)> refresh;
  // The live mutator's re-capture, applied at once (not armed, its undo not kept).
  std::function<base::Status()> recapture;
};

// The reply for one request (the body a BlobViaRequest of at most 4 MiB). runner may be
// null (501). A bypass added for the relayed server is taken away again after the relay.
base::http::Response serveBlobVia(const base::Context& ctx, std::string_view body,
                                  blobViaRunner* runner, const blobViaBypass& bypass);

}  // namespace trelm::supervisor::detail
