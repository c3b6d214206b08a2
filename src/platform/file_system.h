// Two facts of the file system that differ between macOS and this build: where the folder
// "/var" really lives, and how wide a device number is.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

namespace trelm::platform {

enum class VarLocation {
  // macOS: "/var" is a symbolic link to "/private/var".
  kPrivateVar,
  // A real folder at "/var", as on Linux.
  kVar,
};

// Where "/var" lives on the system this build runs on.
VarLocation HostVarLocation();

// The same clean absolute path without the symbolic link "/var" is on macOS: "/var" and
// paths under it move under "/private" when `where` says so; nothing else is rewritten.
std::string LinkFreeSystemPath(std::string_view path, VarLocation where = HostVarLocation());

// A file system's device number as the system reports it: 64 bits here, compared whole
// (macOS reports a signed 32-bit number).
using DeviceNumber = dev_t;
inline DeviceNumber DeviceNumberOf(const struct stat& st) { return st.st_dev; }

}  // namespace trelm::platform
