#include "cli/leak/process_helpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/defer.h"
#include "base/strings.h"
#include "base/system_error.h"
#include "platform/system_command.h"

namespace trelm::cli {

base::Status openBrowserURL(const base::Context& ctx, const std::string& url) {
  auto ran = platform::RunSystemCommand(ctx, "open", {url});
  if (ran && ran->Success()) return base::Ok();
  const base::Error cause = ran ? ran->Exit().error() : ran.error();
  const std::string output = ran ? std::string(base::TrimSpace(ran->output)) : std::string();
  return base::Fail(base::Errorf("open browser: {}: {}", cause, output));
}

base::Status redirectProcessOutput(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::PathError("open", path, errno));
  base::Defer close_file([fd] { ::close(fd); });
  if (::fchmod(fd, 0600) != 0) return base::Fail(base::PathError("chmod", path, errno));
  for (int target : {STDOUT_FILENO, STDERR_FILENO}) {
    if (::dup2(fd, target) < 0) {
      return base::Fail(base::Errorf("dup2 onto fd {}: {}", target, base::ErrnoError(errno)));
    }
  }
  return base::Ok();
}

}  // namespace trelm::cli
