/*
 * Judges ownership by the effective user, and a directory by one lstat that also checks its type
 * and permission bits.
 */
#include "guardian/update/guardian_owned.h"

#include <unistd.h>

#include <string>

namespace trelm::guardian {

bool ownedByGuardian(const struct stat& st) { return st.st_uid == ::geteuid(); }

base::Status requirePrivateOwnedDirectory(std::string_view path) {
  struct stat st{};
  const std::string p(path);
  // lstat does not follow a final link, so S_ISDIR refuses one; 0700 passes, 0750 fails.
  if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 077) != 0 || !ownedByGuardian(st)) {
    return base::Fail(base::Error("invalid Guardian-owned directory"));
  }
  return base::Ok();
}

}  // namespace trelm::guardian
