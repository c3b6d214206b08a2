// Crashes at every step, for the update's crash matrices: steps run in a traced child that is
// killed (SIGKILL) at the entry of its Nth system call that changes the disk, before the call
// runs, for every N until the steps run through. Every such call counts, the runtime link's
// and the journal's as much as the install transaction's, in whichever thread it is made.
#pragma once

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace trelm::guardian::testing {

// The system calls that can change the disk. Of these, a write to the standard streams or to
// the tracer's own pipe and an open that neither creates nor truncates do not count.
inline constexpr long kDiskCalls[] = {
    SYS_write,     SYS_pwrite64,  SYS_writev,   SYS_open,      SYS_openat,        SYS_mkdir,   SYS_mkdirat,
    SYS_unlink,    SYS_unlinkat,  SYS_rmdir,    SYS_rename,    SYS_renameat,      SYS_renameat2, SYS_chmod,
    SYS_fchmod,    SYS_fchmodat,  SYS_chown,    SYS_fchown,    SYS_lchown,        SYS_fchownat, SYS_symlink,
    SYS_symlinkat, SYS_link,      SYS_linkat,   SYS_fsync,     SYS_fdatasync,     SYS_truncate, SYS_ftruncate,
    SYS_copy_file_range, SYS_sendfile, SYS_utimensat};

inline bool ChangesDisk(long nr, const std::uint64_t (&args)[6], int own_fd) {
  switch (nr) {
    case SYS_write:
    case SYS_pwrite64:
    case SYS_writev: {
      const int fd = static_cast<int>(args[0]);
      return fd != own_fd && fd > STDERR_FILENO;
    }
    case SYS_open:
      return (args[1] & (O_CREAT | O_TRUNC)) != 0;
    case SYS_openat:
      return (args[2] & (O_CREAT | O_TRUNC)) != 0;
    default:
      return true;
  }
}

// Only the disk calls stop the child for the tracer, so that the rest of what it does runs at
// full speed; every thread it starts inherits the filter and is traced too.
inline bool StopAtDiskCalls() {
  std::vector<sock_filter> program = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  for (long nr : kDiskCalls) {
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(nr), 0, 1));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  const sock_fprog filter{.len = static_cast<unsigned short>(program.size()), .filter = program.data()};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) == 0;
}

using crashSteps = std::vector<std::pair<char, std::function<bool()>>>;

// Runs `setup` and then `steps` in a traced child killed at the entry of its `kill_at`th
// disk-changing call of the steps (setup's calls are not counted), in any of its threads.
// Each step first writes its letter to a pipe; returns the letter of the step the child was
// in, or nothing when it ran them all. A step that fails, or a setup that fails, ends the
// child with a failure the test reports.
inline std::optional<char> KilledAt(int kill_at, const std::function<bool()>& setup, const crashSteps& steps) {
  int pipe_fds[2];
  EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(3);
    ::raise(SIGSTOP);
    if (!StopAtDiskCalls()) ::_exit(3);
    if (setup && !setup()) ::_exit(2);
    for (const auto& [letter, step] : steps) {
      if (::write(pipe_fds[1], &letter, 1) != 1 || !step()) ::_exit(1);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSTOPPED(status));
  EXPECT_EQ(::ptrace(PTRACE_SETOPTIONS, child, nullptr,
                     PTRACE_O_TRACESECCOMP | PTRACE_O_TRACECLONE | PTRACE_O_EXITKILL),
            0);
  bool counting = false;
  int changes = 0;
  pid_t stopped = child;
  int deliver = 0;
  while (true) {
    if (::ptrace(PTRACE_CONT, stopped, nullptr, deliver) != 0 && stopped == child) break;
    deliver = 0;
    stopped = ::waitpid(-1, &status, __WALL);
    if (stopped < 0) break;
    if (!WIFSTOPPED(status)) {
      if (stopped == child) break;
      continue;
    }
    const int event = status >> 16;
    if (event == 0) {
      // A signal for the child, except the stop every traced new thread begins with.
      if (WSTOPSIG(status) != SIGSTOP) deliver = WSTOPSIG(status);
      continue;
    }
    if (event != PTRACE_EVENT_SECCOMP) continue;
    __ptrace_syscall_info call{};
    if (::ptrace(PTRACE_GET_SYSCALL_INFO, stopped, sizeof call, &call) <= 0) continue;
    if (call.op != PTRACE_SYSCALL_INFO_SECCOMP) continue;
    const auto nr = static_cast<long>(call.seccomp.nr);
    // The first letter on the pipe: the steps begin.
    if (nr == SYS_write && static_cast<int>(call.seccomp.args[0]) == pipe_fds[1]) counting = true;
    if (counting && ChangesDisk(nr, call.seccomp.args, pipe_fds[1]) && ++changes == kill_at) {
      ::kill(child, SIGKILL);
      while (true) {
        const pid_t gone = ::waitpid(-1, &status, __WALL);
        if (gone < 0 || (gone == child && (WIFSIGNALED(status) || WIFEXITED(status)))) break;
      }
      break;
    }
  }
  std::string letters;
  char letter = 0;
  while (::read(pipe_fds[0], &letter, 1) == 1) letters.push_back(letter);
  ::close(pipe_fds[0]);
  if (WIFEXITED(status)) {
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the steps failed without a crash at " << kill_at
                                      << (WEXITSTATUS(status) == 2 ? " (in the setup)" : "");
    return std::nullopt;
  }
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << kill_at;
  return letters.empty() ? '?' : letters.back();
}

inline std::optional<char> KilledAt(int kill_at, const crashSteps& steps) { return KilledAt(kill_at, nullptr, steps); }

}  // namespace trelm::guardian::testing
