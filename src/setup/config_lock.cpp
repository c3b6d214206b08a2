/*
 * Holds an exclusive flock for as long as a ConfigLock lives. The lock sits on a separate file
 * because the configuration is replaced by rename, which would leave a lock on the old file
 * behind.
 */
#include "setup/config_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/system_error.h"

namespace trelm::setup {

base::Result<ConfigLock> ConfigLock::Acquire(std::string_view config_path) {
  const std::string file = std::string(config_path) + ".lock";
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(base::Errorf("locking the config: {}", base::PathError("open", file, errno)));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    return base::Fail(base::Errorf("locking the config: {}", base::PathError("lock", file, err)));
  }
  return ConfigLock(fd);
}

// The source gives up its descriptor, so one object alone closes it.
ConfigLock::ConfigLock(ConfigLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

ConfigLock& ConfigLock::operator=(ConfigLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ConfigLock::~ConfigLock() {
  // Closing releases the lock; the lock file itself stays.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace trelm::setup
