// Creating and checking the directories that hold root's sockets and state files, so
// that no other local user can redirect or tamper with what goes inside.
#pragma once

#include <sys/types.h>

#include <string_view>

#include "base/error.h"

namespace trelm::secdir {

// Creates or repairs the directory at path: walked from "/" without following links
// (except root-owned links in root-owned folders nobody else can write), it ends up a
// real directory owned by owner with exactly mode, not writable by group or others.
base::Status Ensure(std::string_view path, uid_t owner, mode_t mode);

// Refuses modes with group-write or other-write set.
base::Status ValidateMode(mode_t mode);

}  // namespace trelm::secdir
