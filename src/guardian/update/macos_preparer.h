// The macOS update preparer: from verified package bytes it installs the new runtime version
// beside the running one, stages the launcher and bundle swap with a snapshot of what is
// installed now, and builds the recovery descriptor it writes once the hand-over binds the
// route barrier to it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "guardian/update/recovery_descriptor.h"
#include "guardian/update/unjournaled_sweep.h"
#include "guardian/update/update_preparer.h"
#include "install/install_transaction.h"

namespace trelm::guardian {

inline constexpr const char* kPackageProcessor = "amd64";
inline constexpr const char* kDefaultAppPath = "/Applications/Trelm.app";

class macOSUpdatePreparer final : public UpdatePreparer, public unjournaledUpdateSweeper {
 public:
  // The checks of a new version that need the system: its bundle's signature (bundle-relative
  // path to contents) and its installed program running (executable, version). An empty one
  // is the system's own.
  struct Checks {
    std::function<base::Status(const std::map<std::string, std::string>& app)> signature;
    std::function<base::Status(const base::Context& ctx, const std::string& executable, std::string_view version)>
        runnable;
  };

  // An empty root is the system's runtime root.
  explicit macOSUpdatePreparer(std::string runtime_root = "", Checks checks = {});

  base::Result<std::unique_ptr<PreparedUpdate>> Prepare(const base::Context& ctx,
                                                        const guardianapi::UpdateRequest& request,
                                                        std::string_view package, const Paths& paths) override;
  base::Result<recoveredUpdate> Recover(const base::Context& ctx, const Transaction& journal,
                                        const Paths& paths) override;
  base::Result<BarrierContext> RecoveryBarrierContext(const base::Context& ctx, const Paths& paths) override;
  // The system's launcher and bundle folders and this preparer's runtime root.
  void SweepUnjournaledUpdates(const Paths& paths) override;

  std::string root() const;

 private:
  std::string runtimeRoot;
  Checks checks;
};

// The descriptor's update, checked as for `system_destinations` and against the journal:
// "update_recovery_metadata_mismatch" when they name different updates.
base::Result<recoveredUpdate> readRecoveredMacOSUpdate(const Transaction& journal, const Paths& paths,
                                                       bool system_destinations);

class preparedMacOSUpdate final : public PreparedUpdate {
 public:
  preparedMacOSUpdate(install::PreparedInstall inner, std::int64_t required_protocol, Paths paths,
                      updateRecoveryDescriptor descriptor)
      : inner_(std::move(inner)),
        requiredProtocol_(required_protocol),
        paths_(std::move(paths)),
        descriptor_(std::move(descriptor)) {}

  // The launcher and bundle into place, then the runtime link to the new version.
  base::Status Activate() override;
  // Once only: the descriptor with this barrier, validated, written to the staging folder.
  base::Status BindBarrierContext(const BarrierContext& context) override;
  // Ends the transaction. Unused runtime versions go too: after an activation both versions
  // of the update stay; an update discarded before it was ever activated keeps only the one
  // it came from, so an abandoned update leaves no second version behind.
  base::Status Commit() override;
  std::string CoreExecutable() const override;
  std::string PreviousCoreExecutable() const override;
  int RequiredGuardianProtocol() const override { return static_cast<int>(requiredProtocol_); }
  // The runtime link back first, then the launcher and bundle from the snapshot.
  base::Status Restore() override;
  std::string SnapshotPath() const override { return inner_.SnapshotPath(); }

  const updateRecoveryDescriptor& descriptor() const { return descriptor_; }

 private:
  install::PreparedInstall inner_;
  std::int64_t requiredProtocol_;
  Paths paths_;
  updateRecoveryDescriptor descriptor_;
  bool barrierBound_ = false;
  bool activated_ = false;
};

}  // namespace trelm::guardian
