#include "base/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "base/defer.h"
#include "base/quote.h"
#include "base/system_error.h"
#include "base/thread.h"

extern char** environ;

namespace trelm::base {

namespace {

// Both ends of a pipe, closed on destruction unless released.
struct Pipe {
  int read_end = -1;
  int write_end = -1;
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  void CloseRead() {
    if (read_end >= 0) ::close(read_end);
    read_end = -1;
  }
  void CloseWrite() {
    if (write_end >= 0) ::close(write_end);
    write_end = -1;
  }
  Status Open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Wrap(ErrnoError(errno), "pipe"));
    read_end = fds[0];
    write_end = fds[1];
    return Ok();
  }
  int ReleaseRead() { return std::exchange(read_end, -1); }
  int ReleaseWrite() { return std::exchange(write_end, -1); }
};

bool IsExecutableFile(const std::string& path, int* err) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    *err = errno;
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    *err = EISDIR;
    return false;
  }
  if (!S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0) {
    *err = EACCES;
    return false;
  }
  return true;
}

Error ExecError(std::string_view name, Error cause) {
  return Errorf("exec: {}: {}", Quote(name), cause);
}

std::string EnvKey(const std::string& entry) { return entry.substr(0, entry.find('=')); }

std::vector<std::string> BuildEnvironment(const ProcessSpec& spec) {
  std::vector<std::string> env;
  if (spec.env) {
    env = *spec.env;
  } else {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      env.emplace_back(*entry);
    }
  }
  for (const auto& added : spec.env_add) {
    auto key = EnvKey(added);
    std::erase_if(env, [&](const std::string& entry) { return EnvKey(entry) == key; });
    env.push_back(added);
  }
  return env;
}

std::vector<char*> CStrings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// Splits a byte stream into lines for an Output::Lines callback.
class LineSplitter {
 public:
  LineSplitter(std::function<void(std::string_view)> on_line, std::size_t max_line)
      : on_line_(std::move(on_line)), max_line_(max_line == 0 ? 4096 : max_line) {}

  void Feed(std::string_view data) {
    pending_.append(data);
    std::size_t start = 0;
    while (true) {
      auto newline = pending_.find('\n', start);
      std::size_t limit = start + max_line_;
      if (newline != std::string::npos && newline <= limit) {
        on_line_(std::string_view(pending_).substr(start, newline - start));
        start = newline + 1;
      } else if (pending_.size() - start >= max_line_) {
        on_line_(std::string_view(pending_).substr(start, max_line_));
        start = limit;
      } else {
        break;
      }
    }
    pending_.erase(0, start);
  }
  void Finish() {
    if (!pending_.empty()) on_line_(pending_);
    pending_.clear();
  }

 private:
  std::function<void(std::string_view)> on_line_;
  std::size_t max_line_;
  std::string pending_;
};

}  // namespace

std::string SignalName(int sig) {
  static constexpr std::array<std::string_view, 32> kNames = {
      "",
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && sig < static_cast<int>(kNames.size())) return std::string(kNames[sig]);
  return fmt::format("signal {}", sig);
}

Status ProcessResult::Exit() const {
  if (Success()) return Ok();
  std::string text =
      term_signal != 0
          ? fmt::format("signal: {}{}", SignalName(term_signal), core_dumped ? " (core dumped)" : "")
          : fmt::format("exit status {}", exit_code);
  Error err(std::move(text));
  err.WithDetail(ExitInfo{exit_code, term_signal});
  return Fail(std::move(err));
}

Result<std::string> LookPath(std::string_view name) {
  std::string file(name);
  int err = 0;
  if (file.find('/') != std::string::npos) {
    if (IsExecutableFile(file, &err)) return file;
    return Fail(ExecError(name, PathError("stat", file, err)));
  }
  const char* path_env = std::getenv("PATH");
  std::string_view dirs = path_env != nullptr ? path_env : "";
  while (!dirs.empty() || path_env != nullptr) {
    auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    // Relative entries (empty means ".") would run whatever the current folder holds.
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = dir + "/" + file;
      if (IsExecutableFile(candidate, &err)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return Fail(ExecError(name, Error(ErrNotFound)));
}

// ---- Process ----

namespace {

// One pipe between this process and the child that the watcher serves: bytes for the child's
// standard input, or its standard output or error to collect.
struct ChildStream {
  int fd = -1;
  bool to_child = false;
  std::string rest;  // standard input not yet written
  std::optional<LineSplitter> lines;
  std::string* sink = nullptr;  // collected output when not split into lines

  // Moves what the pipe is ready for; false once the stream has ended.
  bool Serve() { return to_child ? Write() : Read(); }
  // Takes what the child already wrote, without waiting for more.
  void Drain() {
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    while (!to_child && ::poll(&ready, 1, 0) > 0 && Read()) {
    }
  }
  // Closes the pipe, handing over a last unterminated line.
  void Finish() {
    ::close(fd);
    if (lines) lines->Finish();
  }

 private:
  bool Read() {
    std::array<char, 16384> buffer;
    const auto n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) return errno == EINTR || errno == EAGAIN;
    if (n == 0) return false;
    const std::string_view data(buffer.data(), static_cast<std::size_t>(n));
    if (lines) {
      lines->Feed(data);
    } else {
      sink->append(data);
    }
    return true;
  }

  // A child that exits without reading makes the write fail with EPIPE; the SIGPIPE that
  // comes with it is blocked on the watcher thread and consumed here.
  bool Write() {
    const auto n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) return true;
      if (errno == EPIPE) {
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        timespec zero{};
        sigtimedwait(&pipe_signal, nullptr, &zero);
      }
      return false;
    }
    rest.erase(0, static_cast<std::size_t>(n));
    return !rest.empty();
  }
};

void BlockPipeSignal() {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
}

}  // namespace

struct Process::State {
  pid_t pid = -1;
  int pidfd = -1;  // readable once the child has exited
  bool own_group = false;
  std::function<void(int pid)> on_exit;

  std::mutex mu;  // guards the fields below and every signal sent (no signal after reaping)
  std::condition_variable reaped_cv;
  bool reaped = false;
  int wait_status = 0;
  bool killed_by_context = false;
  // After a kill, descendants that kept the pipes open are not waited for.
  bool abandon_streams = false;

  Pipe wake;  // written to make the watcher stop waiting on descendants' pipes
  // One thread waits for the child's exit and serves its pipes, whatever their number.
  Thread watcher;
  std::string output;
  std::string error_output;
  DoneRegistration on_done;
  std::function<void()> on_end;  // guarded by mu; told once the watcher is done
  bool ended = false;            // guarded by mu

  std::mutex wait_mu;  // one Wait collects the result
  std::optional<ProcessResult> result;

  void Wake() {
    char byte = 1;
    [[maybe_unused]] auto n = ::write(wake.write_end, &byte, 1);
  }

  int Target(bool group) const { return group && own_group ? -pid : pid; }

  // Sends sig unless the child has been reaped (its PID could belong to another process).
  Status SendLocked(int sig, bool group) {
    if (reaped) return Ok();
    if (::kill(Target(group), sig) != 0 && errno != ESRCH) {
      return Fail(Errorf("kill {}: {}", pid, ErrnoError(errno)));
    }
    return Ok();
  }

  ~State() {
    if (pidfd >= 0) ::close(pidfd);
  }

  // Reaps under mu, so that no signal can race the reuse of the PID. The exit hook runs first,
  // while the exited child still holds its PID and its process group's ID.
  void Reap() {
    if (on_exit) on_exit(pid);
    std::lock_guard lock(mu);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    wait_status = status;
    reaped = true;
    reaped_cv.notify_all();
  }

  bool AbandoningStreams() {
    std::lock_guard lock(mu);
    return abandon_streams;
  }

  // Until the child is reaped and every pipe has ended; a wake, or a kill once the child is
  // reaped, leaves the pipes that descendants keep open.
  void Watch(std::vector<ChildStream> streams) {
    BlockPipeSignal();
    bool exited = false;
    while (!exited || !streams.empty()) {
      // A negative descriptor is left out: the handle of a reaped child and the wake, which
      // stays readable, would wake the poll at once.
      std::vector<pollfd> fds{{exited ? -1 : pidfd, POLLIN, 0},
                              {streams.empty() ? -1 : wake.read_end, POLLIN, 0}};
      for (const ChildStream& stream : streams) {
        fds.push_back({stream.fd, static_cast<short>(stream.to_child ? POLLOUT : POLLIN), 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        // Nothing to wait on any more: the pipes are left, the child is still reaped.
        LeaveStreams(streams);
        if (!exited) Reap();
        break;
      }
      if (fds[0].revents != 0) {
        Reap();
        exited = true;
      }
      if (fds[1].revents != 0 || (exited && AbandoningStreams())) {
        LeaveStreams(streams);
        continue;
      }
      ServeReady(streams, fds);
    }
    End();
  }

  // Ends every pipe with what has already arrived through it.
  static void LeaveStreams(std::vector<ChildStream>& streams) {
    for (ChildStream& stream : streams) {
      stream.Drain();
      stream.Finish();
    }
    streams.clear();
  }

  // `fds` holds the streams' descriptors after the child's handle and the wake.
  static void ServeReady(std::vector<ChildStream>& streams, const std::vector<pollfd>& fds) {
    std::vector<ChildStream> open;
    for (std::size_t i = 0; i < streams.size(); ++i) {
      if (fds[2 + i].revents == 0 || streams[i].Serve()) {
        open.push_back(std::move(streams[i]));
      } else {
        streams[i].Finish();
      }
    }
    streams = std::move(open);
  }

  void End() {
    std::function<void()> notify;
    {
      std::lock_guard lock(mu);
      ended = true;
      notify = std::move(on_end);
    }
    if (notify) notify();
  }
};

Process::Process(std::shared_ptr<State> state) : state_(std::move(state)) {}

Process::~Process() {
  {
    std::lock_guard lock(state_->mu);
    state_->abandon_streams = true;
    (void)state_->SendLocked(SIGKILL, true);
  }
  state_->Wake();
  Wait();
}

int Process::pid() const { return state_->pid; }

bool Process::Running() const {
  std::lock_guard lock(state_->mu);
  return !state_->reaped;
}

Status Process::Signal(int sig) {
  std::lock_guard lock(state_->mu);
  return state_->SendLocked(sig, false);
}

Status Process::SignalGroup(int sig) {
  std::lock_guard lock(state_->mu);
  return state_->SendLocked(sig, true);
}

Status Process::Kill() {
  std::lock_guard lock(state_->mu);
  state_->abandon_streams = true;
  return state_->SendLocked(SIGKILL, true);
}

ProcessResult Process::Wait() {
  State& state = *state_;
  std::lock_guard wait_lock(state.wait_mu);
  if (state.result) return *state.result;
  {
    std::unique_lock lock(state.mu);
    state.reaped_cv.wait(lock, [&] { return state.reaped; });
  }
  if (state.watcher.Joinable()) state.watcher.Join();
  state.on_done.Release();

  ProcessResult result;
  int status = state.wait_status;
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
    result.core_dumped = WCOREDUMP(status);
  }
  result.output = std::move(state.output);
  result.error_output = std::move(state.error_output);
  {
    std::lock_guard lock(state.mu);
    result.context_ended = state.killed_by_context;
  }
  state.result = result;
  return result;
}

void Process::OnEnd(std::function<void()> fn) {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->ended) {
      state_->on_end = std::move(fn);
      return;
    }
  }
  fn();
}

Result<ProcessResult> Process::Wait(const Context& ctx) {
  State& state = *state_;
  {
    auto wake = ctx.OnDone([&state] {
      std::lock_guard lock(state.mu);
      state.reaped_cv.notify_all();
    });
    std::unique_lock lock(state.mu);
    state.reaped_cv.wait(lock, [&] { return state.reaped || ctx.Done(); });
    if (!state.reaped) return Fail(*ctx.Err());
  }
  return Wait();
}

namespace {

// One descriptor the child sets up before exec: `target` becomes a copy of `source`, or the
// null device opened with `null_flags` when `source` is -1.
struct FdStep {
  int target = -1;
  int source = -1;
  int null_flags = 0;
};

// What the child sets up before exec, in this order: its process group, signals, the
// descriptors, the working directory; every other descriptor is closed. Prepared before the
// start, so that the child of a fork only makes system calls.
struct ChildSetup {
  std::vector<FdStep> fds;
  std::string dir;
  bool own_group = false;
  bool die_with_parent = false;
  std::vector<int> blocked_signals;  // blocked when exec starts the program
};

// Adds the step that gives the child descriptor `target` per `out`; `pipe` receives the read
// end to collect from when the output is captured.
Status AddOutput(ChildSetup& setup, const Output& out, int target, Pipe& pipe) {
  switch (out.kind) {
    case Output::Kind::kDiscard:
      setup.fds.push_back({.target = target, .null_flags = O_WRONLY});
      break;
    case Output::Kind::kInherit:
      break;
    case Output::Kind::kFd:
      setup.fds.push_back({.target = target, .source = out.fd});
      break;
    case Output::Kind::kCapture:
    case Output::Kind::kLines:
      if (auto opened = pipe.Open(); !opened) return opened;
      setup.fds.push_back({.target = target, .source = pipe.write_end});
      break;
    case Output::Kind::kStdout:
      setup.fds.push_back({.target = target, .source = STDOUT_FILENO});
      break;
  }
  return Ok();
}

// The system's spawn, which does not copy this process's memory. An errno value on failure.
int SpawnPosix(const ChildSetup& setup, const std::string& path, char* const argv[],
               char* const envp[], pid_t* pid) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  Defer destroy_actions([&] { posix_spawn_file_actions_destroy(&actions); });
  for (const FdStep& step : setup.fds) {
    if (step.source < 0) {
      posix_spawn_file_actions_addopen(&actions, step.target, "/dev/null", step.null_flags, 0);
    } else {
      posix_spawn_file_actions_adddup2(&actions, step.source, step.target);
    }
  }
  if (!setup.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, setup.dir.c_str());
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  Defer destroy_attr([&] { posix_spawnattr_destroy(&attr); });
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (setup.own_group) flags |= POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setflags(&attr, flags);
  sigset_t signals;
  sigemptyset(&signals);
  for (int blocked : setup.blocked_signals) sigaddset(&signals, blocked);
  posix_spawnattr_setsigmask(&attr, &signals);
  sigfillset(&signals);
  posix_spawnattr_setsigdefault(&attr, &signals);
  posix_spawnattr_setpgroup(&attr, 0);
  return ::posix_spawn(pid, path.c_str(), &actions, &attr, argv, envp);
}

// Ends the child of SpawnForked, sending errno back through `report`.
[[noreturn]] void FailForkedChild(int report) {
  const int err = errno;
  [[maybe_unused]] auto n = ::write(report, &err, sizeof err);
  ::_exit(127);
}

// The child of SpawnForked, from fork to exec: system calls only.
[[noreturn]] void RunForkedChild(const ChildSetup& setup, pid_t parent, int report,
                                 const char* path, char* const argv[], char* const envp[]) {
  const auto fail = [report] { FailForkedChild(report); };
  if (setup.own_group && ::setpgid(0, 0) != 0) fail();
  // Every signal is still blocked (see SpawnForked): no handler of the parent runs here.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &default_action, nullptr);
  }
  if (setup.die_with_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail();
    // A parent that ended before the line above took effect sent no signal.
    if (::getppid() != parent) ::_exit(127);
  }
  sigset_t kept_blocked;
  sigemptyset(&kept_blocked);
  for (int blocked : setup.blocked_signals) sigaddset(&kept_blocked, blocked);
  ::sigprocmask(SIG_SETMASK, &kept_blocked, nullptr);
  for (const FdStep& step : setup.fds) {
    if (step.source < 0) {
      const int null_fd = ::open("/dev/null", step.null_flags);
      if (null_fd < 0) fail();
      if (null_fd != step.target) {
        if (::dup2(null_fd, step.target) < 0) fail();
        ::close(null_fd);
      }
    } else if (step.source == step.target) {
      // Kept open across exec.
      if (::fcntl(step.target, F_SETFD, 0) != 0) fail();
    } else if (::dup2(step.source, step.target) < 0) {
      fail();
    }
  }
  if (!setup.dir.empty() && ::chdir(setup.dir.c_str()) != 0) fail();
  // Closed at exec rather than now: `report` must stay open until then.
  if (::syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) fail();
  ::execve(path, argv, envp);
  FailForkedChild(report);
}

// fork and exec, for what the system's spawn cannot set up in the child (the parent-death
// signal). An errno value on failure, when the child could not be made or could not exec.
int SpawnForked(const ChildSetup& setup, const std::string& path, char* const argv[],
                char* const envp[], pid_t* pid) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  const pid_t parent = ::getpid();
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t child = ::fork();
  if (child == 0) RunForkedChild(setup, parent, report[1], path.c_str(), argv, envp);
  const int fork_error = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::close(report[1]);
  Defer close_report([&] { ::close(report[0]); });
  if (child < 0) return fork_error;
  // Nothing to read once exec closed the child's end; an errno value when it failed.
  int child_error = 0;
  ssize_t n;
  while ((n = ::read(report[0], &child_error, sizeof child_error)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof child_error)) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return child_error;
  }
  *pid = child;
  return 0;
}

}  // namespace

Result<std::unique_ptr<Process>> Process::Start(const Context& ctx, ProcessSpec spec) {
  if (auto err = ctx.Err()) return Fail(*err);
  if (spec.stdout_to.kind == Output::Kind::kStdout) {
    return Fail(Error("exec: standard output cannot go to standard output"));
  }
  std::string exec_path = spec.path;
  if (exec_path.find('/') == std::string::npos) {
    auto found = LookPath(exec_path);
    if (!found) return Fail(found.error());
    exec_path = *found;
  }
  if (!spec.dir.empty()) {
    struct stat st;
    if (::stat(spec.dir.c_str(), &st) != 0) return Fail(PathError("chdir", spec.dir, errno));
    if (!S_ISDIR(st.st_mode)) return Fail(PathError("chdir", spec.dir, ENOTDIR));
  }

  auto state = std::make_shared<State>();
  state->own_group = spec.new_process_group;
  if (auto opened = state->wake.Open(); !opened) return Fail(opened.error());

  ChildSetup setup{.dir = spec.dir,
                   .own_group = spec.new_process_group,
                   .die_with_parent = spec.die_with_parent,
                   .blocked_signals = spec.blocked_signals};
  Pipe in, out, err;
  if (spec.stdin_data) {
    if (auto opened = in.Open(); !opened) return Fail(opened.error());
    setup.fds.push_back({.target = STDIN_FILENO, .source = in.read_end});
  } else if (!spec.inherit_stdin) {
    setup.fds.push_back({.target = STDIN_FILENO, .null_flags = O_RDONLY});
  }
  if (auto added = AddOutput(setup, spec.stdout_to, STDOUT_FILENO, out); !added) {
    return Fail(added.error());
  }
  if (auto added = AddOutput(setup, spec.stderr_to, STDERR_FILENO, err); !added) {
    return Fail(added.error());
  }

  std::vector<std::string> argv_texts{spec.path};
  argv_texts.insert(argv_texts.end(), spec.args.begin(), spec.args.end());
  auto env_texts = BuildEnvironment(spec);
  auto argv = CStrings(argv_texts);
  auto envp = CStrings(env_texts);

  pid_t pid = -1;
  const int spawned = spec.die_with_parent
                          ? SpawnForked(setup, exec_path, argv.data(), envp.data(), &pid)
                          : SpawnPosix(setup, exec_path, argv.data(), envp.data(), &pid);
  if (spawned != 0) return Fail(PathError("fork/exec", exec_path, spawned));
  state->pid = pid;
  in.CloseRead();
  out.CloseWrite();
  err.CloseWrite();

  state->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (state->pidfd < 0) {
    const int err = errno;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return Fail(Wrap(ErrnoError(err), "watch the started child: pidfd_open"));
  }
  state->on_exit = std::move(spec.on_exit);

  std::vector<ChildStream> streams;
  if (spec.stdin_data) {
    const int fd = in.ReleaseWrite();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    if (spec.stdin_data->empty()) {
      ::close(fd);
    } else {
      streams.push_back({.fd = fd, .to_child = true, .rest = std::move(*spec.stdin_data)});
    }
  }
  const auto collect = [&streams](int fd, Output& out, std::string* sink) {
    ChildStream stream{.fd = fd, .sink = sink};
    if (out.kind == Output::Kind::kLines) stream.lines.emplace(std::move(out.on_line), out.max_line);
    streams.push_back(std::move(stream));
  };
  if (out.read_end >= 0) collect(out.ReleaseRead(), spec.stdout_to, &state->output);
  if (err.read_end >= 0) collect(err.ReleaseRead(), spec.stderr_to, &state->error_output);

  State* raw = state.get();
  state->watcher = Thread(ThreadName{"child-watch"}, [raw, streams = std::move(streams)]() mutable {
    raw->Watch(std::move(streams));
  });
  state->on_done = ctx.OnDone([raw] {
    std::lock_guard lock(raw->mu);
    if (raw->reaped) {
      raw->Wake();
      return;
    }
    raw->killed_by_context = true;
    raw->abandon_streams = true;
    (void)raw->SendLocked(SIGKILL, true);
  });
  return std::unique_ptr<Process>(new Process(std::move(state)));
}

Result<ProcessResult> RunProcess(const Context& ctx, ProcessSpec spec) {
  auto process = Process::Start(ctx, std::move(spec));
  if (!process) return Fail(process.error());
  return (*process)->Wait();
}

}  // namespace trelm::base
