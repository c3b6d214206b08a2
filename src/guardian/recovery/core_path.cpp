/*
 * Runs one blocking recovery call on its own thread while the calling thread polls for progress
 * and passes matching snapshots to an observer. The two threads meet in a shared slot: the call's
 * thread stores the answer and then cancels a context derived from the caller's, which ends the
 * polling. The socket functions supply the real call and fetch, and turn the replies into results.
 */
#include "guardian/recovery/core_path.h"

#include <memory>
#include <mutex>

#include "base/thread.h"
#include "coreapi/client.h"

namespace trelm::guardian {
namespace {

CorePathResult FromReply(coreapi::PathRecoveryReply reply) {
  return CorePathResult{.snapshot = std::move(reply.Snapshot), .err = std::move(reply.Result)};
}

bool ProgressOf(const coreapi::PathRecoverySnapshot& progress, const guardianapi::RecoveryRequest& request) {
  return progress.State == "recovering" && progress.Reason == request.Reason &&
         progress.Generation == request.Generation;
}

// The one answer of the call, which the calling thread may no longer wait for.
struct AnswerSlot {
  std::mutex mu;
  std::optional<CorePathResult> answer;
};

}  // namespace

CorePathResult observeCorePathRecovery(const base::Context& ctx,
                                       const guardianapi::RecoveryRequest& request,
                                       std::function<CorePathResult(const base::Context&)> call,
                                       std::function<CorePathResult(const base::Context&)> fetch,
                                       const CorePathObserver& observer,
                                       std::chrono::nanoseconds interval) {
  // The slot is shared because the call's thread may still write to it after this function has
  // returned.
  auto slot = std::make_shared<AnswerSlot>();
  // This context ends with ctx or with the answer, whichever comes first. The call itself gets
  // ctx, so the polling side cannot cut it short.
  base::CancelableContext answered = base::WithCancel(ctx);
  // The call is bound to ctx, so it ends soon after ctx does; joining it then is short.
  base::Thread caller([slot, ctx, call = std::move(call), done = answered.cancel] {
    CorePathResult result = call(ctx);
    {
      // The answer is stored before done() runs, so a loop ended by done() finds the slot filled.
      std::lock_guard lock(slot->mu);
      slot->answer = std::move(result);
    }
    done();
  });
  while (answered.ctx.Wait(interval)) {
    CorePathResult progress = fetch(answered.ctx);
    // A failed poll is only skipped; the next one follows after another interval, and the call's
    // own answer decides the result.
    if (progress.err && ProgressOf(progress.snapshot, request) && observer) observer(progress.snapshot);
  }
  answered.cancel();
  bool has_answer = false;
  {
    std::lock_guard lock(slot->mu);
    has_answer = slot->answer.has_value();
  }
  // The slot decides, not ctx: an answer that arrived just as ctx ended is still returned. Without
  // one the thread is left to finish alone, on the slot, context and call it owns.
  if (!has_answer) {
    // Only the end of ctx stops the wait without an answer.
    caller.Detach();
    return CorePathResult{.err = base::Fail(ctx.Err().value_or(base::Error(base::ErrCanceled)))};
  }
  caller.Join();
  std::lock_guard lock(slot->mu);
  return std::move(*slot->answer);
}

CorePathResult RecoverPathOnSocket(const base::Context& ctx, const std::string& socket,
                                   const guardianapi::RecoveryRequest& request) {
  return FromReply(coreapi::RecoverPathControl(ctx, socket, request.Reason, request.Generation));
}

CorePathResult RecoverPathObservedOnSocket(const base::Context& ctx, const std::string& socket,
                                           const guardianapi::RecoveryRequest& request,
                                           const CorePathObserver& observer) {
  // Both lambdas copy what they use, since a detached call may run on after the caller's arguments
  // are gone.
  return observeCorePathRecovery(
      ctx, request, [socket, request](const base::Context& call) { return RecoverPathOnSocket(call, socket, request); },
      [socket](const base::Context& poll) { return FromReply(coreapi::FetchPathRecovery(poll, socket)); },
      observer);
}

}  // namespace trelm::guardian
