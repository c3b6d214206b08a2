// Creating entries for root's file operations: always exclusively (an existing entry of any
// kind, a symbolic link included, makes the creation fail), re-identified once made, and
// removed again when a later step fails, so a failed operation leaves nothing under its name.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string_view>

#include "base/error.h"
#include "install/darwin_identity.h"

namespace trelm::install {

struct darwinCreatedDir {
  // Open; the caller closes it.
  int fd = -1;
  darwinFileIdentity identity;
};

// A new directory with exactly `mode` (the umask does not narrow it); one swapped in by
// someone else between creation and open is refused ("new directory %q was substituted",
// "new directory %q changed during open") and removed.
base::Result<darwinCreatedDir> createDarwinDirAt(int parent_fd, std::string_view name, mode_t mode);
// A new regular file holding `data` with exactly `mode`; not flushed to disk. `created`, when
// set, runs once the file exists and before a byte is written, and its failure removes the file.
base::Result<darwinFileIdentity> writeDarwinFileAt(int parent_fd, std::string_view name,
                                                   std::string_view data, mode_t mode,
                                                   const std::function<base::Status()>& created = {});
// Writes until every byte is written; a write of 0 bytes is "short write".
base::Status writeDarwinFD(int fd, std::string_view data);
// A new regular file with the bytes of `source_fd` from its current position to its end;
// `created`, when set, runs once the file exists and before a byte is written, and its
// failure removes the file.
base::Result<darwinFileIdentity> copyDarwinFileFDAt(int source_fd, int destination_parent_fd,
                                                    std::string_view destination_name, mode_t mode,
                                                    const std::function<base::Status()>& created = {});

}  // namespace trelm::install
