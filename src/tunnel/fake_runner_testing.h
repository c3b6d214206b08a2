// Test helper: a proxy-core child held in memory that lives until killed or told to exit,
// with fixed error output.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "tunnel/tunnel.h"

namespace trelm::tunnel {

class FakeRunner final : public Runner {
 public:
  explicit FakeRunner(std::vector<std::string> stderr_lines = {"last words"})
      : stderr_lines_(std::move(stderr_lines)) {}
  base::Status Kill() override {
    killed_ = true;
    Exit();
    return base::Ok();
  }
  base::Status Wait() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return told_; });
    return base::Ok();
  }
  void OnExit(std::function<void()> exited) override {
    {
      std::lock_guard lock(mu_);
      if (!exited_) {
        on_exit_ = std::move(exited);
        return;
      }
    }
    exited();
  }
  std::vector<std::string> RecentStderr() const override { return stderr_lines_; }

  // Wait returns once the exit has been told, as a real runner's does.
  void Exit() {
    std::function<void()> exited;
    {
      std::lock_guard lock(mu_);
      if (exited_) return;
      exited_ = true;
      exited = std::move(on_exit_);
    }
    if (exited) exited();
    std::lock_guard lock(mu_);
    told_ = true;
    cv_.notify_all();
  }
  bool killed() const { return killed_; }

 private:
  const std::vector<std::string> stderr_lines_;
  std::atomic<bool> killed_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool exited_ = false;
  bool told_ = false;
  std::function<void()> on_exit_;
};

}  // namespace trelm::tunnel
