/*
 * Runs network path recoveries one after another and publishes how each is going. Callers queue on
 * a mutex held for the whole recovery, while readers load an atomically replaced pointer to an
 * unchanging snapshot and do not touch that mutex. Every report from the recoverer passes through
 * normalize, which adds the identity of the current recovery, and then through store.
 */
#include "supervisor/pathrecovery/operation.h"

#include <fmt/format.h>

#include "base/log.h"
#include "supervisor/underlay/recovery_error.h"

namespace trelm::supervisor::detail {

std::string pathRecoveryID(std::uint64_t number) { return fmt::format("recovery-{}", number); }

pathRecoveryOperation::pathRecoveryOperation(pathRecoverer& recoverer, base::Clock& clock)
    : recoverer_(recoverer), clock_(clock) {}

PathRecoverySnapshot pathRecoveryOperation::Snapshot() const {
  // Loaded once, so the copy comes from a single snapshot even if another is stored meanwhile.
  auto current = snapshot_.Load();
  if (!current) return PathRecoverySnapshot{.State = std::string(kRecoveryIdle)};
  return *current;
}

void pathRecoveryOperation::store(PathRecoverySnapshot snapshot) {
  if (base::IsZero(snapshot.UpdatedAt)) snapshot.UpdatedAt = clock_.Now();
  snapshot_.Store(std::make_shared<const PathRecoverySnapshot>(std::move(snapshot)));
}

PathRecoverySnapshot pathRecoveryOperation::normalize(PathRecoverySnapshot update,
                                                      const PathRecoverySnapshot& base) const {
  // The recoverer reports little more than state and stage, so the rest comes from the recovery's
  // first snapshot: a bare "verify" report becomes, say, "recovery-1", attempt 1, with its
  // original start time.
  if (update.ID.empty()) update.ID = base.ID;
  if (update.Reason.empty()) update.Reason = base.Reason;
  if (update.Generation.empty()) update.Generation = base.Generation;
  if (update.Attempt == 0) update.Attempt = base.Attempt;
  if (base::IsZero(update.StartedAt)) update.StartedAt = base.StartedAt;
  // Either field is enough: a report with state "recovering" and stage "succeeded" is published as
  // succeeded in both.
  if (update.State == kRecoverySucceeded || update.Stage == kRecoverySucceeded) {
    update.State = update.Stage = std::string(kRecoverySucceeded);
    update.ErrorCode.clear();
  }
  update.UpdatedAt = clock_.Now();
  if (!StablePathRecoveryCode(update.ErrorCode)) update.ErrorCode.clear();
  update.Detail.clear();
  return update;
}

std::pair<PathRecoverySnapshot, std::optional<base::Error>> pathRecoveryOperation::Recover(
    const base::Context& ctx, const PathRecoveryRequest& request) {
  std::lock_guard lock(mu_);
  // A caller that gave up while an earlier recovery ran is not served: its recovery would
  // only delay the ones still awaited and replace what the snapshot shows.
  if (auto ended = ctx.Err()) return {Snapshot(), *ended};
  auto now = clock_.Now();
  // Numbered under the lock and after the context check, so a caller that gave up uses no number;
  // the first recovery served is "recovery-1".
  PathRecoverySnapshot first{.ID = pathRecoveryID(++sequence_),
                             .State = std::string(kRecoveryRecovering),
                             .Stage = std::string(kStageObserve),
                             .Reason = request.Reason,
                             .Generation = request.Generation,
                             .Attempt = 1,
                             .StartedAt = now,
                             .UpdatedAt = now};
  store(first);
  PathRecoverySnapshot failedAt;
  auto result = recoverer_.RecoverPath(
      ctx, request, [&](const PathRecoverySnapshot& s) { store(normalize(s, first)); }, failedAt);
  if (!result) {
    PathRecoverySnapshot blocked = normalize(failedAt, first);
    // Set after normalize, since failedAt carries a stage but no state. The code is derived from
    // the error itself, not from the report.
    blocked.State = std::string(kRecoveryBlocked);
    blocked.ErrorCode = pathRecoveryErrorCode(result.error());
    store(blocked);
    base::Log("network path recovery {} failed at {} ({}): {}", blocked.ID, blocked.Stage,
              blocked.ErrorCode, result.error());
    return {blocked, result.error()};
  }
  PathRecoverySnapshot done = normalize(*result, first);
  if (done.State.empty()) done.State = std::string(kRecoverySucceeded);
  if (done.Stage.empty()) done.Stage = done.State;
  store(done);
  return {done, std::nullopt};
}

}  // namespace trelm::supervisor::detail
