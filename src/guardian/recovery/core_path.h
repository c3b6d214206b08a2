// The Guardian's calls of the Core's own path recovery over its control socket: one request
// that the Core answers once its recovery ended, and the same with the Core's progress polled
// while it runs.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "coreapi/records.h"
#include "guardianapi/requests.h"

namespace trelm::guardian {

// The Core's answer and the call's failure (a failure may carry a snapshot too).
struct CorePathResult {
  coreapi::PathRecoverySnapshot snapshot;
  base::Status err = base::Ok();
};

using CorePathObserver = std::function<void(const coreapi::PathRecoverySnapshot&)>;

class CorePathClient {
 public:
  virtual ~CorePathClient() = default;
  virtual CorePathResult RecoverPath(const base::Context& ctx,
                                     const guardianapi::RecoveryRequest& request) = 0;
};

// A client that can also report the Core's progress while the call runs.
class corePathProgressClient : public CorePathClient {
 public:
  virtual CorePathResult RecoverPathObserved(const base::Context& ctx,
                                             const guardianapi::RecoveryRequest& request,
                                             const CorePathObserver& observer) = 0;
};

inline constexpr std::chrono::milliseconds kCorePathPollInterval{100};

// `call` runs on a thread of its own; every `interval` after the last poll ended, `fetch`
// reads the Core's current snapshot and the observer gets it when it is this request's and
// still recovering. Returns the call's answer, or ctx's failure as soon as ctx ends.
CorePathResult observeCorePathRecovery(
    const base::Context& ctx, const guardianapi::RecoveryRequest& request,
    std::function<CorePathResult(const base::Context&)> call,
    std::function<CorePathResult(const base::Context&)> fetch, const CorePathObserver& observer,
    std::chrono::nanoseconds interval = kCorePathPollInterval);

CorePathResult RecoverPathOnSocket(const base::Context& ctx, const std::string& socket,
                                   const guardianapi::RecoveryRequest& request);
CorePathResult RecoverPathObservedOnSocket(const base::Context& ctx, const std::string& socket,
                                           const guardianapi::RecoveryRequest& request,
                                           const CorePathObserver& observer);

}  // namespace trelm::guardian
