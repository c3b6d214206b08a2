// Opening directories and files for root's file operations: one entry name at a time relative
// to an open directory, never through a symbolic link, and an absolute path only by walking
// it from "/" that way. A retained directory stays open for a whole transaction and can prove
// that its recorded path still leads to it.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "install/darwin_identity.h"

namespace trelm::install {

// An open descriptor and what fstat said of it. The caller closes the descriptor.
struct darwinOpened {
  int fd = -1;
  struct stat st{};
};

// Read-only, O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC: "entry %q is not a directory" for anything else.
base::Result<darwinOpened> openDarwinDirAt(int parent_fd, std::string_view name);
// Read-only, O_NOFOLLOW | O_CLOEXEC: "entry %q is not a regular file" for anything else.
base::Result<darwinOpened> openDarwinFileAt(int parent_fd, std::string_view name);
// A clean absolute path walked from "/" component by component, none of them a link.
base::Result<darwinOpened> openDarwinAbsoluteDir(std::string_view path);

struct darwinRetainedDir {
  int fd = -1;
  // The clean absolute path by which it was opened.
  std::string path;
  darwinFileIdentity identity;
};

// The failure of the walk is returned unchanged (no descriptor is left open).
base::Result<darwinRetainedDir> openDarwinRetainedDir(std::string_view path);
// The retained descriptor is still that directory and walking its path again from "/"
// reaches that same directory.
base::Status verifyPathIdentity(const darwinRetainedDir& dir);

}  // namespace trelm::install
