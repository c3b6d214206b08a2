/*
 * Keeps a latch on a Core process whose end could not be proven, and decides what counts as proof
 * that it is gone. The latch is current_ with Uncertain set, together with its cause and a
 * sequence number. It is released by a report from the process itself, by a recheck that scans for
 * running Cores, or by a shutdown that found the same latch on entry. Scans that are unsupported,
 * fail or throw count as no proof.
 */
#include <exception>

#include "base/crash_text.h"
#include "base/log.h"
#include "guardian/manager/manager.h"
#include "guardian/process/scan.h"

namespace trelm::guardian {
namespace {

// The error in the chain that carries the uncertain process, or null.
const base::Error* UncertainNode(const base::Error& err) {
  if (std::any_cast<OwnershipUncertainDetail>(&err.detail())) return &err;
  for (const auto& cause : err.causes()) {
    if (const base::Error* found = UncertainNode(*cause)) return found;
  }
  return nullptr;
}

// The cause inside an ownership-uncertain error (none when it has none), or the error itself.
std::optional<base::Error> InnerUncertainCause(const std::optional<base::Error>& cause) {
  if (!cause) return std::nullopt;
  // Removes the uncertain wrapper, because uncertainError adds one again when the cause is
  // reported. An uncertain error around "stop timed out" yields "stop timed out", while a plain
  // "cleanup failed" comes back unchanged.
  const base::Error* node = UncertainNode(*cause);
  if (!node) return cause;
  if (node->causes().empty()) return std::nullopt;
  return *node->causes().front();
}

bool SameReports(const Process& latched, const Process& proven) {
  // Compares the reports rather than the PIDs, since the system can reuse a PID. Exit is compared
  // only when one side lacks a Resolution, and with no report in common the answer is false.
  if (latched.Resolution && proven.Resolution) return *latched.Resolution == *proven.Resolution;
  if (latched.Exit && proven.Exit) return *latched.Exit == *proven.Exit;
  return false;
}

}  // namespace

void Manager::latchUncertain(const Process& process, std::optional<base::Error> cause) {
  current_ = process;
  current_.Uncertain = true;
  uncertainCause_ = InnerUncertainCause(cause);
  // Rises on every latch, even for the same process, so clearOwnershipLatch can tell a newer latch
  // from the one it saw.
  ++uncertainSeq_;
}

void Manager::retainUncertain(const Process& process, std::optional<base::Error> cause) {
  latchUncertain(process, std::move(cause));
  // The tasks below keep their own copy, because current_ may hold another process by the time a
  // report arrives.
  Process latched = current_;
  if (latched.Resolution) {
    startTask([this, latched](const base::Context& ctx) {
      auto resolved = latched.Resolution->Receive(ctx);
      // Both levels must succeed: a report was received, and it carries no error.
      if (resolved && *resolved) clearUncertaintyAfterProof(latched);
    });
  }
  if (latched.Exit) {
    startTask([this, latched](const base::Context& ctx) {
      auto exited = latched.Exit->Receive(ctx);
      if (!exited) return;
      // An exit report that itself says ownership is uncertain proves nothing.
      if (!*exited && base::Is(exited->error(), ErrProcessOwnershipUncertain)) return;
      // Any other exit is proof, even one with an error such as "signal: killed", since the
      // process has ended either way.
      clearUncertaintyAfterProof(latched);
    });
  }
}

void Manager::clearUncertaintyAfterProof(const Process& process) {
  if (!acquireMutation(tasks_ctx_.ctx)) return;
  MutationHold hold(*this);
  // The latch may have been released or replaced while this task waited for the slot, so it is
  // checked again under the hold.
  if (!current_.Uncertain || !SameReports(current_, process)) return;
  current_ = Process{};
  uncertainCause_.reset();
  guardianapi::Status status = Status();
  // The latch is gone by now, but a status that shows another failure keeps its code.
  if (status.LastError != "core_ownership_uncertain") return;
  status.CorePID = 0;
  status.CoreVersion.clear();
  status.LastError.clear();
  setStatus(std::move(status));
}

base::Error Manager::uncertainError(std::optional<base::Error> cause) const {
  Process latched = current_;
  latched.Uncertain = true;
  return OwnershipUncertain(std::move(latched), std::move(cause));
}

base::Status Manager::recheckOwnershipUncertain(std::string_view hop) {
  if (!current_.Uncertain) return base::Ok();
  auto [released, reason] = confirmNoCoreForRelease();
  if (!released) {
    base::Log("guardian_ownership_uncertain_recheck hop={} released=false reason={} pid={}", hop, reason,
              current_.PID);
    needsAttention("on", "core_ownership_uncertain");
    std::vector<base::Error> causes;
    if (uncertainCause_) causes.push_back(*uncertainCause_);
    causes.push_back(base::Errorf("re-verification did not prove absence ({})", reason));
    // A single cause is passed on as it is; Join is used only when the remembered cause stands
    // beside the scan's reason.
    base::Error cause = causes.size() == 1 ? causes.front() : base::Join(std::move(causes));
    return base::Fail(uncertainError(std::move(cause)));
  }
  base::Log("guardian_ownership_uncertain_recheck hop={} released=true cores_found=0 pid={}", hop, current_.PID);
  // Releases the latch without publishing a status, which is left to the caller's next steps.
  current_ = Process{};
  uncertainCause_.reset();
  return base::Ok();
}

void Manager::clearOwnershipLatch(const Process& latched_on_entry, std::uint64_t seq_on_entry) {
  // If the sequence was 1 on entry and a second latch made it 2, the newer latch stays.
  if (!latched_on_entry.Uncertain || !current_.Uncertain || uncertainSeq_ != seq_on_entry) return;
  current_ = Process{};
  uncertainCause_.reset();
  base::Log("guardian_ownership_uncertain_latch_cleared by=down pid={}", latched_on_entry.PID);
}

std::pair<bool, std::string> Manager::confirmCoreStopped() {
  if (!scanner_) return {false, "core_scan_unsupported"};
  try {
    auto first = scanner_->ScanRunning();
    // One empty scan is enough here. A first scan that fails or finds a Core gets a second try
    // after the pause, and that second answer decides.
    if (first && first->empty()) return {true, ""};
    background().Wait(kCoreScanSettle);
    auto second = scanner_->ScanRunning();
    if (!second) {
      base::Log("guardian_core_scan_failed_on_down err={}", second.error().message());
      return {false, "core_scan_failed"};
    }
    if (!second->empty()) {
      base::Log("guardian_core_still_running_after_down pids={}", ScannedCorePIDs(*second));
      return {false, "core_still_running"};
    }
    return {true, ""};
  } catch (...) {
    base::Log("guardian_core_scan_panicked recovered={}", base::ThrownValue(std::current_exception()));
    return {false, "core_scan_failed"};
  }
}

std::pair<bool, std::string> Manager::confirmNoCoreForRelease() {
  if (!scanner_) return {false, "core_scan_unsupported"};
  try {
    // Stricter than confirmCoreStopped: both scans must be empty, and the first failure or Core
    // found ends the check without a retry.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (attempt == 1) background().Wait(kCoreScanSettle);
      auto scanned = scanner_->ScanRunning();
      if (!scanned) {
        base::Log("guardian_core_scan_failed_on_release attempt={} err={}", attempt, scanned.error().message());
        return {false, "core_scan_failed"};
      }
      if (!scanned->empty()) {
        base::Log("guardian_core_still_running_on_release attempt={} pids={}", attempt, ScannedCorePIDs(*scanned));
        return {false, "core_still_running"};
      }
    }
    return {true, ""};
  } catch (...) {
    base::Log("guardian_core_scan_panicked_on_release recovered={}", base::ThrownValue(std::current_exception()));
    return {false, "core_scan_failed"};
  }
}

guardianapi::ReconcileCoreScan Manager::measureRunningCores() {
  if (!scanner_) return {.Measured = false, .Cores = 0, .Reason = "scan_unsupported"};
  try {
    auto scanned = scanner_->ScanRunningObserved();
    // Measured=false keeps a failed scan apart from a real count of zero.
    if (!scanned) return {.Measured = false, .Cores = 0, .Reason = "scan_failed"};
    return {.Measured = true, .Cores = static_cast<std::int64_t>(scanned->size()), .Reason = ""};
  } catch (...) {
    base::Log("guardian_reconcile_core_scan_panicked recovered={}", base::ThrownValue(std::current_exception()));
    return {.Measured = false, .Cores = 0, .Reason = "scan_panicked"};
  }
}

}  // namespace trelm::guardian
