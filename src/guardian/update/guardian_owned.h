// What a Guardian running as root trusts after a restart: entries it owns that no group or
// other user may touch.
#pragma once

#include <sys/stat.h>

#include <string_view>

#include "base/error.h"

namespace trelm::guardian {

// The owner is this process's effective user.
bool ownedByGuardian(const struct stat& st);
// A Guardian-owned folder (not a link) with no permission for group or others:
// "invalid Guardian-owned directory" otherwise.
base::Status requirePrivateOwnedDirectory(std::string_view path);

}  // namespace trelm::guardian
