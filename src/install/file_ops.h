// The ten file operations the path-based install transaction runs, by full path. A failure
// meaning that the path does not exist carries ENOENT (base::IsErrno(err, ENOENT)).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace trelm::install {

struct fileInfo {
  // Type and permission bits, as stat gives them.
  mode_t mode = 0;
  bool dir() const { return (mode & S_IFMT) == S_IFDIR; }
  bool regular() const { return (mode & S_IFMT) == S_IFREG; }
  mode_t perm() const { return mode & 07777; }
};

struct dirEntry {
  std::string name;
  bool dir = false;
};

class FileOps {
 public:
  virtual ~FileOps() = default;
  virtual base::Status Chmod(const std::string& path, mode_t mode) const = 0;
  virtual base::Status Chown(const std::string& path, std::int64_t uid, std::int64_t gid) const = 0;
  // Without following a final symbolic link.
  virtual base::Result<fileInfo> Lstat(const std::string& path) const = 0;
  virtual base::Status MkdirAll(const std::string& path, mode_t mode) const = 0;
  virtual base::Result<std::vector<dirEntry>> ReadDir(const std::string& path) const = 0;
  virtual base::Result<std::string> ReadFile(const std::string& path) const = 0;
  // Success when the path does not exist.
  virtual base::Status RemoveAll(const std::string& path) const = 0;
  virtual base::Status Rename(const std::string& from, const std::string& to) const = 0;
  virtual base::Status SyncDir(const std::string& path) const = 0;
  virtual base::Status WriteFile(const std::string& path, std::string_view data, mode_t mode) const = 0;
};

}  // namespace trelm::install
