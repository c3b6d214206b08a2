/*
 * Judges a hook by owner, file kind and mode bits; the directory must pass as well, because write
 * access to it is enough to replace the file.
 */
#include "guardian/routerhook/trust.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace trelm::guardian {

bool OwnedAndNotWritableByOthers(const std::string& path, FileKind kind, uid_t owner) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return false;
  const bool kind_ok = kind == FileKind::kRegular ? S_ISREG(st.st_mode) : S_ISDIR(st.st_mode);
  if (!kind_ok) return false;
  if (st.st_uid != owner) return false;
  // 0755 passes, 0775 fails on the group bit.
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool RouterModeHookTrusted(const std::string& hook_path) {
  const uid_t self = ::geteuid();
  const std::filesystem::path parent = std::filesystem::path(hook_path).parent_path();
  // A bare file name has an empty parent, which lstat cannot look up, so "." takes its place.
  const std::string dir = parent.empty() ? std::filesystem::path(".").string() : parent.string();
  return OwnedAndNotWritableByOthers(hook_path, FileKind::kRegular, self) &&
         OwnedAndNotWritableByOthers(dir, FileKind::kDirectory, self);
}

}  // namespace trelm::guardian
