#include "bridge/launch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/system_error.h"
#include "bridge/resolve.h"

namespace trelm::bridge {
namespace {

constexpr std::string_view kDamaged =
    "trelm runtime is missing or damaged. Open Trelm.app to install or repair trelm.\n"
    "(trelm 运行时缺失或损坏:请打开 Trelm.app 完成安装或修复。)\n";

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The executable opened and proven again through its descriptor: whatever the path leads
// to now is what gets run, and it must pass the same checks.
base::Result<int> openVerified(const Handover& handover, const std::string& executable) {
  auto fd = handover.Open(executable);
  if (!fd) return fd;
  auto info = handover.StatOpened(*fd);
  base::Status checked = info ? requireRootOwnedInfo(handover.sys, executable, *info, false, true)
                              : base::Status(base::Fail(info.error()));
  if (!checked) {
    ::close(*fd);
    return base::Fail(checked.error());
  }
  return fd;
}

struct Opened {
  std::string executable;
  int fd = -1;
};

base::Result<Opened> resolveAndOpen(const Handover& handover, std::string_view root) {
  auto executable = ResolveExecutable(root, handover.sys);
  if (!executable) return base::Fail(executable.error());
  auto fd = openVerified(handover, *executable);
  if (!fd) return base::Fail(fd.error());
  return Opened{.executable = std::move(*executable), .fd = *fd};
}

}  // namespace

Handover RealHandover() {
  return Handover{
      .sys = RealSys(),
      .Open = [](const std::string& path) -> base::Result<int> {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return base::Fail(base::PathError("open", path, errno));
        return fd;
      },
      .StatOpened = StatDescriptor,
      .Exec = [](int fd, const std::vector<std::string>& argv, char** envp) {
        std::vector<char*> pointers;
        pointers.reserve(argv.size() + 1);
        for (const auto& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
        pointers.push_back(nullptr);
        ::fexecve(fd, pointers.data(), envp);
        return base::ErrnoError(errno);
      },
      .WriteError = [](std::string_view text) { writeAll(STDERR_FILENO, text); },
  };
}

int Launch(const Handover& handover, std::string_view root, const std::vector<std::string>& args, char** envp) {
  auto opened = resolveAndOpen(handover, root);
  if (!opened) {
    handover.WriteError(fmt::format("{}trelm-bridge: {}\n", kDamaged, opened.error().message()));
    return 1;
  }
  // The launcher's own name gives way to the executable's path; the rest is handed on as is.
  std::vector<std::string> argv = {opened->executable};
  if (args.size() > 1) argv.insert(argv.end(), args.begin() + 1, args.end());
  const base::Error failed = handover.Exec(opened->fd, argv, envp);
  ::close(opened->fd);
  handover.WriteError("trelm-bridge: exec " + opened->executable + ": " + failed.message() + "\n");
  return 1;
}

}  // namespace trelm::bridge
