// The system operations the launcher's checks use, as a table so the checks can be driven
// by fakes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"

namespace trelm::bridge {

struct FileInfo {
  // Type and permission bits, as st_mode.
  std::uint32_t mode = 0;
  // Whether the information carries a system status record with an owner.
  bool has_status = false;
  uid_t uid = 0;
};

struct Sys {
  // Status of the path, following symbolic links.
  std::function<base::Result<FileInfo>(const std::string& path)> Stat;
  // Status of the path's last component itself: a symbolic link is reported as a link.
  std::function<base::Result<FileInfo>(const std::string& path)> Lstat;
  // The text a symbolic link holds.
  std::function<base::Result<std::string>(const std::string& path)> Readlink;
  // The owner from the status record; none when there is no record.
  std::function<std::optional<uid_t>(const FileInfo& info)> OwnerUID;
};

// stat(2), lstat(2), readlink(2) and the status record's owner.
Sys RealSys();

// What fstat(2) says of an open descriptor, in the same form.
base::Result<FileInfo> StatDescriptor(int fd);

}  // namespace trelm::bridge
