/*
 * Starts the Core as a child process, with its output sent to a log, and opens handles on
 * processes that already run. Both paths hold a pidfd, which stays tied to one process, where a
 * bare PID can be reused. Start opens the log, spawns the child and takes its pidfd before handing
 * out an ExecStartedProcess, through which the caller kills and reaps it. Open yields a
 * PidfdHandle, which can do no more than wait for the end.
 */
#include "guardian/process/os_operations.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/append_file.h"
#include "base/defer.h"
#include "base/log.h"
#include "base/process.h"
#include "base/system_error.h"

namespace trelm::guardian {

base::Result<int> OpenCoreLog(std::string_view path, std::int64_t size_limit) {
  if (path.empty()) return base::Fail(base::Error("core log path not configured on this platform"));
  const std::string name(path);
  // Only a file of the log's own is rotated; a link in its place is refused by the open.
  struct stat info {};
  // The rename replaces an earlier ".1", so one old log is kept. If it fails, the log goes on
  // growing past the limit and is not given up.
  if (::lstat(name.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= size_limit) {
    (void)::rename(name.c_str(), (name + ".1").c_str());
  }
  return base::OpenLogForAppend(name);
}

namespace {

// Owns the pidfd and closes it at the end. Destruction neither kills nor reaps the child, so Wait
// has to be called or it remains a zombie after it exits.
class ExecStartedProcess final : public StartedProcess {
 public:
  ExecStartedProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  ~ExecStartedProcess() override {
    if (pidfd_ >= 0) ::close(pidfd_);
  }

  std::int64_t PID() const override { return pid_; }

  base::Status Terminate() override {
    // The pidfd names this child even after it was reaped, so a PID taken over by another
    // process is never signalled.
    if (::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) != 0) {
      return base::Fail(base::Wrap(base::ErrnoError(errno), "kill"));
    }
    return base::Ok();
  }

  // Reaps the child once and keeps the outcome for later calls, since a second waitpid on the same
  // child would fail. The lock is held during the blocking wait, so concurrent callers queue up
  // and get the same result. Terminate does not take it and can therefore end a child that another
  // thread is waiting for.
  base::Status Wait() override {
    std::lock_guard lock(wait_mu_);
    if (!waited_) {
      int status = 0;
      pid_t got;
      while ((got = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
      }
      waited_ = true;
      if (got < 0) {
        result_ = base::Fail(base::Wrap(base::ErrnoError(errno), "wait"));
      } else if (WIFSIGNALED(status)) {
        result_ = base::Fail(base::Error("signal: " + base::SignalName(WTERMSIG(status))));
      } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        result_ = base::Fail(base::Errorf("exit status {}", WEXITSTATUS(status)));
      }
    }
    return result_;
  }

 private:
  const pid_t pid_;
  const int pidfd_;
  std::mutex wait_mu_;
  bool waited_ = false;
  base::Status result_;
};

class PidfdHandle final : public ProcessHandle {
 public:
  explicit PidfdHandle(int pidfd) : pidfd_(pidfd) {}
  // Closes without a check, so the constructor must be given a valid descriptor; Open makes sure
  // of that.
  ~PidfdHandle() override { ::close(pidfd_); }
  void AwaitEnd() override {
    // A pidfd becomes readable when its process terminates. This works for processes that are not
    // children of this one, which waitpid cannot wait for.
    pollfd ended{.fd = pidfd_, .events = POLLIN, .revents = 0};
    while (::poll(&ended, 1, -1) < 0 && errno == EINTR) {
    }
  }

 private:
  const int pidfd_;
};

// The pointers borrow the strings' own buffers, so texts must stay alive and unchanged while they
// are in use. The closing null is how posix_spawn finds the end of the list.
std::vector<char*> CStrings(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (const auto& text : texts) out.push_back(const_cast<char*>(text.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

base::Result<std::unique_ptr<ProcessHandle>> OSProcessOperations::Open(std::int64_t pid) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (pidfd < 0) {
    if (errno == ESRCH) return base::Fail(NotRunning(fmt::format("PID {}", pid)));
    return base::Fail(base::Errorf("pidfd_open PID {}: {}", pid, base::ErrnoError(errno)));
  }
  return std::unique_ptr<ProcessHandle>(std::make_unique<PidfdHandle>(pidfd));
}

base::Result<std::shared_ptr<StartedProcess>> OSProcessOperations::Start(
    const std::string& executable, const std::vector<std::string>& args,
    const std::vector<std::string>& env) {
  const std::string log_path = log_path_.empty() ? std::string(kDefaultCoreLogPath) : log_path_;
  int log_fd = -1;
  if (auto opened = OpenCoreLog(log_path, kCoreLogMaxBytes)) {
    log_fd = *opened;
  } else {
    // A log that cannot be opened does not prevent the start; the child then inherits this
    // process's stdout and stderr.
    base::Log("guardian_core_log_unavailable path={} err={}", log_path, opened.error());
  }
  // Closes this process's copy on each way out; the child writes through its own duplicates.
  base::Defer close_log([&] {
    if (log_fd >= 0) ::close(log_fd);
  });

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  base::Defer destroy_actions([&] { posix_spawn_file_actions_destroy(&actions); });
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (log_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, log_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, log_fd, STDERR_FILENO);
  }
  // Actions run in the order they were added. The log must be duplicated onto descriptors 1 and 2
  // first, because this closes everything from 3 up, normally the original log descriptor too.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  base::Defer destroy_attr([&] { posix_spawnattr_destroy(&attr); });
  // The Core starts with every signal at its default and none blocked, whatever this
  // process's threads have masked.
  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&attr, &signals);
  sigfillset(&signals);
  // The action of SIGKILL and SIGSTOP cannot be changed, so they are left out of the set to reset.
  sigdelset(&signals, SIGKILL);
  sigdelset(&signals, SIGSTOP);
  posix_spawnattr_setsigdefault(&attr, &signals);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv = {executable};
  argv.insert(argv.end(), args.begin(), args.end());
  // Both pointer lists refer to argv and env, so argv must not be changed between here and the
  // spawn.
  auto c_argv = CStrings(argv);
  auto c_env = CStrings(env);
  pid_t pid = 0;
  // posix_spawn returns the error number itself, so err is used here and not errno.
  if (const int err = ::posix_spawn(&pid, executable.c_str(), &actions, &attr, c_argv.data(),
                                    c_env.data());
      err != 0) {
    return base::Fail(base::Errorf("fork/exec {}: {}", executable, base::ErrnoError(err)));
  }
  // The child has not been waited for yet, and an unreaped child keeps its PID, so this opens the
  // right process even if it has already exited.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    // Without a handle that cannot hit another process the child is not kept.
    const int err = errno;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return base::Fail(base::Errorf("fork/exec {}: pidfd_open: {}", executable, base::ErrnoError(err)));
  }
  return std::shared_ptr<StartedProcess>(std::make_shared<ExecStartedProcess>(pid, pidfd));
}

}  // namespace trelm::guardian
