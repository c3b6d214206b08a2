// One network path recovery attempt under the mutation slot: the Core re-binds its path to the
// new underlay, and once it succeeded the Guardian takes DNS over again and, where an earlier
// attempt left protection behind a barrier, proves the barrier is still its own, hands it to
// the Core and publishes protection again. Every failure ends inside the returned snapshot.
#include "base/log.h"
#include "coreapi/client.h"
#include "guardian/manager/manager.h"
#include "guardian/recovery/snapshot.h"

namespace trelm::guardian {
namespace {

// Carries the code twice: in the text for logs, and as a typed detail for callers that need the
// code alone. The text is built before the moves empty both strings. An empty detail still leaves
// the separator, as in "recovery_unavailable: ".
base::Error PathRecoveryFailure(std::string code, std::string detail = {}) {
  base::Error err(code + ": " + detail);
  err.WithDetail(coreapi::PathRecoveryError{.Code = std::move(code), .Detail = std::move(detail)});
  return err;
}

// Reduces whatever the status holds to two codes. "dns_takeover_failed" passes through, and all
// else, an empty string included, becomes "dns_verification_failed".
std::string pathRecoveryDNSCode(std::string_view code) {
  return code == "dns_takeover_failed" ? std::string(code) : std::string("dns_verification_failed");
}

// The code under which a failed step leaves protection, and the causes beside it.
base::Error pathRecoveryDNSError(std::string_view code, const base::Error& cause) {
  return base::Join({PathRecoveryFailure(pathRecoveryDNSCode(code)), cause});
}

}  // namespace

// A matching number is not enough: while the proof is none there is no barrier to own, so the
// credential does not count as current.
bool Manager::pathRecoveryBarrierCredentialCurrent(std::uint64_t credential) const {
  return barrierOwnership_.proof != barrierProofNone && barrierOwnership_.credential == credential;
}

// Decides whether the transaction may adopt the barrier that stands after a failure. It may if it
// owned the one standing before, or if there was none. With 5 kept, 5 before and 6 now, it moves
// to 6. With 5 kept but a held barrier 9 before, it stays at 5, and the next attempt finds it
// stale.
void Manager::recordPathRecoveryProtectionFailure(pathRecoveryTransaction& transaction,
                                                  const BarrierOwnership& before) const {
  const std::uint64_t kept = transaction.protectionBarrierCredential;
  const bool followed = kept != 0 && kept == before.credential;
  if (followed || before.proof == barrierProofNone) {
    transaction.protectionBarrierCredential = barrierOwnership_.credential;
  }
}

// Succeeds only if the barrier belongs to this transaction and is proven installed. Zero means no
// barrier was ever adopted, and a credential that is no longer current means another one took its
// place; neither may be released to the Core on this transaction's behalf.
base::Status Manager::provePathRecoveryBarrier(const base::Context& ctx, pathRecoveryTransaction& transaction) {
  if (transaction.protectionBarrierCredential == 0) {
    return base::Fail(base::Error("path recovery does not own the pending protection barrier"));
  }
  if (!pathRecoveryBarrierCredentialCurrent(transaction.protectionBarrierCredential)) {
    return base::Fail(base::Error("path recovery protection barrier credential is stale"));
  }
  if (barrierOwnership_.proof == barrierProofInstalled) return base::Ok();
  auto cleanup = cleanupContext(ctx);
  base::Status installed = installBarrierForRecovery(cleanup.ctx, runtime_);
  cleanup.cancel();
  // Taken over before the result is checked, so that after a failed installation the transaction
  // still names the newest credential and the next attempt can try again.
  transaction.protectionBarrierCredential = barrierOwnership_.credential;
  if (!installed) {
    needsAttention("on", transaction.protectionErrorCode);
    return base::Fail(base::Errorf("prove path recovery barrier: {}", installed.error()));
  }
  return base::Ok();
}

// Progress is published only for a client that implements the observing interface; a plain one is
// called without it and shows just its final answer.
CorePathResult Manager::callCorePath(const base::Context& ctx, const pathRecoveryTransaction& transaction) {
  base::Log("guardian_path_recovery_requested reason={} generation={}", transaction.request.Reason,
            transaction.request.Generation);
  auto* observed = dynamic_cast<corePathProgressClient*>(corePath_.get());
  if (observed == nullptr) return corePath_->RecoverPath(ctx, transaction.request);
  // Copied so that the callback owns the id it publishes under and does not depend on the
  // transaction's snapshot.
  const std::string id = transaction.snapshot.RecoveryID;
  return observed->RecoverPathObserved(
      ctx, transaction.request,
      [this, id](const coreapi::PathRecoverySnapshot& progress) { publishCorePathRecovery(id, progress); });
}

guardianapi::RecoverySnapshot Manager::executePathRecovery(const base::Context& ctx,
                                                           pathRecoveryTransaction& transaction) {
  const guardianapi::RecoverySnapshot& base = transaction.snapshot;
  // A failed or canceled wait returns before the hold is constructed, since there is no slot to
  // hold yet.
  if (auto acquired = acquireMutation(ctx); !acquired) {
    return failedPathRecoverySnapshot(base, {}, acquired.error(), clock().Now());
  }
  MutationHold hold(*this);
  // Read once the slot is held, so a switch to off made during the wait still counts. It also
  // precedes the client check: with protection off, a missing client gives "ignored" and not
  // "recovery_unavailable".
  if (Status().Desired == "off") return ignoredPathRecoveryAttemptSnapshot(base, clock().Now());
  if (!corePath_) {
    return failedPathRecoverySnapshot(base, {}, PathRecoveryFailure("recovery_unavailable"), clock().Now());
  }
  CorePathResult answer = callCorePath(ctx, transaction);
  // A call that failed and an answer other than "succeeded" take different routes, but neither
  // reaches the DNS step, so a Core failure leaves DNS and barrier as they were.
  if (!answer.err) return failedPathRecoverySnapshot(base, answer.snapshot, answer.err.error(), clock().Now());
  if (answer.snapshot.State != "succeeded") {
    return completedPathRecoverySnapshot(base, answer.snapshot, clock().Now());
  }
  return commitAfterCorePathRecovery(ctx, transaction, answer.snapshot);
}

// Runs with the mutation slot held by the caller. The Core's snapshot is taken by value because a
// failure here rewrites its stage.
guardianapi::RecoverySnapshot Manager::commitAfterCorePathRecovery(const base::Context& ctx,
                                                                   pathRecoveryTransaction& transaction,
                                                                   coreapi::PathRecoverySnapshot core) {
  const guardianapi::RecoverySnapshot base = transaction.snapshot;
  // Moves the stage to "verify", so that a failure after the Core's success is not shown under the
  // stage the Core ended in, such as "commit".
  auto failedAtVerify = [&](std::string_view code, const base::Error& cause) {
    core.Stage = "verify";
    return failedPathRecoverySnapshot(base, core, pathRecoveryDNSError(code, cause), clock().Now());
  };
  // Must be read before DNS is touched: a failed takeover can put up a new barrier, and ownership
  // is judged by the one that stood before it.
  BarrierOwnership before = barrierOwnership_;
  if (auto managed = ensureDNSManaged(ctx, runtime_); !managed) {
    const std::string last = Status().LastError;
    // Arms a duty that outlives this attempt: the next one on the same transaction must commit
    // protection even though its own DNS step succeeds.
    transaction.needsProtectionCommit = true;
    transaction.protectionErrorCode = pathRecoveryDNSCode(last);
    recordPathRecoveryProtectionFailure(transaction, before);
    return failedAtVerify(transaction.protectionErrorCode, managed.error());
  }
  // A duty whose barrier has been replaced is dropped, and the attempt then completes as an
  // ordinary success. A zero credential is left out on purpose, so that it reaches the proof below
  // and fails there with a clear cause.
  if (transaction.needsProtectionCommit && transaction.protectionBarrierCredential != 0 &&
      !pathRecoveryBarrierCredentialCurrent(transaction.protectionBarrierCredential)) {
    clearPathRecoveryProtection(transaction);
  }
  if (!transaction.needsProtectionCommit) return completedPathRecoverySnapshot(base, core, clock().Now());

  const std::string code = transaction.protectionErrorCode;
  if (auto proved = provePathRecoveryBarrier(ctx, transaction); !proved) return failedAtVerify(code, proved.error());
  // The barrier is released only after its proof. If the release fails, the transaction follows
  // the credential as it now stands, and the duty remains for another attempt.
  if (auto released = releaseBarrierToCore(ctx); !released) {
    transaction.protectionBarrierCredential = barrierOwnership_.credential;
    needsAttention("on", code);
    return failedAtVerify(code, released.error());
  }
  // The barrier is gone, so its credential must not survive. If publishing fails next, the
  // transaction adopts a new barrier only where none was held just before it.
  transaction.protectionBarrierCredential = 0;
  if (auto published = setProtectedStatus(guardianapi::kPhaseCommitted, current_.PID, runtime_.Version, "");
      !published) {
    // Read again, because the release has changed the ownership since the first reading.
    before = barrierOwnership_;
    base::Status activation = failDNSActivation(ctx, "dns_verification_failed", published.error(), runtime_);
    transaction.needsProtectionCommit = true;
    transaction.protectionErrorCode = "dns_verification_failed";
    recordPathRecoveryProtectionFailure(transaction, before);
    // If putting DNS activation into its failed state went wrong too, that error is reported in
    // place of the publishing error.
    return failedAtVerify("dns_verification_failed", activation ? published.error() : activation.error());
  }
  // The duty ends only here, after the protected status was published; ending it earlier would
  // lose it on a publishing failure.
  clearPathRecoveryProtection(transaction);
  return completedPathRecoverySnapshot(base, core, clock().Now());
}

}  // namespace trelm::guardian
