// An update rebuilt after a crash from its recovery descriptor alone: the install
// transaction's memory is gone, so every operation first finds out from the disk, by
// fingerprints, how far an earlier attempt got, and acts only on artifacts whose fingerprint
// the descriptor recorded for their name. It can be kept (Commit) or undone (Restore, then
// Commit), never activated again.
#pragma once

#include <string>

#include "guardian/update/prepared_update.h"
#include "guardian/update/recovery_descriptor.h"

namespace trelm::guardian {

class recoveredMacOSUpdate final : public PreparedUpdate,
                                   public runtimeCurrentTargeter,
                                   public installedVersionProbe {
 public:
  explicit recoveredMacOSUpdate(updateRecoveryDescriptor descriptor) : descriptor_(std::move(descriptor)) {}

  // Always "update_reactivation_forbidden"; nothing is touched.
  base::Status Activate() override;
  // Always "update_recovery_metadata_failed"; nothing is written.
  base::Status BindBarrierContext(const BarrierContext& context) override;
  // Side entries, snapshot and staging folder removed; "update_cleanup_failed".
  base::Status Commit() override;
  std::string CoreExecutable() const override;
  std::string PreviousCoreExecutable() const override;
  int RequiredGuardianProtocol() const override { return static_cast<int>(descriptor_.GuardianProtocol); }
  // The runtime link, the command and the bundle as they were before the update, the new
  // ones under their discard names; may run again after a further crash;
  // "update_restore_failed".
  base::Status Restore() override;
  std::string SnapshotPath() const override { return descriptor_.SnapshotPath; }

  // Where a kept update points the runtime link; not set for a descriptor without runtime fields.
  runtimeTarget runtimeCurrentTarget() const override;
  // The version `current` names when the command and the bundle hold that version's
  // recorded fingerprints (the previous ones absent when the update found none).
  std::optional<std::string> installedUpdateVersion() const override;
  const updateRecoveryDescriptor& descriptor() const { return descriptor_; }

 private:
  updateRecoveryDescriptor descriptor_;
};

// The transaction's folder `path` (named by the ID, directly in `parent`) removed with
// everything in it and `parent` flushed; "update_cleanup_path_invalid" for any other path.
base::Status removeRootOwnedTransactionDirectory(std::string_view path, std::string_view parent, std::string_view id);

}  // namespace trelm::guardian
