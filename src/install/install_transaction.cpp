/*
 * Validates the options and payload, then builds one of two transaction bodies and wraps it in a
 * PreparedInstall that forwards its three calls. File operations in the options select the
 * path-based body, which is prepared here as a separate step; otherwise newDarwinPreparedInstall
 * supplies the body. The wrapper keeps no record of which calls were made.
 */
#include "install/install_transaction.h"

#include "install/darwin_install.h"
#include "install/path_install.h"

namespace trelm::install {

PreparedInstall::PreparedInstall(InstallOptions options, std::unique_ptr<platformPreparedInstall> platform)
    : options_(std::move(options)), platform_(std::move(platform)) {}
PreparedInstall::PreparedInstall(InstallOptions options, std::unique_ptr<pathPreparedInstall> path)
    : options_(std::move(options)), path_(std::move(path)) {}
// The moves and the destructor are defined here because the header only declares
// pathPreparedInstall, and unique_ptr needs the full type to delete it.
PreparedInstall::PreparedInstall(PreparedInstall&&) noexcept = default;
PreparedInstall& PreparedInstall::operator=(PreparedInstall&&) noexcept = default;
PreparedInstall::~PreparedInstall() = default;

// Each constructor sets just one of the two pointers, so a null platform_ means path_ holds the
// body; a moved-from object has neither and must not be called.
base::Status PreparedInstall::Activate() { return platform_ ? platform_->Activate() : path_->Activate(); }
base::Status PreparedInstall::Restore() { return platform_ ? platform_->Restore() : path_->Restore(); }
base::Status PreparedInstall::Commit() { return platform_ ? platform_->Commit() : path_->Commit(); }

base::Result<PreparedInstall> PrepareMacOSInstall(InstallOptions options, MacOSPayload payload) {
  if (auto valid = validateInstallOptions(options); !valid) return base::Fail(valid.error());
  if (auto valid = validateMacOSPayload(payload); !valid) return base::Fail(valid.error());
  if (options.fileOps) {
    auto path = std::make_unique<pathPreparedInstall>(options, options.fileOps);
    if (auto prepared = path->Prepare(payload); !prepared) return base::Fail(prepared.error());
    // The options are moved only now, after the body has been built from them.
    return PreparedInstall(std::move(options), std::move(path));
  }
  auto platform = newDarwinPreparedInstall(options, payload);
  if (!platform) return base::Fail(platform.error());
  return PreparedInstall(std::move(options), std::unique_ptr<platformPreparedInstall>(std::move(*platform)));
}

}  // namespace trelm::install
