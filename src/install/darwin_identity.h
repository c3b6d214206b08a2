// What makes two directory entries the same file, the entry-name rule, and the presence
// checks that root's file operations make before and after each step. Every stat here is
// relative to a parent descriptor and never follows a symbolic link: a link is seen as itself.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "platform/file_system.h"

namespace trelm::install {

struct darwinFileIdentity {
  platform::DeviceNumber dev = 0;
  std::uint64_t ino = 0;
  // The file-type bits of the mode (mode & 0170000).
  std::uint16_t kind = 0;

  bool same(const darwinFileIdentity& other) const {
    return dev == other.dev && ino == other.ino && kind == other.kind;
  }
  // An identity that was never recorded.
  bool zero() const { return dev == 0 && ino == 0 && kind == 0; }
};

darwinFileIdentity darwinIdentity(const struct stat& st);

// Non-empty, not "." or "..", no "/": "invalid directory entry name %q" otherwise.
base::Status validateDarwinName(std::string_view name);

struct darwinPresence {
  darwinFileIdentity identity;
  bool exists = false;
};

// A missing entry is (zero identity, absent) without a failure; other stat failures are
// returned as they are.
base::Result<darwinPresence> darwinIdentityAt(int parent_fd, std::string_view name);
// "entry is missing" or "entry identity changed" unless the entry is exactly `want`.
base::Status requireDarwinIdentityAt(int parent_fd, std::string_view name,
                                     const darwinFileIdentity& want);
// The entry as it was found before a step: present with `identity` when it existed
// ("destination identity changed"), absent when it did not ("destination appeared").
base::Status requireDarwinOriginalState(int parent_fd, std::string_view name, bool existed,
                                        const darwinFileIdentity& identity);
// "entry exists" for an entry of any kind.
base::Status requireDarwinEntryAbsent(int parent_fd, std::string_view name);

}  // namespace trelm::install
