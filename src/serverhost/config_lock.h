// One lock, held across processes, for every read-modify-write of the core configuration and
// every share creation and revocation: two changes at once would otherwise lose a user whose
// link was already handed out, or give two shares one port.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace trelm::serverhost {

inline constexpr std::string_view kServerLockPath = "/var/lib/trelm/server.lock";

// An exclusive lock on a lock file, released when destroyed.
class serverConfigLock {
 public:
  // Waits for the lock; the file (0600) and its folder (0755) are made when missing.
  static base::Result<serverConfigLock> Acquire(std::string_view path = kServerLockPath);

  serverConfigLock(serverConfigLock&& other) noexcept;
  serverConfigLock& operator=(serverConfigLock&& other) noexcept;
  serverConfigLock(const serverConfigLock&) = delete;
  serverConfigLock& operator=(const serverConfigLock&) = delete;
  ~serverConfigLock();

 private:
  explicit serverConfigLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace trelm::serverhost
