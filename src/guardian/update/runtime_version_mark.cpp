/*
 * Writes, drops and reads back one small file per transaction in the staging folder, whose whole
 * content is a version name. Writing and dropping take the folder by path and go through
 * InPrivateStaging, while reading works on a descriptor the caller already holds. Neither side
 * reports errors: a note that cannot be written is simply not there, and the reader gives nothing
 * for one it does not accept.
 */
#include "guardian/update/runtime_version_mark.h"

#include <unistd.h>

#include "base/defer.h"
#include "dirsync/dirsync.h"
#include "guardian/update/guardian_owned.h"
#include "install/darwin_open.h"
#include "install/darwin_syscalls.h"
#include "install/darwin_write.h"
#include "runtimedir/runtimedir.h"

namespace trelm::guardian {
namespace {

// A version name with room to spare.
constexpr std::size_t kMarkLimit = 256;

// The body runs only once the folder has passed the ownership check and been opened; otherwise it
// is skipped silently. The descriptor is closed on return, so the body must not keep it.
template <typename Body>
void InPrivateStaging(std::string_view staging, const Body& body) {
  if (!requirePrivateOwnedDirectory(staging)) return;
  auto folder = install::openDarwinAbsoluteDir(staging);
  if (!folder) return;
  base::Defer close([fd = folder->fd] { ::close(fd); });
  body(folder->fd);
}

}  // namespace

std::string runtimeVersionMarkName(std::string_view transaction_id) {
  return std::string(kRuntimeVersionMarkPrefix) + std::string(transaction_id);
}

void markRuntimeVersion(std::string_view staging, std::string_view transaction_id, std::string_view version) {
  InPrivateStaging(staging, [&](int fd) {
    const std::string name = runtimeVersionMarkName(transaction_id);
    (void)install::darwinCalls().unlinkat(fd, name.c_str(), 0);
    auto written = install::writeDarwinFileAt(fd, name, version, 0600);
    if (!written) return;
    // The note is opened again to flush its bytes before the folder is synced; if that opening
    // fails, the folder is still synced.
    if (auto opened = install::openDarwinFileAt(fd, name)) {
      (void)install::darwinCalls().fsync(opened->fd);
      ::close(opened->fd);
    }
    (void)dirsync::SyncRoot(fd);
  });
}

void dropRuntimeVersionMark(std::string_view staging, std::string_view transaction_id) {
  InPrivateStaging(staging, [&](int fd) {
    (void)install::darwinCalls().unlinkat(fd, runtimeVersionMarkName(transaction_id).c_str(), 0);
  });
}

std::optional<std::string> markedRuntimeVersion(int staging_fd, std::string_view transaction_id) {
  auto opened = install::openDarwinFileAt(staging_fd, runtimeVersionMarkName(transaction_id));
  if (!opened) return std::nullopt;
  base::Defer close([fd = opened->fd] { ::close(fd); });
  // Mode 0600 passes, while 0640 leaves 040 under the mask and is refused. Sizes from 1 to 256 are
  // accepted, and a negative one is refused before the cast could make it huge.
  if (!ownedByGuardian(opened->st) || (opened->st.st_mode & 077) != 0 || opened->st.st_size <= 0 ||
      static_cast<std::size_t>(opened->st.st_size) > kMarkLimit) {
    return std::nullopt;
  }
  std::string text(static_cast<std::size_t>(opened->st.st_size), '\0');
  // A short read, as when the file shrank after it was opened, counts as no note.
  if (::pread(opened->fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) return std::nullopt;
  // The sweep uses this text as an entry name in the runtime root, so it must be a valid version
  // name as it stands, with nothing trimmed.
  if (!runtimedir::ValidateVersionName(text)) return std::nullopt;
  return text;
}

}  // namespace trelm::guardian
