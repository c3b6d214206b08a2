// The one mark of a server change in flight. Every path that changes the server (the servers
// route, the LAN API, the fleet member, the tunnel watch) tries to take it and refuses or skips
// at once when another holds it; nobody ever waits for it.
#pragma once

#include <mutex>

namespace trelm::guardian {

class SwitchInFlight {
 public:
  SwitchInFlight() = default;
  SwitchInFlight(const SwitchInFlight&) = delete;
  SwitchInFlight& operator=(const SwitchInFlight&) = delete;

  // Owns the flag when owns_lock() is true; released when it goes.
  [[nodiscard]] std::unique_lock<std::mutex> TryTake() { return std::unique_lock(mutex_, std::try_to_lock); }

 private:
  std::mutex mutex_;
};

// The process's flag, shared by every holder.
SwitchInFlight& ProcessSwitchInFlight();

}  // namespace trelm::guardian
