// The control server's "/v0/blob-via" handler over the run's relay runner: the bypass step
// uses the server's control lock, armed-change test, bypass refresher and re-capture.
#pragma once

#include <memory>

#include "supervisor/blobvia/runner.h"
#include "supervisor/control/options.h"

namespace trelm::supervisor::detail {

// runner may be null: every request then answers 501 "blob_via_unavailable".
blobViaHandler blobViaHandlerFor(std::shared_ptr<blobViaRunner> runner);

}  // namespace trelm::supervisor::detail
