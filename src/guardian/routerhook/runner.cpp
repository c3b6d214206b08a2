/*
 * Checks the hook, starts it as a child with both output streams on one pipe, drains the pipe,
 * waits for the exit and logs one line. RunRouterHook does the check and the logging, RunOnce owns
 * the pipe and the process, and Collect reads in between. Reading has to come before the wait,
 * because a hook that fills the pipe blocks until somebody empties it. The two factory functions
 * at the end bind the hook's path, so their callers pass only a context and the call or action.
 */
#include "guardian/routerhook/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <filesystem>

#include "base/defer.h"
#include "base/duration.h"
#include "base/log.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/system_error.h"
#include "guardian/routerhook/output_tail.h"
#include "guardian/routerhook/trust.h"

namespace trelm::guardian {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Closes whichever ends are still open when the scope ends. A value of -1 means not open, so code
// that closes an end by hand must reset it, or the same number is closed twice and may by then
// belong to another file.
struct PipeEnds {
  int read = -1;
  int write = -1;
  ~PipeEnds() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

// Collects the output until it closes, or until the grace after the hook's end runs out.
void Collect(base::Process& process, int fd, std::chrono::milliseconds grace, OutputTail& tail) {
  // Set once, on the first pass that finds the process ended, so later output cannot extend the
  // grace.
  std::optional<SteadyClock::time_point> grace_end;
  std::array<char, 4096> buf{};
  for (;;) {
    if (!grace_end && !process.Running()) grace_end = SteadyClock::now() + grace;
    if (grace_end && SteadyClock::now() >= *grace_end) return;
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    // The 50 ms limit lets the loop notice the hook's end even when nothing is written. After
    // EINTR revents is still 0, so the next line starts another pass.
    if (::poll(&p, 1, 50) < 0 && errno != EINTR) return;
    // A hangup can arrive without POLLIN; the read then returns 0 and ends the loop.
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n == 0) return;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    tail.Append(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
}

// "failed: exit status 3", "failed: signal: killed", or the start failure's text.
base::Status RunOnce(const base::Context& ctx, const std::string& hook_path, const HookCall& call,
                     const HookRunLimits& limits, OutputTail& tail) {
  PipeEnds pipe;
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) return base::Fail(base::Wrap(base::ErrnoError(errno), "pipe"));
  pipe.read = fds[0];
  pipe.write = fds[1];

  auto [run_ctx, cancel] = base::WithTimeout(ctx, limits.timeout);
  base::Defer end_run([&] { cancel(); });
  base::ProcessSpec spec{.path = hook_path, .args = call.args};
  if (!call.input.empty()) spec.stdin_data = call.input;
  spec.stdout_to = base::Output::Fd(pipe.write);
  spec.stderr_to = base::Output::Stdout();
  auto process = base::Process::Start(run_ctx, std::move(spec));
  ::close(pipe.write);
  // The close above has to precede Collect: while this process holds a write end, the read never
  // sees end of file and each run would last until the grace expired.
  pipe.write = -1;
  if (!process) return std::unexpected(process.error());
  Collect(**process, pipe.read, limits.output_grace, tail);
  return (*process)->Wait().Exit();
}

}  // namespace

std::string RouterHookPath(const std::string& config_path) {
  // "/etc/x/config.json" gives "/etc/x/router-mode-hook"; a bare "config.json" gives
  // "router-mode-hook".
  return (std::filesystem::path(config_path).parent_path() / "router-mode-hook").string();
}

base::Status RunRouterHook(const base::Context& ctx, const std::string& hook_path,
                           const HookCall& call, const HookRunLimits& limits) {
  if (!RouterModeHookTrusted(hook_path)) return base::Fail(ErrNoRouterHook);
  const auto started = SteadyClock::now();
  OutputTail tail;
  base::Status result = RunOnce(ctx, hook_path, call, limits, tail);
  const auto elapsed = base::Round(SteadyClock::now() - started, std::chrono::milliseconds(1));
  const std::string outcome = result ? "ok" : "failed: " + result.error().message();
  base::Log("guardian_router_mode_hook action={} outcome={} elapsed={} output={}",
            call.args.empty() ? "" : call.args.front(), base::Quote(outcome),
            base::FormatDuration(elapsed), base::Quote(tail.Text()));
  return result;
}

RouterHookRunnerFunc RouterHookRunner(const std::string& config_path) {
  // The closure keeps its own copy of the path, so config_path need not outlive it.
  return [hook_path = RouterHookPath(config_path)](const base::Context& ctx, const HookCall& call) {
    return RunRouterHook(ctx, hook_path, call);
  };
}

std::function<void(const base::Context&, std::string_view)> RouterModeHookFrom(
    const std::string& config_path, bool router_mode) {
  // The result is then an empty std::function, which throws when called, so the caller has to test
  // it first.
  if (!router_mode || config_path.empty()) return {};
  return [runner = RouterHookRunner(config_path)](const base::Context& ctx,
                                                  std::string_view action) {
    (void)runner(ctx, HookCall{.args = {std::string(action)}});
  };
}

}  // namespace trelm::guardian
