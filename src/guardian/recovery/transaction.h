// One accepted network path recovery as it passes from attempt to attempt: the request, the
// snapshot the next attempt starts from, and the protection-commit duty an attempt arms when
// DNS failed after the Core had recovered, so that a later attempt commits protection again.
#pragma once

#include <cstdint>
#include <string>

#include "guardianapi/requests.h"
#include "guardianapi/status.h"

namespace trelm::guardian {

struct pathRecoveryTransaction {
  guardianapi::RecoveryRequest request;
  guardianapi::RecoverySnapshot snapshot;
  bool needsProtectionCommit = false;
  // The barrier guarding the failed commit as far as the duty knows it; 0 for none.
  std::uint64_t protectionBarrierCredential = 0;
  // "dns_takeover_failed" or "dns_verification_failed".
  std::string protectionErrorCode;
};

// Which transition opens a fence: turning protection off re-queues any recovery, every other
// one only a recovery tied to an underlay generation.
enum class pathRecoveryTransition : int {
  kOther = 0,
  kTurnOff = 1,
};

// A recovery that replaces another takes over its duty.
inline void transferPathRecoveryProtection(pathRecoveryTransaction& to,
                                           const pathRecoveryTransaction& from) {
  if (!from.needsProtectionCommit) return;
  to.needsProtectionCommit = true;
  if (from.protectionBarrierCredential != 0) {
    to.protectionBarrierCredential = from.protectionBarrierCredential;
  }
  if (to.protectionErrorCode.empty()) to.protectionErrorCode = from.protectionErrorCode;
}

inline void clearPathRecoveryProtection(pathRecoveryTransaction& transaction) {
  transaction.needsProtectionCommit = false;
  transaction.protectionBarrierCredential = 0;
  transaction.protectionErrorCode.clear();
}

}  // namespace trelm::guardian
