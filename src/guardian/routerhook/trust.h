// Whether the administrator's router-mode hook may be run: a regular file and its directory,
// both owned by the Guardian's effective user and writable by nobody else.
#pragma once

#include <sys/types.h>

#include <string>

namespace trelm::guardian {

enum class FileKind { kRegular, kDirectory };

// Looks at the path itself (a symbolic link is refused, never followed); refuses a wrong
// kind, another owner than `owner`, and group or other write permission.
bool OwnedAndNotWritableByOthers(const std::string& path, FileKind kind, uid_t owner);

// The hook as a regular file and its immediate directory, both for the effective user.
bool RouterModeHookTrusted(const std::string& hook_path);

}  // namespace trelm::guardian
