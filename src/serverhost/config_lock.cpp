/*
 * Keeps an exclusive flock for the lifetime of an object: Acquire opens and locks the file, moves
 * pass the descriptor on, and closing it releases the lock. The lock belongs to each separate
 * open, so two threads calling Acquire exclude each other just as two processes do.
 */
#include "serverhost/config_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include "base/dir.h"
#include "base/system_error.h"

namespace trelm::serverhost {

base::Result<serverConfigLock> serverConfigLock::Acquire(std::string_view path) {
  const std::string file(path);
  if (const std::string parent = std::filesystem::path(file).parent_path().string();
      !parent.empty()) {
    if (auto made = base::MkdirAll(parent, 0755); !made) return base::Fail(made.error());
  }
  // O_CLOEXEC keeps a program started meanwhile from inheriting the descriptor and with it the
  // lock.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(base::PathError("open", file, errno));
  // Blocks until the holder lets go; a signal may end the wait early, so EINTR tries again.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    // Saved because close may change errno.
    const int err = errno;
    ::close(fd);
    return base::Fail(base::PathError("lock", file, err));
  }
  return serverConfigLock(fd);
}

// The source is left with -1, so only one object closes the descriptor.
serverConfigLock::serverConfigLock(serverConfigLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

serverConfigLock& serverConfigLock::operator=(serverConfigLock&& other) noexcept {
  if (this != &other) {
    // The lock held so far is released before the other one is taken over.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

serverConfigLock::~serverConfigLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace trelm::serverhost
