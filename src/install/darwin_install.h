// The install transaction through descriptors: the four folders involved are held open for the
// whole transaction, every step names entries relative to them, and every rename and removal
// is checked against the identities recorded when this transaction made or found the entry,
// so a folder the console user can write never turns a step onto the wrong file.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "install/darwin_identity.h"
#include "install/darwin_open.h"
#include "install/install_transaction.h"

namespace trelm::install {

class darwinPreparedInstall final : public platformPreparedInstall {
 public:
  ~darwinPreparedInstall() override;
  base::Status Activate() override;
  base::Status Commit() override;
  base::Status Restore() override;

  // Used by newDarwinPreparedInstall only.
  explicit darwinPreparedInstall(InstallOptions options);
  base::Status Prepare(const MacOSPayload& payload);

 private:
  base::Status requireFreshTransaction();
  base::Status snapshotExistingInstall();
  base::Status stageDarwinAppAt(const MacOSPayload& payload);
  base::Status verifyBeforeActivation();
  base::Status restoreCLI();
  base::Status restoreCLIFromSnapshot();
  base::Status restoreApp();
  base::Status restoreAppFromSnapshot(bool present);
  base::Status cleanupAppPaths();
  base::Status cleanup();
  base::Status removeTrackedEntry(const darwinRetainedDir& parent, const std::string& name,
                                  const darwinFileIdentity& identity, bool& at_name);
  base::Status removeTrackedEntryDurably(const darwinRetainedDir& parent, const std::string& name,
                                         const darwinFileIdentity& identity, bool& at_name);
  void closeFDs();

  InstallOptions options;
  darwinRetainedDir cliParent;
  darwinRetainedDir appParent;
  darwinRetainedDir snapshotParent;
  darwinRetainedDir stagingParent;
  int snapshotFD = -1;
  int stagingFD = -1;
  int appStageFD = -1;
  std::string transactionName;
  std::string cliName;
  std::string appName;
  std::string cliStageName;
  std::string cliRestoreName;
  std::string appStageName;
  std::string appPreviousName;
  std::string appRestoreName;
  std::string appDiscardName;
  bool hadCLI = false;
  bool hadApp = false;
  darwinFileIdentity cliOriginal;
  darwinFileIdentity appOriginal;
  darwinFileIdentity cliSnapshot;
  darwinFileIdentity appSnapshot;
  darwinFileIdentity snapshotDir;
  darwinFileIdentity stagingDir;
  darwinFileIdentity cliStage;
  darwinFileIdentity appStage;
  darwinFileIdentity cliRestored;
  darwinFileIdentity appRestored;
  darwinFileIdentity appRestore;
  darwinFileIdentity appDiscard;
  bool appPreviousAtName = false;
  bool appRestoreAtName = false;
  bool appDiscardAtName = false;
  bool cliStageAtName = false;
  bool cliRestoreAtName = false;
  bool appStageAtName = false;
  bool snapshotAtName = false;
  bool stagingAtName = false;
  bool activatedCLI = false;
  bool activatedApp = false;
  bool closed = false;
};

// The marks of a transaction's options, each doing nothing when unset.
base::Status markPending(const sideEntryMarks& marks, const std::string& name);
base::Status markOwned(const sideEntryMarks& marks, int dir_fd, const std::string& name);
void markReleased(const sideEntryMarks& marks, const std::string& name);

// After the options and payload checks: the descriptor form prepared, or its failure with
// nothing left behind.
base::Result<std::unique_ptr<darwinPreparedInstall>> newDarwinPreparedInstall(const InstallOptions& options,
                                                                               const MacOSPayload& payload);

}  // namespace trelm::install
