// Every read-modify-write of the owner's configuration file (server edits, the tunnel watch's
// current-server change, rules, settings, fleet writes) holds this one lock, so that two edits
// arriving together never both read the old file and one of them is lost. The daemon makes one
// and hands it to each editor.
#pragma once

#include <mutex>

namespace trelm::guardian {

class ConfigEditLock {
 public:
  ConfigEditLock() = default;
  ConfigEditLock(const ConfigEditLock&) = delete;
  ConfigEditLock& operator=(const ConfigEditLock&) = delete;

  // Held until the returned guard goes; nothing that waits on the network or on a process
  // runs under it.
  [[nodiscard]] std::unique_lock<std::mutex> Hold() { return std::unique_lock(mutex_); }

 private:
  std::mutex mutex_;
};

}  // namespace trelm::guardian
