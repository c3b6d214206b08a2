// The macOS install transaction: swaps the command on the PATH ("/usr/local/bin/trelm", the
// launcher) and Trelm.app for an update in three calls, so the Guardian can put its barrier up,
// switch, and then keep the result or go back. PrepareMacOSInstall snapshots what is installed
// and stages the new files beside their destinations under names carrying the transaction ID;
// Activate moves them into place; Restore puts the snapshot back; Commit removes every side
// entry and ends the transaction.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "install/file_ops.h"

namespace trelm::install {

inline constexpr std::string_view kMacOSCLIDestination = "/usr/local/bin/trelm";
inline constexpr std::string_view kMacOSSystemApp = "/Applications/Trelm.app";
inline constexpr std::string_view kMacOSSnapshotsDir = "/var/lib/trelm/update/snapshots";
inline constexpr std::string_view kMacOSStagingDir = "/var/lib/trelm/update/staging";

struct macOSConsoleUser {
  std::int64_t uid = 0;
  std::int64_t gid = 0;
  std::string home;
};

// What a transaction tells whoever must finish it after a crash about the entries it creates
// or removes under its side names: `pending` before it creates one, `owned` once one exists
// and before it writes into or removes it, `released` once one has gone or was renamed into
// place. A copy or removal a crash cuts short is then recognised as the transaction's own
// instead of refused as unknown. Unset: nothing is told.
struct sideEntryMarks {
  std::function<base::Status(std::string_view name)> pending;
  std::function<base::Status(int dir_fd, std::string_view name)> owned;
  std::function<void(std::string_view name)> released;
};

struct InstallOptions {
  std::string CLIDestination;
  std::string AppDestination;
  std::int64_t AppUID = 0;
  std::int64_t AppGID = 0;
  std::string SnapshotDir;
  std::string StagingDir;
  // Path-based file operations in place of the descriptor-relative ones; only this
  // component's own tests set it.
  std::shared_ptr<const FileOps> fileOps;
  // How the console user is found; absent: discoverMacOSConsoleUser.
  std::function<base::Result<macOSConsoleUser>()> consoleUser;
  sideEntryMarks marks;
};

struct MacOSPayload {
  std::string CLI;
  // Bundle-relative path inside Trelm.app to contents.
  std::map<std::string, std::string> Menu;
};

// The transaction body that works through descriptors.
class platformPreparedInstall {
 public:
  virtual ~platformPreparedInstall() = default;
  virtual base::Status Activate() = 0;
  virtual base::Status Commit() = 0;
  virtual base::Status Restore() = 0;
};

class pathPreparedInstall;

class PreparedInstall {
 public:
  PreparedInstall(InstallOptions options, std::unique_ptr<platformPreparedInstall> platform);
  PreparedInstall(InstallOptions options, std::unique_ptr<pathPreparedInstall> path);
  PreparedInstall(PreparedInstall&&) noexcept;
  PreparedInstall& operator=(PreparedInstall&&) noexcept;
  ~PreparedInstall();

  base::Status Activate();
  base::Status Restore();
  base::Status Commit();
  const std::string& SnapshotPath() const { return options_.SnapshotDir; }

 private:
  InstallOptions options_;
  std::unique_ptr<platformPreparedInstall> platform_;
  std::unique_ptr<pathPreparedInstall> path_;
};

base::Result<PreparedInstall> PrepareMacOSInstall(InstallOptions options, MacOSPayload payload);

// The checks and names every form shares.
base::Status validateInstallOptions(const InstallOptions& options);
base::Status validateMacOSPayload(const MacOSPayload& payload);
base::Status validateUserAppDestination(std::string_view app, std::int64_t uid, std::int64_t gid,
                                        const std::function<base::Result<macOSConsoleUser>()>& lookup);
// The user at the console by "/usr/bin/stat -f %u /dev/console" and the account database.
base::Result<macOSConsoleUser> discoverMacOSConsoleUser();
// Snapshot folder, staging folder, launcher stage, launcher restore copy, bundle stage,
// previous bundle, bundle restore copy, discarded bundle.
// The side entries a transaction `id` makes beside the command and beside the bundle.
std::vector<std::string> commandSideNames(std::string_view id);
std::vector<std::string> bundleSideNames(std::string_view id);
// Where the transaction's snapshot or staging folder `id` lies while its removal runs, beside
// it: never a transaction ID, so nothing takes it for a transaction's folder.
std::string transactionFolderAsideName(std::string_view id);
// The transaction whose folder's aside name `name` is; none for any other name.
std::optional<std::string> transactionOfFolderAside(std::string_view name);
std::array<std::string, 8> installTransactionPaths(const InstallOptions& options);

// The transaction ID rule: 1 to 128 letters, digits, ".", "_" and "-", beginning with a
// letter or digit.
bool validMacOSTransactionID(std::string_view id);

}  // namespace trelm::install
