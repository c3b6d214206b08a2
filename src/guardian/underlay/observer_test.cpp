#include "guardian/underlay/observer.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"

namespace trelm::guardian::underlay {
namespace {

using namespace std::chrono_literals;

// Short timings on the real clock: the schedule's own tests cover the exact times.
const ObserverTimings kFast{.quietWindow = 40ms,
                            .burstCap = 200ms,
                            .generationInterval = 300ms,
                            .retryInitial = 5ms,
                            .retryMax = 20ms};

// Answers from a script, the last answer for ever; counts calls.
class ScriptedGenerations : public UnderlayGenerationSource {
 public:
  base::Result<std::string> Current(const base::Context&) override {
    std::unique_lock lock(mu_);
    ++calls_;
    called_.notify_all();
    if (hold_) {
      held_ = true;
      called_.notify_all();
      called_.wait(lock, [&] { return !hold_; });
    }
    if (answers_.size() > 1) {
      auto answer = answers_.front();
      answers_.pop_front();
      return answer;
    }
    return answers_.front();
  }
  void Answer(std::deque<base::Result<std::string>> answers) {
    std::lock_guard lock(mu_);
    answers_ = std::move(answers);
  }
  int Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The next call waits until Release: the observer is busy in its check meanwhile.
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  bool WaitHeld(std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu_);
    return called_.wait_for(lock, limit, [&] { return held_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    called_.notify_all();
  }
  // Once the first call has taken its answer, a new script no longer changes the start.
  bool WaitCalled(std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu_);
    return called_.wait_for(lock, limit, [&] { return calls_ > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable called_;
  std::deque<base::Result<std::string>> answers_{base::Result<std::string>("gen-a")};
  int calls_ = 0;
  bool hold_ = false;
  bool held_ = false;
};

class RecordingRequester : public RecoveryRequester {
 public:
  base::Result<guardianapi::RecoverySnapshot> RequestPathRecovery(
      const base::Context&, const guardianapi::RecoveryRequest& request) override {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    cv_.notify_all();
    if (refusals_ > 0) {
      --refusals_;
      return base::Fail(base::Error("refused"));
    }
    return guardianapi::RecoverySnapshot{.Generation = request.Generation};
  }
  bool WaitFor(std::size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
  }
  std::vector<std::string> Generations() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& r : requests_) {
      EXPECT_EQ(r.Reason, "underlay_changed");
      out.push_back(r.Generation);
    }
    return out;
  }
  // The next n requests are refused, counted here so that no request slips in between.
  void RefuseNext(int n) {
    std::lock_guard lock(mu_);
    refusals_ = n;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<guardianapi::RecoveryRequest> requests_;
  int refusals_ = 0;
};

// A stream the test feeds; its reader thread closes it once the context ends, as a real
// source does, after a pause that Run must wait out.
class FedEvents : public NetworkEventSource {
 public:
  base::Result<std::shared_ptr<EventStream>> Events(const base::Context& ctx) override {
    std::lock_guard lock(mu_);
    ++opens_;
    if (failing_) return base::Fail(base::Error("open routing socket: no socket"));
    auto stream = std::make_shared<EventStream>();
    stream->Adopt(base::Thread([ctx, &stream = *stream, this] {
      ctx.WaitDone();
      std::this_thread::sleep_for(30ms);
      reader_done_ = true;
      if (notice_before_close_) stream.Offer();
      stream.Close();
      closed_ = true;
    }));
    current_ = stream;
    opened_.notify_all();
    return stream;
  }
  // Observing begins once the starting generation is known: a stream opened means it was
  // read, and that an offer now reaches the observer.
  bool WaitOpened(std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu_);
    return opened_.wait_for(lock, limit, [&] { return !current_.expired(); });
  }
  void Offer() {
    std::lock_guard lock(mu_);
    if (auto stream = current_.lock()) stream->Offer();
  }
  void Fail(bool failing) {
    std::lock_guard lock(mu_);
    failing_ = failing;
  }
  int Opens() {
    std::lock_guard lock(mu_);
    return opens_;
  }
  std::atomic<bool> reader_done_{false};
  // The reader offers one last notice just before it closes.
  std::atomic<bool> notice_before_close_{false};
  std::atomic<bool> closed_{false};

 private:
  std::mutex mu_;
  std::condition_variable opened_;
  std::weak_ptr<EventStream> current_;
  bool failing_ = false;
  int opens_ = 0;
};

class UnderlayObserverTest : public testing::Test {
 protected:
  void Start() {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    runner_ = base::Thread([this, ctx = ctx] {
      observer_.Run(ctx);
      returned_ = true;
    });
  }
  void Stop() {
    cancel_();
    runner_.Join();
  }
  void TearDown() override {
    if (runner_.Joinable()) Stop();
  }

  std::shared_ptr<FedEvents> events_ = std::make_shared<FedEvents>();
  std::shared_ptr<ScriptedGenerations> generations_ = std::make_shared<ScriptedGenerations>();
  std::shared_ptr<RecordingRequester> requests_ = std::make_shared<RecordingRequester>();
  UnderlayObserver observer_{events_, generations_, requests_, kFast};
  base::CancelFunc cancel_;
  base::Thread runner_;
  std::atomic<bool> returned_{false};
};

TEST_F(UnderlayObserverTest, ABurstOfChangesAsksOnceForTheNewGeneration) {
  Start();
  ASSERT_TRUE(events_->WaitOpened());
  generations_->Answer({base::Result<std::string>("  gen-b\n")});
  for (int i = 0; i < 5; ++i) events_->Offer();
  ASSERT_TRUE(requests_->WaitFor(1));
  // Another change and a periodic check on the same network ask nothing more.
  events_->Offer();
  std::this_thread::sleep_for(kFast.generationInterval + 50ms);
  EXPECT_EQ(requests_->Generations(), std::vector<std::string>{"gen-b"});
  Stop();
  EXPECT_TRUE(events_->reader_done_) << "Run returned before the reader closed its stream";
}

TEST_F(UnderlayObserverTest, TheStartingGenerationIsRetriedAndNeverReported) {
  generations_->Answer({base::Fail(base::Error("no default route")),
                        base::Result<std::string>("   "), base::Fail(base::Error("utun")),
                        base::Result<std::string>("gen-a")});
  Start();
  ASSERT_TRUE(events_->WaitOpened());
  EXPECT_GE(generations_->Calls(), 4);
  EXPECT_EQ(events_->Opens(), 1) << "observing begins once a generation is known";
  events_->Offer();
  std::this_thread::sleep_for(kFast.quietWindow * 3);
  EXPECT_TRUE(requests_->Generations().empty()) << "the network did not change";
}

TEST_F(UnderlayObserverTest, ARefusedRequestIsRepeatedAndANetworkLeftAndRegainedIsAskedAgain) {
  requests_->RefuseNext(1);
  Start();
  ASSERT_TRUE(events_->WaitOpened());
  generations_->Answer({base::Result<std::string>("gen-b")});
  events_->Offer();
  ASSERT_TRUE(requests_->WaitFor(1));
  ASSERT_TRUE(requests_->WaitFor(2)) << "the periodic check asks again";
  generations_->Answer({base::Result<std::string>("gen-a")});
  events_->Offer();
  ASSERT_TRUE(requests_->WaitFor(3));
  EXPECT_EQ(requests_->Generations(), (std::vector<std::string>{"gen-b", "gen-b", "gen-a"}));
}

TEST_F(UnderlayObserverTest, WithoutARoutingSocketThePeriodicCheckStillAsks) {
  events_->Fail(true);
  Start();
  ASSERT_TRUE(generations_->WaitCalled());
  generations_->Answer({base::Result<std::string>("gen-c")});
  ASSERT_TRUE(requests_->WaitFor(1, 2s));
  EXPECT_EQ(requests_->Generations(), std::vector<std::string>{"gen-c"});
  EXPECT_GE(events_->Opens(), 3) << "opening is retried";
}

bool WaitTrue(const std::atomic<bool>& flag, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!flag && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  return flag;
}

// The reader's last notice and its close both come while the observer is busy in a check: their
// wake-ups fold into one, which the observer's own wait then takes. Run must still return.
TEST_F(UnderlayObserverTest, ALastNoticeAndTheCloseThatCameWhileBusyStillEndTheRun) {
  events_->notice_before_close_ = true;
  Start();
  ASSERT_TRUE(events_->WaitOpened());
  generations_->Hold();
  events_->Offer();
  ASSERT_TRUE(generations_->WaitHeld()) << "the quiet window's check never came";
  cancel_();
  ASSERT_TRUE(WaitTrue(events_->closed_));
  generations_->Release();
  if (!WaitTrue(returned_)) {
    // The observer waits for ever: nothing is left to wake it, and joining would hang the suite.
    ADD_FAILURE() << "Run did not return after its stream closed";
    std::abort();
  }
  Stop();
}

TEST(UnderlayObserverWiringTest, AMissingCollaboratorReturnsAtOnce) {
  auto generations = std::make_shared<ScriptedGenerations>();
  UnderlayObserver observer(nullptr, generations, std::make_shared<RecordingRequester>());
  observer.Run(base::Context::Background());
  EXPECT_EQ(generations->Calls(), 0);
}

}  // namespace
}  // namespace trelm::guardian::underlay
