// Copies out of the snapshot for a restore that no longer has the install transaction's
// memory: every entry created exclusively beside what it restores, with the snapshot's
// permission bits whatever the file-creation mask, and removed again when the copy fails.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string_view>

#include "base/error.h"

namespace trelm::guardian {

// Called once the destination entry exists and before anything is written into it.
using createdHook = std::function<base::Status()>;

// A regular file copied to an absent destination name, flushed to disk: "update_snapshot_invalid"
// for a source of another kind, "update_recovery_residue_present" when the name is taken.
base::Status copyFileBetweenRoots(int source_dir, std::string_view source_name, int destination_dir,
                                  std::string_view destination_name, const createdHook& created = {});
// A folder tree copied to an absent destination name, every entry owned by uid:gid; on failure
// the partial copy is removed.
base::Status copyTreeBetweenRoots(int source_dir, std::string_view source_name, int destination_dir,
                                  std::string_view destination_name, uid_t uid, gid_t gid,
                                  const createdHook& created = {});
// The copy itself: folders and regular files only ("update_snapshot_invalid" for anything else);
// each file owned right after its copy, each folder after its contents.
base::Status copyTreeContents(int source_dir, std::string_view source_name, int destination_dir,
                              std::string_view destination_name, uid_t uid, gid_t gid,
                              const createdHook& created = {});

}  // namespace trelm::guardian
