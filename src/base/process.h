// Child processes: an argument vector (never a shell), pipes, combined output, exit status,
// kill when the Context ends. Every started child is reaped.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace trelm::base {

// A program name without "/" that is not on PATH: `exec: "name": executable file not found
// in $PATH`.
inline const Sentinel ErrNotFound{"executable file not found in $PATH"};

// Where a child's standard output or standard error goes.
struct Output {
  enum class Kind { kDiscard, kInherit, kCapture, kFd, kLines, kStdout };
  Kind kind = Kind::kDiscard;
  int fd = -1;
  std::function<void(std::string_view)> on_line;
  std::size_t max_line = 0;

  // The null device.
  static Output Discard() { return Of(Kind::kDiscard); }
  // This process's own stream.
  static Output Inherit() { return Of(Kind::kInherit); }
  // Collected into the ProcessResult.
  static Output Capture() { return Of(Kind::kCapture); }
  // An open descriptor of this process (not closed, not owned).
  static Output Fd(int descriptor) { return Of(Kind::kFd, descriptor); }
  // Each line, without its "\n", handed to on_line on the child's watcher thread as it
  // arrives (the thread that also waits for its exit and serves its other pipes); a final
  // unterminated line is handed over at the end. A line longer than max_line bytes is handed
  // over in pieces of max_line bytes, so the child never blocks on a full pipe.
  static Output Lines(std::function<void(std::string_view)> on_line,
                      std::size_t max_line = 4096) {
    Output out = Of(Kind::kLines);
    out.on_line = std::move(on_line);
    out.max_line = max_line;
    return out;
  }
  // For standard error only: the same destination as standard output, interleaved in one
  // stream as the child writes it (combined output).
  static Output Stdout() { return Of(Kind::kStdout); }

 private:
  static Output Of(Kind kind, int descriptor = -1) {
    Output out;
    out.kind = kind;
    out.fd = descriptor;
    return out;
  }
};

struct ProcessSpec {
  // A program name without "/" is looked up on this process's PATH; a path is used as is.
  std::string path;
  // The arguments after the program name; the child's argv[0] is `path`.
  std::vector<std::string> args;
  // The whole environment as "KEY=value" entries; empty optional: this process's own.
  std::optional<std::vector<std::string>> env;
  // "KEY=value" entries that override or extend the environment above.
  std::vector<std::string> env_add;
  // Working directory; empty: this process's.
  std::string dir;
  // Bytes fed to standard input, which is then closed; empty optional: the null device.
  std::optional<std::string> stdin_data;
  // Without stdin_data: this process's own standard input instead of the null device.
  bool inherit_stdin = false;
  Output stdout_to = Output::Capture();
  Output stderr_to = Output::Capture();
  // Puts the child in a process group of its own, so Kill (and the end of the Context)
  // reaches its descendants too.
  bool new_process_group = false;
  // Signals the child starts with blocked (exec keeps the mask). A signal sent to this
  // process's group between the spawn and the child's own group would otherwise still reach it.
  std::vector<int> blocked_signals;
  // Linux: the kernel kills the child (SIGKILL) when the thread that started it ends, and so
  // when this process ends however it ends, even by SIGKILL. The starting thread must live as
  // long as the child may run. A child whose starter is already gone ends before it runs.
  bool die_with_parent = false;
  // Called with the child's PID on its watcher thread the moment it has exited, before it is
  // reaped: its PID, and the ID of a process group it leads, cannot have been taken over yet.
  // The place to end what a group leader left behind holding its pipes.
  std::function<void(int pid)> on_exit;

  // Standard output and standard error captured together, interleaved.
  ProcessSpec& Combined() {
    stdout_to = Output::Capture();
    stderr_to = Output::Stdout();
    return *this;
  }
};

// How a process ended, attached to the error of ProcessResult::Exit(): As<ExitInfo>(err).
struct ExitInfo {
  int exit_code = -1;   // -1 when ended by a signal
  int term_signal = 0;  // 0 when it exited
};

struct ProcessResult {
  int exit_code = -1;   // -1 when ended by a signal
  int term_signal = 0;  // 0 when it exited
  bool core_dumped = false;
  // Standard output when captured, or both streams when combined.
  std::string output;
  // Standard error when captured separately.
  std::string error_output;
  // The Context ended while the child ran (and it was killed).
  bool context_ended = false;

  bool Success() const { return term_signal == 0 && exit_code == 0; }
  // Ok for exit status 0; otherwise "exit status 3" or "signal: killed" (with ExitInfo).
  Status Exit() const;
};

// The full path the program name resolves to, as the child would be started with it.
Result<std::string> LookPath(std::string_view name);

// A started child. Destroying it kills (SIGKILL) and reaps a child still running.
class Process {
 public:
  // Starts the child. When ctx ends while the child runs, the child is killed as by Kill().
  // Errors: `exec: "name": executable file not found in $PATH` (ErrNotFound),
  // "fork/exec /path: no such file or directory", "chdir /dir: ...".
  static Result<std::unique_ptr<Process>> Start(const Context& ctx, ProcessSpec spec);

  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int pid() const;
  // True until the child has exited and been reaped.
  bool Running() const;

  // Waits for the child to exit and for its captured streams to end; the same result on
  // every call.
  ProcessResult Wait();
  // Calls fn once the child has been reaped and its captured streams have ended, on its
  // watcher thread, or at once when that has happened already: a way to learn of the end
  // without a thread blocked in Wait. fn must not wait for this process. Replaces an earlier
  // fn not yet called.
  void OnEnd(std::function<void()> fn);
  // As Wait, but gives up when ctx ends first (the child keeps running): ctx's error.
  Result<ProcessResult> Wait(const Context& ctx);

  // Sends sig to the child; a child already reaped is no error (nothing is sent).
  Status Signal(int sig);
  // Sends sig to the child's process group (the child alone without its own group).
  Status SignalGroup(int sig);
  // SIGKILL to the child, and to its whole group when it has its own. Wait then returns once
  // the child is reaped, without waiting for descendants that keep its output pipes open.
  Status Kill();

 private:
  struct State;
  explicit Process(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// Starts the child, waits for it and returns how it ended with its captured output. The
// result's error is only for a child that could not be started; see ProcessResult::Exit.
Result<ProcessResult> RunProcess(const Context& ctx, ProcessSpec spec);

// Go's text for a signal ("killed", "terminated", "interrupt", ...), or "signal N".
std::string SignalName(int sig);

}  // namespace trelm::base
