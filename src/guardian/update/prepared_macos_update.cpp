/*
 * Joins the artifact swap that inner_ carries out with the runtime link that picks the core
 * version. Activate swaps the artifacts before the link, while Restore turns the link back first.
 * BindBarrierContext writes the recovery descriptor, and Commit closes inner_ before it prunes
 * runtime versions.
 */
#include <filesystem>

#include "guardian/update/macos_preparer.h"

#include "guardian/update/runtime_version_mark.h"
#include "guardian/update/update_error.h"
#include "runtimedir/runtimedir.h"

namespace trelm::guardian {
namespace {

std::string Executable(std::string_view root, std::string_view version) {
  return (std::filesystem::path(root) / std::string(version) / "trelm").string();
}

}  // namespace

base::Status preparedMacOSUpdate::Activate() {
  // Set before the swap, so Commit keeps the new runtime version even when this call fails
  // halfway.
  activated_ = true;
  if (auto swapped = inner_.Activate(); !swapped) return swapped;
  return runtimedir::SwitchCurrent(descriptor_.RuntimeRoot, descriptor_.ToRuntimeVersion);
}

base::Status preparedMacOSUpdate::BindBarrierContext(const BarrierContext& context) {
  if (barrierBound_) return base::Fail(updateError("update_recovery_metadata_failed"));
  // Works on a copy: a failed check or write leaves the object unbound and a later call may try
  // again.
  updateRecoveryDescriptor bound = descriptor_;
  bound.Barrier = context;
  if (auto valid = validateUpdateRecoveryDescriptor(bound, paths_, true); !valid) return valid;
  if (auto written = writeUpdateRecoveryDescriptor(bound); !written) return written;
  descriptor_ = std::move(bound);
  barrierBound_ = true;
  return base::Ok();
}

base::Status preparedMacOSUpdate::Restore() {
  if (auto back = runtimedir::SwitchCurrent(descriptor_.RuntimeRoot, descriptor_.FromRuntimeVersion); !back) {
    return back;
  }
  return inner_.Restore();
}

base::Status preparedMacOSUpdate::Commit() {
  if (auto ended = inner_.Commit(); !ended) return ended;
  // The old version stays listed even after a successful activation; a failed GC does not fail the
  // commit.
  std::vector<std::string> keep = {descriptor_.FromRuntimeVersion};
  if (activated_) keep.push_back(descriptor_.ToRuntimeVersion);
  (void)runtimedir::GC(descriptor_.RuntimeRoot, keep);
  dropRuntimeVersionMark(paths_.Staging, descriptor_.TransactionID);
  return base::Ok();
}

std::string preparedMacOSUpdate::CoreExecutable() const {
  return Executable(descriptor_.RuntimeRoot, descriptor_.ToRuntimeVersion);
}

std::string preparedMacOSUpdate::PreviousCoreExecutable() const {
  return Executable(descriptor_.RuntimeRoot, descriptor_.FromRuntimeVersion);
}

}  // namespace trelm::guardian
