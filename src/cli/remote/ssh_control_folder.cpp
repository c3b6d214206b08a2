#include "cli/remote/ssh_control_folder.h"

#include <filesystem>

#include <fmt/format.h>

namespace trelm::cli {
namespace {

std::error_code removeTree(const std::string& dir) {
  std::error_code failed;
  std::filesystem::remove_all(dir, failed);
  return failed;
}

// An entry that vanished (a master's socket) or appeared meanwhile: the next pass sees the
// folder as it is now.
bool changedDuringPass(const std::error_code& failed) {
  return failed == std::errc::no_such_file_or_directory || failed == std::errc::directory_not_empty;
}

}  // namespace

base::Status removeSSHControlFolder(const std::string& dir) { return removeSSHControlFolder(dir, removeTree); }

base::Status removeSSHControlFolder(const std::string& dir, const folderRemoval& pass) {
  std::error_code failed;
  for (int done = 0; done < kControlFolderPasses; ++done) {
    failed = pass(dir);
    if (!failed) return base::Ok();
    if (!changedDuringPass(failed)) break;
  }
  return base::Fail(base::Error(fmt::format("could not remove the ssh control folder {}: {}; remove it with: rm -r {}",
                                            dir, failed.message(), dir)));
}

}  // namespace trelm::cli
