/*
 * Appends its single URL as one line to a file in the state folder, created on first use, and
 * launches nothing.
 */
#include "open_url.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "state_dir.h"

namespace trelm::standin {

int Open(const std::vector<std::string>& args) {
  // A newline inside the argument would read back as a second URL.
  if (args.size() != 1 || args[0].empty() || args[0].find('\n') != std::string::npos) {
    std::fprintf(stderr, "Usage: open <url>\n");
    return 1;
  }
  const std::string path = StandinStateDir() + "/" + kOpenURLsFile;
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::fprintf(stderr, "open: %s: %s\n", path.c_str(), std::strerror(errno));
    return 1;
  }
  const std::string line = args[0] + "\n";
  // URL and newline go out in one appending write; a short write counts as failure.
  const bool whole = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  return whole ? 0 : 1;
}

}  // namespace trelm::standin
