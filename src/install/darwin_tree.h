// Whole trees for root's file operations: copying, re-owning, listing and removing, each entry
// opened through its parent's descriptor and re-identified before it is used, so a link, a
// device or a swapped entry planted in the tree can never redirect a change.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "install/darwin_write.h"

namespace trelm::install {

// How deep a tree may go: every level holds a descriptor (two while copying) while the walk is
// below it, and nothing that is installed comes near this depth.
inline constexpr int kMaxDarwinTreeDepth = 128;

// A new directory named `destination_name` with everything in `source_fd`: directories and
// regular files only ("source contains non-regular file %q"), permission bits kept, owned by
// the caller; `created`, when set, runs once the new directory exists and before anything is
// copied into it. On failure the new tree is removed.
base::Result<darwinCreatedDir> copyDarwinTreeAt(int source_fd, int destination_parent_fd,
                                                std::string_view destination_name,
                                                const std::function<base::Status()>& created = {});
base::Status copyDarwinTreeContents(int source_fd, int destination_fd);
// Every entry, then the root itself, owned by uid:gid through descriptors; directories and
// regular files only ("app contains non-regular file %q").
base::Status chownDarwinTreeFD(int root_fd, uid_t uid, gid_t gid);
// Every entry name but "." and "..", sorted in byte order; `fd` stays open and unmoved.
base::Result<std::vector<std::string>> readDarwinDir(int fd);
// Removes the entry and, for a directory, everything in it; a missing entry is success and a
// link is removed itself, never what it points to.
base::Status removeDarwinEntryAt(int parent_fd, std::string_view name);
// Removes the entry so that it is gone in one step: renamed to `aside` (never replacing
// anything; an entry a removal cut short left there goes first), the parent flushed, and only
// then emptied and removed. A crash in between leaves the name absent and the remains under
// `aside`, never a half-emptied entry under the name. A missing entry is success.
base::Status removeDarwinEntryAtOnce(int parent_fd, std::string_view name, std::string_view aside);

}  // namespace trelm::install
