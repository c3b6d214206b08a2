/*
 * Starts the given executable as a process that waits on a pipe and restores once the pipe closes.
 * StartWatchdog runs in the helper and keeps the write end inside the function it returns;
 * RunWatchdog is the other side, reading until that end is closed. The clean-up therefore also
 * runs after an ordinary release.
 */
#include "leakhelper/watchdog.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <thread>
#include <vector>

#include "base/defer.h"
#include "base/system_error.h"
#include "leakhelper/server.h"

extern char** environ;

namespace trelm::leakhelper {
namespace {

constexpr int kKeptFd = 3;

base::Status AddFileActions(posix_spawn_file_actions_t& actions, int input, int keep_fd) {
  // These calls return the error number instead of setting errno, so rc is carried along and the
  // first failure skips the rest. The child performs the actions in this order: descriptor 1 must
  // be open before it is copied to 2.
  int rc = posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  if (rc == 0 && keep_fd >= 0) rc = posix_spawn_file_actions_adddup2(&actions, keep_fd, kKeptFd);
  if (rc != 0) return base::Fail(base::ErrnoError(rc));
  return base::Ok();
}

// The watchdog outlives whatever ends the helper: a session of its own keeps a hang-up or a
// terminal's interrupt for the helper from reaching it.
base::Result<pid_t> Spawn(const std::string& executable, int input, int keep_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  base::Defer free_actions([&] { posix_spawn_file_actions_destroy(&actions); });
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  base::Defer free_attributes([&] { posix_spawnattr_destroy(&attributes); });
  if (auto added = AddFileActions(actions, input, keep_fd); !added) return base::Fail(added.error());
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  std::vector<std::string> args = {executable, "leakcheck-helper", "--watchdog"};
  std::vector<char*> argv;
  // The pointers lead into args, which must stay unchanged until the spawn.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (int rc = posix_spawn(&pid, executable.c_str(), &actions, &attributes, argv.data(), environ); rc != 0) {
    return base::Fail(base::PathError("fork/exec", executable, rc));
  }
  return pid;
}

// Above the standard descriptors, so the spawn's dup2 onto descriptor 3 always clears
// close-on-exec.
base::Result<int> LiftedDuplicate(int fd) {
  const int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  if (lifted < 0) return base::Fail(base::ErrnoError(errno));
  return lifted;
}

}  // namespace

base::Result<ReleaseWatchdog> StartWatchdog(const std::string& executable, int keep_fd) {
  int ends[2];
  // Close-on-exec matters most for the write end: a watchdog that inherited it would hold its own
  // pipe open and never read the end.
  if (::pipe2(ends, O_CLOEXEC) != 0) return base::Fail(base::ErrnoError(errno));
  int kept = -1;
  if (keep_fd >= 0) {
    auto lifted = LiftedDuplicate(keep_fd);
    if (!lifted) {
      ::close(ends[0]);
      ::close(ends[1]);
      return base::Fail(lifted.error());
    }
    kept = *lifted;
  }
  auto pid = Spawn(executable, ends[0], kept);
  ::close(ends[0]);
  // Closes only the duplicate; the caller's keep_fd stays open.
  if (kept >= 0) ::close(kept);
  if (!pid) {
    ::close(ends[1]);
    return base::Fail(pid.error());
  }
  // Reaped on a thread of its own, which ends with the watchdog.
  std::thread([child = *pid] {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  // Shared by all copies of the returned function. The exchange to -1 lets only the first call
  // close the descriptor, so a repeated call cannot close another file that has since been given
  // the same number.
  auto write_end = std::make_shared<std::atomic<int>>(ends[1]);
  return ReleaseWatchdog([write_end] {
    if (const int fd = write_end->exchange(-1); fd >= 0) ::close(fd);
  });
}

void RunWatchdog(int input, Ops& ops) {
  char discard[512];
  for (;;) {
    const ssize_t got = ::read(input, discard, sizeof discard);
    if (got > 0 || (got < 0 && errno == EINTR)) continue;
    // A read error other than an interruption counts as the end too, so the restore still runs.
    break;
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kRestoreLimit);
  (void)ops.Restore(ctx);
  cancel();
}

}  // namespace trelm::leakhelper
