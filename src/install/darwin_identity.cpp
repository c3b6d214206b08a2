/*
 * Reduces a stat result to device, inode and file type, and uses that to tell whether a name in an
 * open folder still refers to the same entry. The three require functions share one lookup, which
 * keeps a missing entry apart from a lookup that failed. Each result describes the moment of the
 * call only, so a caller has to ask again after a step that could change the folder.
 */
#include "install/darwin_identity.h"

#include <fcntl.h>

#include <cerrno>
#include <string>

#include "base/quote.h"
#include "base/system_error.h"
#include "install/darwin_syscalls.h"

namespace trelm::install {

// Permission bits are left out: 0100644 and 0100755 both give the kind 0100000, so a chmod does
// not change the identity.
darwinFileIdentity darwinIdentity(const struct stat& st) {
  return darwinFileIdentity{.dev = platform::DeviceNumberOf(st),
                            .ino = static_cast<std::uint64_t>(st.st_ino),
                            .kind = static_cast<std::uint16_t>(st.st_mode & S_IFMT)};
}

base::Status validateDarwinName(std::string_view name) {
  // Each of these would make fstatat look at something other than a direct entry of the parent.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return base::Fail(
        base::Errorf("invalid directory entry name {}", base::Quote(base::CutForMessage(name))));
  }
  return base::Ok();
}

base::Result<darwinPresence> darwinIdentityAt(int parent_fd, std::string_view name) {
  if (auto valid = validateDarwinName(name); !valid) return base::Fail(valid.error());
  // The view need not end in a null byte, which the system call requires.
  const std::string entry(name);
  struct stat st{};
  if (darwinCalls().fstatat(parent_fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return darwinPresence{};
    return base::Fail(base::PathError("fstatat", entry, errno));
  }
  return darwinPresence{.identity = darwinIdentity(st), .exists = true};
}

base::Status requireDarwinIdentityAt(int parent_fd, std::string_view name,
                                     const darwinFileIdentity& want) {
  auto found = darwinIdentityAt(parent_fd, name);
  if (!found) return base::Fail(found.error());
  // Tested before the identity, since an absent entry carries the zero identity and would
  // otherwise be reported as changed.
  if (!found->exists) return base::Fail(base::Error("entry is missing"));
  if (!found->identity.same(want)) return base::Fail(base::Error("entry identity changed"));
  return base::Ok();
}

// When `existed` is false, `identity` is not looked at.
base::Status requireDarwinOriginalState(int parent_fd, std::string_view name, bool existed,
                                        const darwinFileIdentity& identity) {
  auto found = darwinIdentityAt(parent_fd, name);
  if (!found) return base::Fail(found.error());
  if (existed && (!found->exists || !found->identity.same(identity))) {
    return base::Fail(base::Error("destination identity changed"));
  }
  if (!existed && found->exists) return base::Fail(base::Error("destination appeared"));
  return base::Ok();
}

base::Status requireDarwinEntryAbsent(int parent_fd, std::string_view name) {
  auto found = darwinIdentityAt(parent_fd, name);
  if (!found) return base::Fail(found.error());
  if (found->exists) return base::Fail(base::Error("entry exists"));
  return base::Ok();
}

}  // namespace trelm::install
