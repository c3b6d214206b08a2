#include "runtimedir/root_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>

#include "base/system_error.h"

namespace trelm::runtimedir {

std::optional<std::string> readLinkTarget(const std::string& link) {
  char target[PATH_MAX];
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
  // A target that fills the buffer may have been cut.
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof target) return std::nullopt;
  return std::string(target, static_cast<std::size_t>(n));
}

base::Status removeAll(const std::string& path) {
  std::error_code ec;
  // Links inside are removed themselves, never followed.
  std::filesystem::remove_all(path, ec);
  if (ec) return base::Fail(base::PathError("remove", path, ec.value()));
  return base::Ok();
}

base::Status setMode(const std::string& path, unsigned mode) {
  if (::chmod(path.c_str(), mode) != 0) return base::Fail(base::PathError("chmod", path, errno));
  return base::Ok();
}

}  // namespace trelm::runtimedir
