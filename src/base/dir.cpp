/*
 * Creates a folder path prefix by prefix from the left, so parents come before children, then
 * confirms that the result is a folder.
 */
#include "base/dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "base/system_error.h"

namespace trelm::base {

Status MkdirAll(std::string_view path, mode_t mode) {
  std::string current;
  size_t start = 0;
  while (start < path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    current = std::string(path.substr(0, slash));
    start = slash + 1;
    // Skips the empty prefix of an absolute path and repeated slashes: "/a//b" makes only "/a" and
    // "/a//b".
    if (current.empty() || current.back() == '/') continue;
    if (::mkdir(current.c_str(), mode) == 0 || errno == EEXIST) continue;
    return Fail(PathError("mkdir", current, errno));
  }
  // EEXIST above also covers a plain file, so the type of the full path is checked here.
  struct stat info {};
  const std::string whole(path);
  if (::stat(whole.c_str(), &info) != 0) return Fail(PathError("mkdir", whole, errno));
  if (!S_ISDIR(info.st_mode)) return Fail(PathError("mkdir", whole, ENOTDIR));
  return Ok();
}

}  // namespace trelm::base
