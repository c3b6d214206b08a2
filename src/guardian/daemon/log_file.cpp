/*
 * Points the given descriptors at one log file by opening it, setting its mode and then
 * duplicating it over each target in turn.
 */
#include "guardian/daemon/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/append_file.h"
#include "base/defer.h"
#include "base/system_error.h"

namespace trelm::guardian {

base::Status AppendOutputToLogFile(const std::string& path, std::initializer_list<int> fds) {
  auto opened = base::OpenLogForAppend(path);
  if (!opened) return base::Fail(opened.error());
  const int fd = *opened;
  base::Defer close_fd([fd] { ::close(fd); });
  // A mode given at open applies only to a newly created file, so an existing log is narrowed
  // here.
  if (::fchmod(fd, 0600) != 0) return base::Fail(base::ErrnoError(errno));
  for (const int target : fds) {
    if (::dup2(fd, target) < 0) {
      return base::Fail(base::Errorf("dup2 onto fd {}: {}", target, base::ErrnoError(errno)));
    }
  }
  return base::Ok();
}

}  // namespace trelm::guardian
