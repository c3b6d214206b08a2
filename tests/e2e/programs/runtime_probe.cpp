// A stand-in runtime version for the launcher's tests: prints its process ID, the file it
// was executed from, its argument vector and its environment (each entry ended by a NUL), and
// when TRELM_PROBE_MARKER names a file, creates it, so a test sees whether it ran at all.
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
  if (const char* marker = std::getenv("TRELM_PROBE_MARKER")) {
    const int fd = ::open(marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
  }
  char exe[PATH_MAX] = {};
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string out = "pid " + std::to_string(::getpid()) + "\nexe " + std::string(exe, n > 0 ? n : 0) + "\n";
  out += "argc " + std::to_string(argc) + "\n";
  for (int i = 0; i < argc; ++i) out.append(argv[i]).push_back('\0');
  int envc = 0;
  while (environ[envc] != nullptr) ++envc;
  out += "\nenvc " + std::to_string(envc) + "\n";
  for (int i = 0; i < envc; ++i) out.append(environ[i]).push_back('\0');
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
