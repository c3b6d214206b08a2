// The process behind a Runner: a proxy core in a process group of its own, so killing it
// reaches everything it started, and reaped by the runner so nothing is left behind.
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <mutex>

#include "base/process.h"
#include "tunnel/tunnel.h"

namespace trelm::tunnel {
namespace {

class ChildRunner final : public Runner {
 public:
  ChildRunner(std::unique_ptr<base::Process> process, std::shared_ptr<StderrHook> hook)
      : process_(std::move(process)), hook_(std::move(hook)) {}

  ~ChildRunner() override {
    (void)Kill();
    (void)Wait();
  }

  base::Status Kill() override { return process_->Kill(); }

  base::Status Wait() override {
    std::call_once(wait_once_, [this] {
      KillGroupWhileZombie();
      result_ = process_->Wait();
      if (hook_) hook_->Flush();
    });
    return result_.Exit();
  }

  std::vector<std::string> RecentStderr() const override {
    return hook_ ? hook_->RecentStderr() : std::vector<std::string>{};
  }

 private:
  // When the core exits on its own, whatever it started would outlive it: kill the group
  // while the leader is still unreaped, so its ID cannot have been reused yet.
  void KillGroupWhileZombie() {
    const int pid = process_->pid();
    siginfo_t info{};
    int rc;
    while ((rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT)) != 0 &&
           errno == EINTR) {
    }
    (void)rc;
  }

  std::unique_ptr<base::Process> process_;
  std::shared_ptr<StderrHook> hook_;
  std::once_flag wait_once_;
  base::ProcessResult result_;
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
  auto process = base::Process::Start(base::Context::Background(), std::move(spec));
  if (!process) return base::Fail(process.error());
  return std::make_shared<ChildRunner>(std::move(*process), std::move(hook));
}

RunnerFactory ChildFactory(ChildCommand command) {
  return [command = std::move(command)](const std::string&) { return StartChild(command); };
}

}  // namespace trelm::tunnel
