/*
 * Clears a runtime root by listing its entries, sorting them and removing leftovers and unused
 * versions one at a time. The first removal that fails ends the run, leaving later names in place.
 */
#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "base/system_error.h"
#include "runtimedir/root_files.h"
#include "runtimedir/runtimedir.h"

namespace trelm::runtimedir {
namespace {

base::Result<std::vector<std::string>> listRoot(const std::string& root) {
  DIR* dir = ::opendir(root.c_str());
  if (dir == nullptr) return base::Fail(base::PathError("open", root, errno));
  std::vector<std::string> names;
  while (true) {
    // readdir returns null both at the end and on failure; only a changed errno tells them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // Saved before closedir, which may overwrite errno.
  const int listing_error = errno;
  ::closedir(dir);
  if (listing_error != 0) return base::Fail(base::PathError("readdir", root, listing_error));
  std::sort(names.begin(), names.end());
  return names;
}

bool transient(std::string_view name) { return name.starts_with(".staging-") || name.starts_with(".discard-"); }

}  // namespace

base::Status GC(std::string_view root_path, const std::vector<std::string>& keep) {
  const std::string root(root_path);
  std::set<std::string, std::less<>> kept;
  for (const auto& version : keep) {
    if (ValidateVersionName(version)) kept.insert(version);
  }
  // An unreadable link gives "", which equals no entry, so then only the keep list protects a
  // version.
  const std::string target = readLinkTarget(CurrentLink(root)).value_or("");
  auto names = listRoot(root);
  if (!names) {
    if (base::IsErrno(names.error(), ENOENT)) return base::Ok();
    return base::Fail(names.error());
  }
  for (const std::string& name : *names) {
    if (name == "current") continue;
    // Judged by name alone, so a plain file with a valid version name goes too.
    const bool unused_version = ValidateVersionName(name) && !kept.contains(name) && name != target;
    if (!transient(name) && !unused_version) continue;
    if (auto removed = removeAll(root + "/" + name); !removed) return removed;
  }
  return base::Ok();
}

}  // namespace trelm::runtimedir
