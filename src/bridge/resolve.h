// Which executable the launcher hands over to: "trelm" of the version the runtime root's
// "current" link names, only when nothing on its way can have been planted or altered by an
// ordinary user.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "bridge/sys.h"

namespace trelm::bridge {

inline constexpr std::string_view kRuntimeRoot = "/Library/Application Support/trelm/runtime";

// The executable's path: "current" is a relative link whose version folder lies inside the
// resolved root; every folder on the way to the version and to the executable, the folders
// holding each link followed on the way included, and the version and the executable (or a
// linked executable's target) themselves are owned by root and not writable by group or others.
base::Result<std::string> ResolveExecutable(std::string_view root, const Sys& sys);

// The program of the runtime version folder named `version` (not "current"), with the same
// checks; for running the version an unfinished update came from.
base::Result<std::string> ResolveVersionExecutable(std::string_view root, std::string_view version, const Sys& sys);

// `path` resolved with every folder on the way, those holding links included, root's and
// writable by nobody else.
base::Result<std::string> WalkRootOwned(const Sys& sys, const std::string& path);

// The checks of one path, in order: present (links followed), the wanted type, a regular
// file when a file is wanted, no write bit for group or others, an execute bit when an
// executable is wanted, owned by root.
base::Status requireRootOwned(const Sys& sys, const std::string& path, bool want_dir, bool want_executable);
// The same checks of information already taken (of an opened file).
base::Status requireRootOwnedInfo(const Sys& sys, const std::string& path, const FileInfo& info,
                                  bool want_dir, bool want_executable);

}  // namespace trelm::bridge
