/*
 * Lets open itself refuse a link through O_NOFOLLOW, so no gap lies between check and use; the
 * lstat afterwards only picks the error message.
 */
#include "base/append_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "base/system_error.h"

namespace trelm::base {

Result<int> OpenLogForAppend(std::string_view path, unsigned mode) {
  const std::string name(path);
  const int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                        static_cast<mode_t>(mode));
  if (fd >= 0) return fd;
  // Saved first, because lstat may overwrite errno.
  const int err = errno;
  struct stat link {};
  if (err == ELOOP || (::lstat(name.c_str(), &link) == 0 && S_ISLNK(link.st_mode))) {
    return Fail(Errorf("open {}: refusing to write a log through a symbolic link", name));
  }
  return Fail(PathError("open", name, err));
}

}  // namespace trelm::base
