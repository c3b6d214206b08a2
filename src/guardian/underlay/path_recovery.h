// The Guardian's one network path recovery, shared by the underlay observer and the local API:
// a request is checked, remembered and answered at once with its snapshot; one worker hands the
// accepted recovery to the Core (through CorePathRecovery) and keeps the snapshot current. At
// most one recovery runs and one waits; a newer request replaces the waiting one. While
// protection is not desired on, a request is recorded as ignored and the Core is not asked.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/thread.h"
#include "guardian/contract/controller.h"
#include "guardian/underlay/core_recovery.h"

namespace trelm::guardian::underlay {

class PathRecovery final : public RecoveryRequester {
 public:
  // `desired` reads the desired protection state ("on", "off", ...).
  PathRecovery(std::shared_ptr<RecoveryRequester> core, std::function<std::string()> desired);
  ~PathRecovery() override;
  PathRecovery(const PathRecovery&) = delete;
  PathRecovery& operator=(const PathRecovery&) = delete;

  // Never waits for the recovery; ctx is not used by the recovery itself.
  base::Result<guardianapi::RecoverySnapshot> RequestPathRecovery(
      const base::Context& ctx, const guardianapi::RecoveryRequest& request) override;
  guardianapi::RecoverySnapshot Current();
  PathRecoveryStatus CurrentStatus();

  // Refuses new requests, drops the waiting one and cancels the running one.
  void BeginShutdown();
  // Until no recovery runs, or ctx's error.
  base::Status Wait(const base::Context& ctx);

 private:
  std::optional<guardianapi::RecoverySnapshot> SameGenerationLocked(const std::string& generation) const;
  guardianapi::RecoverySnapshot AcceptLocked(const guardianapi::RecoveryRequest& request,
                                             std::string state, std::string stage);
  void Loop();
  // The Core's answer for the recovery that ran, when it is still the current one.
  void Settle(const base::Result<guardianapi::RecoverySnapshot>& answer);

  const std::shared_ptr<RecoveryRequester> core_;
  const std::function<std::string()> desired_;
  base::CancelableContext root_;

  std::mutex mu_;  // guards everything below; never held while the Core is asked
  std::condition_variable changed_;
  bool running_ = false;
  bool shutting_down_ = false;
  std::uint64_t next_id_ = 1;
  guardianapi::RecoverySnapshot current_;
  std::string generation_;  // the latest generation a request named
  std::optional<guardianapi::RecoveryRequest> pending_;
  base::Thread worker_;
};

}  // namespace trelm::guardian::underlay
