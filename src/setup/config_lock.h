// One advisory lock across processes for every read-modify-write of one configuration file:
// `trelm setup`, the Guardian's handlers and the fleet member each hold it from their read to
// their rename, so two of them never both read the old file, never share the fixed ".tmp"
// side file, and no edit is lost.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace trelm::setup {

class ConfigLock {
 public:
  // Waits for the exclusive lock on "<config path>.lock" (made 0600 when missing; a symbolic
  // link there is refused rather than followed).
  static base::Result<ConfigLock> Acquire(std::string_view config_path);

  ConfigLock(ConfigLock&& other) noexcept;
  ConfigLock& operator=(ConfigLock&& other) noexcept;
  ConfigLock(const ConfigLock&) = delete;
  ConfigLock& operator=(const ConfigLock&) = delete;
  ~ConfigLock();

 private:
  explicit ConfigLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace trelm::setup
