// Flushing a directory so that a rename inside it survives a crash.
#pragma once

#include <functional>
#include <string_view>

#include "base/error.h"

namespace trelm::dirsync {

// Opens path read-only, flushes it to disk and closes it; returns the flush error.
base::Status Sync(std::string_view path);

// Flushes the directory an already opened directory handle refers to.
base::Status SyncRoot(int root_fd);

// Replaceable so tests of the update code can observe or fail the flush.
extern std::function<base::Status(int)> sync_root;

}  // namespace trelm::dirsync
