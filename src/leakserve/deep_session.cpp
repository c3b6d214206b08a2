/*
 * Holds the state of the deep test and the thread that runs it. Start resets the state and
 * launches a run, the run writes back under the mutex, and State turns the stored findings into
 * text in the caller's language. The final phase and running_ change together when a run settles,
 * so Start may join the old thread once the phase is no longer a busy one, and Shutdown or the
 * destructor may join once running_ is false.
 */
#include "leakserve/deep_session.h"

#include <algorithm>

#include "leakserve/deep_run.h"

namespace trelm::leakserve {

DeepSession::DeepSession(DeepDeps deps) : deps_(std::move(deps)), lastTouch_(deps_.Clock()) {}

DeepSession::~DeepSession() {
  Stop();
  std::unique_lock lock(mu_);
  done_.wait(lock, [this] { return !running_; });
  if (thread_.joinable()) thread_.join();
}

void DeepSession::Touch() {
  const auto now = deps_.Clock();
  std::lock_guard lock(mu_);
  lastTouch_ = now;
}

base::Clock::TimePoint DeepSession::LastTouch() const {
  std::lock_guard lock(mu_);
  return lastTouch_;
}

base::Status DeepSession::Start(const leakcheck::Lang& lang) {
  std::lock_guard lock(mu_);
  if (phase_ == "authorizing" || phase_ == "running") return base::Fail(ErrDeepBusy);
  // The last run has set its final state and touches the session no more.
  if (thread_.joinable()) thread_.join();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel_ = cancel;
  if (helper_ && helper_->Alive()) {
    phase_ = "running";
    startedAt_ = deps_.Clock();
  } else {
    helper_.reset();
    phase_ = "authorizing";
  }
  step_.clear();
  findings_.clear();
  closing_.reset();
  restore_.reset();
  // Restarts the heartbeat, so a long pause since the last poll does not end the new run.
  lastTouch_ = deps_.Clock();
  running_ = true;
  thread_ = std::thread([this, ctx = ctx, cancel = cancel, lang] { DeepRun(*this, ctx, cancel, lang).Run(); });
  return base::Ok();
}

void DeepSession::Stop() {
  base::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    cancel = cancel_;
  }
  cancel();
}

void DeepSession::Shutdown() {
  Stop();
  std::shared_ptr<Helper> helper;
  {
    std::unique_lock lock(mu_);
    done_.wait(lock, [this] { return !running_; });
    if (thread_.joinable()) thread_.join();
    // Taken out under the lock but told to quit outside it, since that can take up to 30 s and
    // State needs the lock.
    helper = std::move(helper_);
  }
  if (helper && helper->Alive()) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kDeepQuitWithin);
    (void)helper->Quit(ctx);
    cancel();
  }
}

DeepState DeepSession::State(const leakcheck::Lang& lang) const {
  const auto now = deps_.Clock();
  std::lock_guard lock(mu_);
  DeepState state{.Phase = phase_, .Restore = restore_};
  if (phase_ == "running") {
    state.Step = leakcheck::DeepStepText(step_, lang);
    const double elapsed = std::chrono::duration<double>(now - startedAt_).count();
    // After 46.5 s of the planned 93 this gives 0.5; a longer run stays at 0.99 until it is done.
    state.Progress = std::clamp(elapsed / std::chrono::duration<double>(kDeepTotal).count(), 0.0, 0.99);
  } else if (phase_ == "done") {
    state.Progress = 1;
    for (const auto& f : findings_) state.Findings.push_back(leakcheck::LocalizeDeep(f, lang));
    if (closing_) state.Closing = leakcheck::LocalizeClosing(*closing_, lang);
  }
  return state;
}

void DeepSession::Set(const std::function<void(DeepSession&)>& change) {
  std::lock_guard lock(mu_);
  change(*this);
}

void DeepSession::Settle(const std::function<void(DeepSession&)>& change) {
  std::lock_guard lock(mu_);
  change(*this);
  running_ = false;
  done_.notify_all();
}

}  // namespace trelm::leakserve
