/*
 * Combines a presence check of two paths with runtimedir::Current; the public entry point supplies
 * the fixed paths, the At form takes the caller's.
 */
#include "install/unified_layout.h"

#include <sys/stat.h>

#include <string>

#include "install/guardian_unit.h"
#include "runtimedir/runtimedir.h"

namespace trelm::install {
namespace {

bool Exists(std::string_view path) {
  // lstat does not follow links, so a dangling symlink still counts as present.
  struct stat info {};
  return ::lstat(std::string(path).c_str(), &info) == 0;
}

}  // namespace

bool unifiedLayoutDegradedAt(std::string_view runtime_root, std::string_view app_bundle) {
  if (!Exists(runtime_root) && !Exists(app_bundle)) return false;
  return !runtimedir::Current(runtime_root).has_value();
}

bool UnifiedLayoutDegraded() { return unifiedLayoutDegradedAt(kRuntimeRoot, kAppBundlePath); }

}  // namespace trelm::install
