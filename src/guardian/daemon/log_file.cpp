#include "guardian/daemon/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/defer.h"
#include "base/system_error.h"

namespace trelm::guardian {

base::Status AppendOutputToLogFile(const std::string& path, std::initializer_list<int> fds) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::ErrnoError(errno));
  base::Defer close_fd([fd] { ::close(fd); });
  if (::fchmod(fd, 0600) != 0) return base::Fail(base::ErrnoError(errno));
  for (const int target : fds) {
    if (::dup2(fd, target) < 0) {
      return base::Fail(base::Errorf("dup2 onto fd {}: {}", target, base::ErrnoError(errno)));
    }
  }
  return base::Ok();
}

}  // namespace trelm::guardian
