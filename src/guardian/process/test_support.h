// Fakes of the process layer and a log capture for the runner's tests.
#pragma once

#include <atomic>
#include <condition_variable>
#include <optional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "guardian/process/process.h"

namespace trelm::guardian::testing {

// Collects the lines logged while it lives.
class CapturedLog {
 public:
  // Installing the new output returns the one it replaces, which the destructor puts back. Nested
  // captures must therefore end in reverse order.
  CapturedLog() : output_(std::make_shared<Output>()) { previous_ = base::SetLogOutput(output_); }
  ~CapturedLog() { base::SetLogOutput(previous_); }
  std::string Text() const {
    // The lock lets a test read the text while other threads are logging.
    std::lock_guard lock(output_->mu);
    return output_->text;
  }

 private:
  struct Output final : base::LogOutput {
    void Write(std::string_view line) override {
      std::lock_guard lock(mu);
      text += line;
    }
    mutable std::mutex mu;
    std::string text;
  };
  std::shared_ptr<Output> output_;
  std::shared_ptr<base::LogOutput> previous_;
};

// A child that ends when told to (or when killed).
class FakeStarted final : public StartedProcess {
 public:
  explicit FakeStarted(std::int64_t pid) : pid_(pid) {}
  std::int64_t PID() const override { return pid_; }
  // With ignore_kill set the call still reports success, but the child does not end and Wait goes
  // on blocking.
  base::Status Terminate() override {
    ++kills;
    if (!ignore_kill) End(base::Fail(base::Error("signal: killed")));
    return base::Ok();
  }
  // Blocks until End has been called. The result is copied and kept, so later calls return it at
  // once.
  base::Status Wait() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ended_.has_value(); });
    return *ended_;
  }
  void End(base::Status result) {
    {
      std::lock_guard lock(mu_);
      // The first result stands: a kill after a normal end does not change what Wait returns.
      if (ended_) return;
      ended_ = std::move(result);
    }
    cv_.notify_all();
  }
  std::atomic<int> kills{0};
  // Read without a lock, so it must be set before another thread can call Terminate.
  bool ignore_kill = false;

 private:
  const std::int64_t pid_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<base::Status> ended_;
};

// Inspection answers by PID; a start hands out the next prepared child.
class FakeOperations final : public ProcessOperations {
 public:
  base::Result<Process> Inspect(std::int64_t pid) override {
    std::lock_guard lock(mu);
    ++inspections;
    auto found = processes.find(pid);
    if (found == processes.end()) return base::Fail(NotRunning(fmt::format("PID {}", pid)));
    return found->second;
  }
  base::Result<std::shared_ptr<StartedProcess>> Start(const std::string& executable,
                                                      const std::vector<std::string>& args,
                                                      const std::vector<std::string>& env) override {
    std::lock_guard lock(mu);
    // Recorded before the check for a child, so a failed start leaves its arguments to inspect
    // too.
    started_executable = executable;
    started_args = args;
    started_env = env;
    if (!next_child) return base::Fail(base::Error("fork/exec " + executable + ": no such file or directory"));
    auto child = next_child;
    // A prepared child is handed out once; the next start fails unless the test sets another. In
    // contrast, live_on_start stays set and is listed again for each later child.
    next_child = nullptr;
    if (live_on_start) processes[child->PID()] = *live_on_start;
    return std::shared_ptr<StartedProcess>(child);
  }
  void Set(const Process& process) {
    std::lock_guard lock(mu);
    processes[process.PID] = process;
  }
  void Remove(std::int64_t pid) {
    {
      std::lock_guard lock(mu);
      processes.erase(pid);
    }
    // Wakes the handles waiting in AwaitEnd. Erasing from processes directly would not wake them.
    gone.notify_all();
  }
  // Ends once the PID is no longer among the processes.
  base::Result<std::unique_ptr<ProcessHandle>> Open(std::int64_t pid) override {
    std::lock_guard lock(mu);
    ++opens;
    if (!processes.contains(pid)) return base::Fail(NotRunning(fmt::format("PID {}", pid)));
    return std::unique_ptr<ProcessHandle>(std::make_unique<Handle>(*this, pid));
  }

  // Guards the members below, and the condition variable gone waits on it. The methods take it
  // themselves, so a caller must not hold it.
  std::mutex mu;
  std::map<std::int64_t, Process> processes;
  std::shared_ptr<FakeStarted> next_child;
  std::optional<Process> live_on_start;  // what inspection sees once the child exists
  std::string started_executable;
  std::vector<std::string> started_args;
  std::vector<std::string> started_env;
  int inspections = 0;
  int opens = 0;
  std::condition_variable gone;

 private:
  // Keeps a reference to the fake, which must outlive its handles.
  class Handle final : public ProcessHandle {
   public:
    Handle(FakeOperations& ops, std::int64_t pid) : ops_(ops), pid_(pid) {}
    void AwaitEnd() override {
      std::unique_lock lock(ops_.mu);
      // Returns at once if the PID has already been removed, so a removal before the wait is not
      // missed.
      ops_.gone.wait(lock, [&] { return !ops_.processes.contains(pid_); });
    }

   private:
    FakeOperations& ops_;
    const std::int64_t pid_;
  };
};

}  // namespace trelm::guardian::testing
