/*
 * Prints the owner of the console for one exact argument list and refuses any other with status 1.
 * Text from the state file wins over the real device, which is consulted only when that file
 * cannot be read.
 */
#include "console_stat.h"

#include <sys/stat.h>

#include <cstdio>

#include "base/file.h"
#include "state_dir.h"

namespace trelm::standin {

int Stat(const std::vector<std::string>& args) {
  if (args != std::vector<std::string>{"-f", "%u", "/dev/console"}) {
    std::fprintf(stderr, "stat: only \"stat -f %%u /dev/console\" is answered here\n");
    return 1;
  }
  // Whether the read succeeds decides, not what was read: an empty file still counts as an answer
  // and prints nothing.
  if (auto named = base::ReadFileLimited(StandinStateDir() + "/" + kConsoleUserFile, 256)) {
    std::fputs(named->c_str(), stdout);
    return 0;
  }
  struct stat st{};
  if (::stat("/dev/console", &st) != 0) {
    std::fprintf(stderr, "stat: /dev/console: stat: No such file or directory\n");
    return 1;
  }
  std::printf("%u\n", static_cast<unsigned>(st.st_uid));
  return 0;
}

}  // namespace trelm::standin
