// The interrupted-update decision, the first step of every recovery pass: from the journal,
// the receipt and what the preparer rebuilds from the disk it decides whether an update a
// crash cut short is only cleaned up, finished, rolled back or left for the user, and carries
// out the cheap decisions itself. Until it succeeds protection is not brought to the desired
// state.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "base/log.h"
#include "guardian/manager/composed_status.h"
#include "guardian/manager/manager.h"
#include "guardian/update/journal.h"
#include "guardian/update/journal_steps.h"
#include "guardian/update/unjournaled_sweep.h"
#include "guardian/update/update_error.h"
#include "guardian/update/update_preparer.h"

namespace trelm::guardian {
namespace {

bool alphanumeric(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A letter or digit, then up to 127 letters, digits or characters of `also`.
bool identifier(std::string_view text, std::string_view also) {
  if (text.empty() || text.size() > 128 || !alphanumeric(text[0])) return false;
  for (char c : text.substr(1)) {
    if (!alphanumeric(c) && also.find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool matchesTransactionID(std::string_view id) { return identifier(id, "._-"); }
bool matchesVersion(std::string_view version) { return identifier(version, "._+-"); }

bool lowerHexDigest(std::string_view digest) {
  if (digest.size() != 64) return false;
  for (char c : digest) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string joinedPath(std::string_view folder, std::string_view name) {
  return (std::filesystem::path(folder) / std::string(name)).string();
}

bool validPersistedUpdate(const Transaction& journal, const Paths& paths) {
  return matchesTransactionID(journal.TransactionID) && matchesVersion(journal.FromVersion) &&
         matchesVersion(journal.ToVersion) && lowerHexDigest(journal.AssetDigest) &&
         journal.SnapshotPath == joinedPath(paths.Snapshots, journal.TransactionID) &&
         journal.StartedAt != base::ZeroTime() && journal.UpdatedAt != base::ZeroTime() &&
         journal.UpdatedAt >= journal.StartedAt && safeUpdateCode(journal.LastError) == journal.LastError;
}

bool receiptMatchesTransaction(const Receipt& receipt, const Transaction& journal) {
  return receipt.TransactionID == journal.TransactionID && receipt.FromVersion == journal.FromVersion &&
         receipt.ToVersion == journal.ToVersion && receipt.AssetDigest == journal.AssetDigest &&
         receipt.Outcome == journal.Phase && receipt.CompletedAt >= journal.UpdatedAt;
}

bool matchingTerminalReceipt(UpdateStore& store, const Transaction& journal) {
  if (journal.Phase != kPhaseCommitted && journal.Phase != kPhaseRolledBack) return false;
  auto loaded = store.LoadReceipt();
  if (!loaded || !*loaded) return false;
  auto receipt = ReceiptFromJson(**loaded);
  return receipt && receiptMatchesTransaction(*receipt, journal);
}

// True only when the transaction's own folder, directly in the staging folder, is known to
// be missing; any doubt counts as present.
bool updateTransactionStagingGone(const Paths& paths, std::string_view id) {
  const std::filesystem::path staging = joinedPath(paths.Staging, id);
  if (staging.parent_path() != std::filesystem::path(paths.Staging) || staging.filename() != id) return false;
  struct stat info {};
  return ::lstat(staging.c_str(), &info) != 0 && errno == ENOENT;
}

base::Result<std::optional<Transaction>> loadJournal(UpdateStore& store) {
  auto loaded = store.LoadTransaction();
  if (!loaded) return base::Fail(loaded.error());
  if (!*loaded) return std::optional<Transaction>{};
  auto journal = TransactionFromJson(**loaded);
  if (!journal) return base::Fail(base::Errorf("decode transaction: {}", journal.error()));
  return std::optional<Transaction>{std::move(*journal)};
}

}  // namespace

base::Status Manager::RecoverUpdateLocked(const base::Context& ctx) { return recoverUpdateLocked(ctx); }

BarrierContext Manager::plannedOrBlockOnly(const BarrierContext& context) {
  if (PlanBarrier(context)) return context;
  BarrierContext fallback;
  fallback.Gateway = context.Gateway;
  fallback.BlockIPv6 = true;
  fallback.RouterMode = context.RouterMode;
  fallback.blockOnly = true;
  fallback.onLinkIPv6 = context.onLinkIPv6;
  fallback.uplinkDev = context.uplinkDev;
  return fallback;
}

BarrierContext Manager::storedRecoveryBarrier(const base::Context& ctx) {
  auto stored = preparer_->RecoveryBarrierContext(ctx, *updatePaths_);
  return stored ? *stored : barrierContext_;
}

base::Status Manager::recoverUpdateLocked(const base::Context& ctx) {
  if (updates_ == nullptr || !preparer_ || !updatePaths_) return base::Ok();
  auto loaded = loadJournal(*updates_);
  if (!loaded) {
    base::Log("guardian_update_journal_unreadable err={}", loaded.error().message());
    return failMalformedUpdateRecovery(ctx, withTodaysGateway(ctx, storedRecoveryBarrier(ctx)));
  }
  if (!*loaded) {
    // What a Guardian killed while preparing an update left: no journal ever names it.
    sweepUnjournaledUpdates();
    return base::Ok();
  }
  Transaction journal = std::move(**loaded);
  if (!validPersistedUpdate(journal, *updatePaths_)) {
    base::Log("guardian_update_journal_unusable transaction={} phase={}", journal.TransactionID, journal.Phase);
    return failMalformedUpdateRecovery(ctx, withTodaysGateway(ctx, storedRecoveryBarrier(ctx)));
  }
  if (auto settled = recoverJournal(ctx, journal); !settled) return settled;
  // A settled update's journal is gone. When a crash cut its closing short after the staging
  // folder went, the update could no longer be rebuilt to finish its own cleanup, and what
  // is left of it (a runtime note, the remains of a folder's removal) no journal names now.
  sweepUnjournaledUpdates();
  return base::Ok();
}

void Manager::sweepUnjournaledUpdates() {
  if (auto* sweeper = dynamic_cast<unjournaledUpdateSweeper*>(preparer_.get())) {
    sweeper->SweepUnjournaledUpdates(*updatePaths_);
  }
}

base::Status Manager::recoverJournal(const base::Context& ctx, Transaction& journal) {
  base::Log("guardian_update_recovery_begin transaction={} phase={} intent={} last_error={}", journal.TransactionID,
            journal.Phase, journal.BarrierInstallIntent, journal.LastError);
  const bool closed = matchingTerminalReceipt(*updates_, journal);
  auto rebuilt = preparer_->Recover(ctx, journal, *updatePaths_);
  BarrierContext context = withTodaysGateway(ctx, rebuilt ? rebuilt->barrier : BarrierContext{});
  const bool staging_gone = updateTransactionStagingGone(*updatePaths_, journal.TransactionID);

  if (closed && (rebuilt || staging_gone)) {
    if (rebuilt && !rebuilt->update->Commit()) return failCleanupOnlyRecovery(ctx, "update_cleanup_failed", context);
    if (!clearReceiptBackedTransaction(journal)) {
      return failCleanupOnlyRecovery(ctx, "update_journal_cleanup_failed", context);
    }
    base::Log("guardian_update_recovery_cleaned transaction={} outcome={}", journal.TransactionID, journal.Phase);
    return base::Ok();
  }
  if (!rebuilt) {
    base::Log("guardian_update_recovery_descriptor_unusable transaction={} err={}", journal.TransactionID,
              rebuilt.error().message());
    // The hand-over's second journal write failed and the update was discarded at once:
    // nothing on the system was touched, so there is nothing to finish or undo.
    if (journal.Phase == kPhasePrepared && !journal.BarrierInstallIntent && staging_gone) {
      return settleDiscardedPreparedUpdate(journal);
    }
    if (context.Gateway.empty()) context = withTodaysGateway(ctx, storedRecoveryBarrier(ctx));
    return failCleanupOnlyRecovery(ctx, "update_recovery_metadata_failed", context);
  }

  PreparedUpdate& update = *rebuilt->update;
  const std::string& phase = journal.Phase;
  if (phase == kPhasePrepared && journal.BarrierInstallIntent) {
    return recoverPreparedBarrierIntent(ctx, journal, update, context);
  }
  if (phase == kPhasePrepared) {
    if (!update.Commit()) return failCleanupOnlyRecovery(ctx, "update_cleanup_failed", context);
    if (!updates_->ClearTransaction()) return failCleanupOnlyRecovery(ctx, "update_journal_cleanup_failed", context);
    coreVersion_ = journal.FromVersion;
    base::Log("guardian_update_recovery_discarded transaction={} reason=prepared", journal.TransactionID);
    return base::Ok();
  }
  if (phase == kPhaseCommitted) {
    if (auto ready = prepareCompletion(ctx, update, context, true); !ready) return ready;
    return recoverCommittedUpdate(ctx, journal, update, context);
  }
  if (phase == kPhaseBarrierActive || phase == kPhaseActivating || phase == kPhaseRollingBack) {
    if (auto ready = prepareCompletion(ctx, update, context, true); !ready) return ready;
    return recoverUpdateRollback(ctx, journal, update, context);
  }
  if (phase == kPhaseRolledBack) {
    if (auto ready = prepareCompletion(ctx, update, context, false); !ready) return ready;
    return recoverTerminalUpdate(ctx, journal, update, journal.FromVersion);
  }
  if (phase == kPhaseNeedsAttention) return recoverUpdateNeedingAttention(ctx, journal, update, context);
  return failMalformedUpdateRecovery(ctx, context);
}

base::Status Manager::prepareCompletion(const base::Context& ctx, PreparedUpdate& rebuilt,
                                        const BarrierContext& context, bool check_protocol) {
  if (auto installed = installRecoveryBarrier(ctx, context); !installed) return installed;
  if (auto reasserted = barrier_->ReassertBypass(ctx, plannedOrBlockOnly(context)); !reasserted) {
    needsAttention("on", "barrier_reassert_failed");
    return base::Fail(updateError("barrier_reassert_failed", reasserted.error()));
  }
  if (check_protocol && rebuilt.RequiredGuardianProtocol() > guardianProtocol_) {
    needsAttention("on", "guardian_protocol_unsupported");
    return base::Fail(updateError("guardian_protocol_unsupported"));
  }
  return base::Ok();
}

bool Manager::protectionWantedOff() {
  auto desired = store_->LoadDesired();
  return desired && *desired == "off";
}

// An update a person must look at, while protection is not wanted: nothing holds the network
// for it. The DNS and a barrier a killed Guardian left are given back, and the status says
// protection is off while the update's code stays for whoever turns it on again.
base::Status Manager::failUpdateRecoveryWhileOff(const base::Context& ctx, std::string_view code) {
  giveBackWhatAKilledGuardianLeft(ctx);
  guardianapi::Status off = ComposeStatus("off", guardianapi::kPhaseNeedsAttention, "off");
  off.LastError = std::string(code);
  setStatus(std::move(off));
  base::Log("guardian_update_recovery_held_off code={} (protection is off: no barrier is installed for it)", code);
  return base::Fail(updateError(code));
}

base::Status Manager::failMalformedUpdateRecovery(const base::Context& ctx, const BarrierContext& context) {
  if (protectionWantedOff()) return failUpdateRecoveryWhileOff(ctx, "update_journal_malformed");
  if (auto installed = installBarrier(ctx, plannedOrBlockOnly(context)); !installed) {
    base::Log("guardian_update_recovery_barrier_failed err={}", installed.error().message());
  }
  needsAttention("on", "update_journal_malformed");
  return base::Fail(updateError("update_journal_malformed"));
}

base::Status Manager::failCleanupOnlyRecovery(const base::Context& ctx, std::string_view code,
                                              const BarrierContext& context) {
  if (protectionWantedOff()) return failUpdateRecoveryWhileOff(ctx, code);
  if (auto installed = installRecoveryBarrier(ctx, context); !installed) return installed;
  needsAttention("on", code);
  return base::Fail(updateError(code));
}

base::Status Manager::clearReceiptBackedTransaction(const Transaction& journal) {
  if (!updates_->ClearTransaction()) return base::Fail(updateError("update_journal_cleanup_failed"));
  coreVersion_ = journal.Phase == kPhaseCommitted ? journal.ToVersion : journal.FromVersion;
  return base::Ok();
}

base::Status Manager::settleDiscardedPreparedUpdate(const Transaction& journal) {
  if (!updates_->ClearTransaction()) {
    needsAttention("on", "update_journal_cleanup_failed");
    return base::Fail(updateError("update_journal_cleanup_failed"));
  }
  coreVersion_ = journal.FromVersion;
  base::Log("guardian_update_recovery_discarded transaction={} reason=staging_gone", journal.TransactionID);
  return base::Ok();
}

base::Status Manager::installRecoveryBarrier(const base::Context& ctx, const BarrierContext& context) {
  if (auto installed = installBarrier(ctx, plannedOrBlockOnly(context)); !installed) {
    needsAttention("on", "barrier_install_failed");
    return base::Fail(updateError("barrier_install_failed", installed.error()));
  }
  setStatus(ComposeStatus("on", guardianapi::kPhaseBarrierActive, "blocked"));
  return base::Ok();
}

// With protection not wanted, the DNS takeover and the barrier a killed Guardian may have left
// would keep the machine off the network while it waits for the user; the update's own state
// stays for the user either way, so a failure here is only logged.
void Manager::giveBackWhatAKilledGuardianLeft(const base::Context& ctx) {
  if (auto restored = restoreDNS(ctx); !restored) {
    base::Log("guardian_update_attention_cleanup step=dns err={}", restored.error().message());
  }
  if (auto removed = removeLeftBarrier(ctx); !removed) {
    base::Log("guardian_update_attention_cleanup step=barrier err={}", removed.error().message());
  }
}

base::Status Manager::recoverUpdateNeedingAttention(const base::Context& ctx, Transaction& journal,
                                                    PreparedUpdate& rebuilt, const BarrierContext& context) {
  const std::string code = safeUpdateCode(journal.LastError);
  const bool restored = code == "previous_core_accept_failed" || code == "previous_core_health_failed";
  const bool untouched = code == "old_core_stop_failed" || code == "barrier_install_failed";
  if (restored || untouched) {
    if (!finishUpdate(journalSteps(), journal, rebuilt, kPhaseRolledBack)) {
      return failCleanupOnlyRecovery(ctx, "update_journal_cleanup_failed", context);
    }
    if (restored) {
      coreVersion_ = journal.FromVersion;
      base::Log(
          "guardian_update_attention_settled transaction={} from={} to={} last_error={} (the old version was "
          "already restored; the journal is closed as rolled back)",
          journal.TransactionID, journal.FromVersion, journal.ToVersion, code);
    } else {
      base::Log(
          "guardian_update_attention_settled transaction={} from={} to={} last_error={} core_version={} (the "
          "update failed before it touched the binary; the journal is closed as rolled back)",
          journal.TransactionID, journal.FromVersion, journal.ToVersion, code, coreVersion_);
    }
    return base::Ok();
  }
  if (code == "dns_takeover_failed" || code == "dns_verification_failed") {
    const auto* probe = dynamic_cast<const installedVersionProbe*>(&rebuilt);
    if (auto installed = probe ? probe->installedUpdateVersion() : std::nullopt) {
      return retryFailedDNSTakeover(ctx, journal, rebuilt, context, *installed);
    }
  }
  auto desired = store_->LoadDesired();
  if (desired && *desired == "off") {
    giveBackWhatAKilledGuardianLeft(ctx);
    needsAttention("off", code);
  } else {
    if (auto installed = installRecoveryBarrier(ctx, context); !installed) return installed;
    needsAttention("on", code);
  }
  return base::Fail(base::Errorf("{}: last_error={}", UpdateNeedsAttentionError(), code));
}

// A DNS takeover that failed once is no broken install: the version the disk holds whole is
// brought up again behind the barrier and the journal closed as that version's outcome.
base::Status Manager::retryFailedDNSTakeover(const base::Context& ctx, Transaction& journal, PreparedUpdate& rebuilt,
                                             const BarrierContext& context, std::string_view version) {
  const bool kept = version == journal.ToVersion;
  base::Log("guardian_update_attention_retry transaction={} last_error={} version={}", journal.TransactionID,
            journal.LastError, version);
  if (auto ready = prepareCompletion(ctx, rebuilt, context, kept); !ready) return ready;
  const std::string executable = kept ? rebuilt.CoreExecutable() : rebuilt.PreviousCoreExecutable();
  if (!executable.empty() && !runner_->SetExecutable(executable)) {
    return failRecoveredUpdate(journal, kept ? "update_activate_failed" : "update_restore_failed");
  }
  if (!saveUpdatePhase(journalSteps(), journal, kept ? kPhaseCommitted : kPhaseRolledBack, "update_recovered")) {
    return failRecoveredUpdate(journal, "update_journal_failed");
  }
  return recoverTerminalUpdate(ctx, journal, rebuilt, version);
}

}  // namespace trelm::guardian
