// The process behind a Runner: a proxy core in a process group of its own, so killing it
// reaches everything it started, reaped by the runner so nothing is left behind, killed by the
// kernel when its tunnel's supervision or this whole process ends, and reachable by EndAllNow.
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>

#include "base/process.h"
#include "tunnel/forced_end.h"
#include "tunnel/tunnel.h"

namespace trelm::tunnel {
namespace {

class ChildRunner final : public Runner, public detail::endableChild {
 public:
  ChildRunner(std::unique_ptr<base::Process> process, std::shared_ptr<StderrHook> hook)
      : process_(std::move(process)),
        hook_(std::move(hook)),
        pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, process_->pid(), 0))) {
    detail::registerChild(this);
    process_->OnEnd([this] { Ended(); });
  }

  ~ChildRunner() override {
    detail::unregisterChild(this);
    (void)Kill();
    (void)Wait();
    if (pidfd_ >= 0) ::close(pidfd_);
  }

  base::Status Kill() override {
    {
      std::lock_guard lock(mu_);
      if (!group_gone_) KillGroupLocked();
    }
    return process_->Kill();
  }

  base::Status Wait() override {
    std::call_once(wait_once_, [this] {
      result_ = process_->Wait();
      std::lock_guard lock(mu_);
      group_gone_ = true;
    });
    return result_.Exit();
  }

  void OnExit(std::function<void()> exited) override {
    {
      std::lock_guard lock(mu_);
      if (!ended_) {
        on_exit_ = std::move(exited);
        return;
      }
    }
    exited();
  }

  // The process's own kill, which never signals a group whose leader it has reaped.
  void EndNow() override { (void)process_->Kill(); }

  // The process handle turns readable once the child has exited, reaped or not.
  void AwaitEnd(std::chrono::steady_clock::time_point deadline) override {
    if (pidfd_ < 0) return;
    pollfd exited{.fd = pidfd_, .events = POLLIN};
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      const int ready = ::poll(&exited, 1, static_cast<int>(left.count()));
      if (ready >= 0 || errno != EINTR) return;
    }
  }

  std::vector<std::string> RecentStderr() const override {
    return hook_ ? hook_->RecentStderr() : std::vector<std::string>{};
  }

 private:
  // On the process's watcher thread, once the child is reaped and its error pipe has ended.
  void Ended() {
    if (hook_) hook_->Flush();
    std::function<void()> exited;
    {
      std::lock_guard lock(mu_);
      ended_ = true;
      exited = std::move(on_exit_);
    }
    if (exited) exited();
  }

  // The group's ID cannot be taken by another process while any member of it lives; once
  // the group is known to be gone it is never signalled again.
  void KillGroupLocked() { ::kill(-process_->pid(), SIGKILL); }

  std::unique_ptr<base::Process> process_;
  std::shared_ptr<StderrHook> hook_;
  const int pidfd_;
  std::once_flag wait_once_;
  base::ProcessResult result_;
  std::mutex mu_;
  bool group_gone_ = false;  // the leader is reaped and its group was killed
  bool ended_ = false;       // Ended has run
  std::function<void()> on_exit_;
};

}  // namespace

base::Result<std::shared_ptr<Runner>> StartChild(const ChildCommand& command) {
  std::shared_ptr<StderrHook> hook = command.stderr_hook ? command.stderr_hook() : nullptr;
  base::ProcessSpec spec;
  spec.path = command.executable;
  spec.args = command.args;
  spec.stdout_to = base::Output::Discard();
  spec.stderr_to = hook ? base::Output::Lines([hook](std::string_view line) {
    hook->WriteLine(line);
  })
                        : base::Output::Discard();
  spec.new_process_group = true;
  // Whatever the core started would outlive it and keep its error pipe open. Its group is
  // ended while the exited leader is not yet reaped, so the group's ID is still its own.
  spec.on_exit = [](int pid) { ::kill(-pid, SIGKILL); };
  // Started on its tunnel's supervision thread, which kills and reaps it before ending.
  spec.die_with_parent = true;
  auto process = base::Process::Start(base::Context::Background(), std::move(spec));
  if (!process) return base::Fail(process.error());
  return std::make_shared<ChildRunner>(std::move(*process), std::move(hook));
}

RunnerFactory ChildFactory(ChildCommand command) {
  return [command = std::move(command)](const std::string&) { return StartChild(command); };
}

}  // namespace trelm::tunnel
