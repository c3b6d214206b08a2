// The install transaction through full paths and a given set of file operations: the same
// checks, ID, side names and snapshot layout as the descriptor form, with no descriptors, no
// identities and no closed state. It trusts the operations it is given.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "install/install_transaction.h"

namespace trelm::install {

class pathPreparedInstall {
 public:
  pathPreparedInstall(InstallOptions options, std::shared_ptr<const FileOps> ops);

  // requireFreshTransaction, then prepare (cleaned up when it fails).
  base::Status Prepare(const MacOSPayload& payload);
  base::Status Activate();
  base::Status Restore();
  base::Status Commit();

 private:
  base::Status requireFreshTransaction();
  base::Status prepare(const MacOSPayload& payload);
  base::Status stageApp(const std::string& destination, const MacOSPayload& payload);
  base::Status copyTree(const std::string& source, const std::string& destination);
  base::Status copyRegularFile(const std::string& source, const std::string& destination, mode_t mode);
  base::Status chmodDirectoryChain(const std::string& root, const std::string& directory);
  base::Status chownTree(const std::string& root);
  base::Status restoreCLI();
  base::Status restoreApp();
  base::Status removeAppTransactionPaths();
  base::Status cleanup();
  base::Status removeDurably(const std::string& path);
  std::array<std::string, 8> transactionPaths() const;

  InstallOptions options_;
  std::shared_ptr<const FileOps> ops;
  bool hadCLI = false;
  bool hadApp = false;
  std::string cliStage;
  std::string appStage;
  std::string appPrevious;
  std::string appRestore;
  std::string appDiscard;
};

}  // namespace trelm::install
