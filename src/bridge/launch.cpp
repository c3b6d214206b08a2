/*
 * Chooses the trelm executable to run, checks it and turns the current process into it. Launch
 * asks resolveAndOpen for a path and its open descriptor: the version an unfinished update came
 * from is tried first, then the one behind "current". Either candidate is checked by path, opened,
 * and checked again through the descriptor, and that same descriptor is what Exec receives. A
 * failed resolve or exec ends in a message and status 1. RealHandover binds the steps to the
 * system, and tests can bind their own.
 */
#include "bridge/launch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/system_error.h"
#include "bridge/resolve.h"
#include "bridge/unsettled_update.h"

namespace trelm::bridge {
namespace {

constexpr std::string_view kDamaged =
    "trelm runtime is missing or damaged. Open Trelm.app to install or repair trelm.\n"
    "(trelm 运行时缺失或损坏:请打开 Trelm.app 完成安装或修复。)\n";

void writeAll(int fd, std::string_view text) {
  // One write may take only part of the text, so what was written is cut off and the rest goes
  // round again. An interrupted write is retried; another failure, or a write of zero bytes, drops
  // the rest silently.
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
  // A failed stat is turned into a failed Status so that it shares the close below with a failed
  // check.
  base::Status checked = info ? requireRootOwnedInfo(handover.sys, executable, *info, false, true)
                              : base::Status(base::Fail(info.error()));
  if (!checked) {
    ::close(*fd);
    return base::Fail(checked.error());
  }
  return fd;
}

// The path serves as argv[0] and in messages; the descriptor is what gets executed. Nothing closes
// it on destruction, so whoever holds an Opened must close it, as Launch does after a failed exec.
struct Opened {
  std::string executable;
  int fd = -1;
};

// While an unfinished update ends on the version it came from and the current version's
// program does not even answer its version, the version the update came from runs: the
// Guardian launchd starts then finishes the rollback, and every command works meanwhile.
std::optional<Opened> openUnsettledFromVersion(const Handover& handover, std::string_view root, char** envp) {
  // An empty hook turns this fallback off; calling an empty std::function would throw.
  if (!handover.UnsettledFromVersion || !handover.AnswersVersion) return std::nullopt;
  const auto from = handover.UnsettledFromVersion();
  if (!from) return std::nullopt;
  auto executable = ResolveVersionExecutable(root, *from, handover.sys);
  if (!executable) return std::nullopt;
  auto current = ResolveExecutable(root, handover.sys);
  // A current version that does not resolve counts as not running, so the fallback goes on.
  // Comparing paths first avoids starting a program for nothing: with from "v1" and current -> v1,
  // both are <root>/v1/trelm.
  if (current && (*current == *executable || handover.AnswersVersion(*current, envp))) return std::nullopt;
  auto fd = openVerified(handover, *executable);
  // No error is reported here, because resolveAndOpen then tries current and reports on that
  // instead.
  if (!fd) return std::nullopt;
  handover.WriteError(fmt::format(
      "trelm-bridge: the current version does not run and an update from {} is unfinished, so {} runs until it "
      "is settled\n",
      *from, *from));
  return Opened{.executable = std::move(*executable), .fd = *fd};
}

base::Result<Opened> resolveAndOpen(const Handover& handover, std::string_view root, char** envp) {
  if (auto from = openUnsettledFromVersion(handover, root, envp)) return std::move(*from);
  auto executable = ResolveExecutable(root, handover.sys);
  if (!executable) return base::Fail(executable.error());
  auto fd = openVerified(handover, *executable);
  if (!fd) return base::Fail(fd.error());
  return Opened{.executable = std::move(*executable), .fd = *fd};
}

// A program that answers its version takes milliseconds; a cold disk may take a few seconds.
constexpr std::chrono::milliseconds kAnswerBound{5000};

}  // namespace

bool ProgramAnswersVersion(const std::string& executable, char** envp, std::chrono::milliseconds bound) {
  int out[2];
  // Close-on-exec keeps both pipe ends out of the started program; the dup2 copy on standard
  // output does not inherit the flag and stays open.
  if (::pipe2(out, O_CLOEXEC) != 0) return false;
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return false;
  }
  if (child == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDERR_FILENO);
    }
    ::dup2(out[1], STDOUT_FILENO);
    char* argv[] = {const_cast<char*>(executable.c_str()), const_cast<char*>("--version"), nullptr};
    ::execve(executable.c_str(), argv, envp);
    ::_exit(127);
  }
  ::close(out[1]);
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // The size limit ends the reading of a program that never stops writing; the text looked for is
  // at the very start.
  while (answer.size() < 256) {
    // The time left is worked out afresh on each pass, so output arriving in small pieces cannot
    // stretch the bound.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd readable{.fd = out[0], .events = POLLIN, .revents = 0};
    if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) break;
    char chunk[256];
    const ssize_t n = ::read(out[0], chunk, sizeof chunk);
    if (n <= 0) break;
    answer.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  // Output can end just before the process does, so up to 20 further looks 10 ms apart follow:
  // about 200 ms on top of the bound.
  pid_t ended = ::waitpid(child, &status, WNOHANG);
  for (int i = 0; ended == 0 && i < 20; ++i) {
    ::usleep(10000);
    ended = ::waitpid(child, &status, WNOHANG);
  }
  if (ended == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return false;
  }
  // The status matters as well as the text: a failed execve leaves the child with 127, which
  // counts as no answer.
  return ended == child && WIFEXITED(status) && WEXITSTATUS(status) == 0 && answer.starts_with("trelm version ");
}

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
        // The pointers borrow the strings of argv, which outlive the call; the extra slot holds
        // the null that ends the list.
        pointers.reserve(argv.size() + 1);
        for (const auto& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
        pointers.push_back(nullptr);
        ::fexecve(fd, pointers.data(), envp);
        return base::ErrnoError(errno);
      },
      .WriteError = [](std::string_view text) { writeAll(STDERR_FILENO, text); },
      .UnsettledFromVersion = []() -> std::optional<std::string> {
        auto journal = ReadRootsJournal(RealSys(), std::string(kUpdateJournal));
        // A journal that cannot be read counts as no unfinished update, so the launch goes on with
        // current.
        return journal ? VersionToRollBackTo(*journal) : std::nullopt;
      },
      .AnswersVersion = [](const std::string& executable, char** envp) {
        return ProgramAnswersVersion(executable, envp, kAnswerBound);
      },
  };
}

int Launch(const Handover& handover, std::string_view root, const std::vector<std::string>& args, char** envp) {
  auto opened = resolveAndOpen(handover, root, envp);
  if (!opened) {
    handover.WriteError(fmt::format("{}trelm-bridge: {}\n", kDamaged, opened.error().message()));
    return 1;
  }
  // The launcher's own name gives way to the executable's path; the rest is handed on as is.
  std::vector<std::string> argv = {opened->executable};
  // The size check also covers an empty args, where begin() + 1 would be out of range. {"trelm",
  // "status"} becomes {"<root>/v1/trelm", "status"}.
  if (args.size() > 1) argv.insert(argv.end(), args.begin() + 1, args.end());
  const base::Error failed = handover.Exec(opened->fd, argv, envp);
  ::close(opened->fd);
  handover.WriteError("trelm-bridge: exec " + opened->executable + ": " + failed.message() + "\n");
  return 1;
}

}  // namespace trelm::bridge
