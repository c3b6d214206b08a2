/*
 * Exercises threads that stop and join on destruction, the stop requests behind them, and
 * condition waits that a stop can end. Most thread tests let the handle go out of scope before
 * reading results, since the join is what makes those reads well ordered. The condition tests
 * share a waiter that runs on its own thread and reports through a promise, with a time limit so
 * that a missed wakeup shows as a failure rather than a hang.
 */
#include "base/thread.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/stop_condition.h"

namespace trelm::base {
namespace {

using namespace std::chrono_literals;

constexpr auto kHang = 10s;  // far beyond any wait these tests make

TEST(Thread, DestroyingItAsksTheFunctionToStopAndWaitsForIt) {
  std::atomic<bool> saw_stop{false};
  std::atomic<bool> started{false};
  {
    Thread worker([&](StopToken stop) {
      started = true;
      while (!stop.StopRequested()) std::this_thread::yield();
      saw_stop = true;
    });
    while (!started) std::this_thread::yield();
  }
  EXPECT_TRUE(saw_stop);
}

TEST(Thread, PassesItsArgumentsToAFunctionWithoutAToken) {
  std::string seen;
  {
    // The lambda cannot be called with a StopToken first, so the constructor passes it just the
    // two arguments.
    Thread worker([&](const std::string& a, int b) { seen = a + std::to_string(b); },
                  std::string("port "), 7);
  }
  EXPECT_EQ(seen, "port 7");
}

TEST(Thread, AssignedOverARunningThreadStopsAndJoinsItFirst) {
  std::atomic<int> finished{0};
  auto until_stopped = [&](StopToken stop) {
    while (!stop.StopRequested()) std::this_thread::yield();
    ++finished;
  };
  Thread worker(until_stopped);
  // The new thread is already running when the assignment stops the old one. A count of exactly 1
  // shows that the old one was joined and that the new one did not receive its stop.
  worker = Thread(until_stopped);
  EXPECT_EQ(finished, 1);
  EXPECT_TRUE(worker.Joinable());
  EXPECT_TRUE(worker.RequestStop());
  EXPECT_FALSE(worker.RequestStop());
  worker.Join();
  EXPECT_EQ(finished, 2);
}

TEST(Thread, ANamedThreadShowsTheFirstFifteenCharactersOfItsName) {
  auto until_stopped = [](StopToken stop) {
    while (!stop.StopRequested()) std::this_thread::sleep_for(1ms);
  };
  for (const std::string name : {"dns", "routes-ready-repair"}) {
    Thread worker(ThreadName{name}, until_stopped);
    // Fifteen characters and the closing NUL fill the buffer, so the longer name reads back as
    // "routes-ready-re".
    char shown[16] = {};
    ASSERT_EQ(::pthread_getname_np(worker.NativeHandle(), shown, sizeof shown), 0);
    EXPECT_EQ(std::string(shown), name.substr(0, 15));
  }
}

TEST(Thread, AThreadNamesItself) {
  char shown[16] = {};
  std::thread([&] {
    NameThisThread("engine-loop-and-more");
    (void)::pthread_getname_np(::pthread_self(), shown, sizeof shown);
  }).join();
  EXPECT_EQ(std::string(shown), "engine-loop-and");
}

TEST(Thread, MovedThreadsInAVectorAreAllJoined) {
  std::atomic<int> ran{0};
  {
    std::vector<Thread> pool;
    // Growing the vector moves the handles. A moved-from handle is not joinable, so its destructor
    // neither stops nor waits for the thread that went on to the new one.
    for (int i = 0; i < 8; ++i) pool.emplace_back([&] { ++ran; });
  }
  EXPECT_EQ(ran, 8);
}

TEST(StopToken, WithoutASourceNoStopCanCome) {
  StopToken none;
  EXPECT_FALSE(none.StopPossible());
  EXPECT_FALSE(none.StopRequested());
  StopSource empty(nullptr);
  EXPECT_FALSE(empty.RequestStop());
  EXPECT_FALSE(empty.Token().StopPossible());
}

TEST(StopToken, WakerRunsOnlyWhileRegisteredAndOnlyOnce) {
  StopSource source;
  int woken_early = 0;
  { StopToken::Waker gone(source.Token(), [&] { ++woken_early; }); }
  int woken = 0;
  StopToken::Waker waker(source.Token(), [&] { ++woken; });
  EXPECT_TRUE(source.RequestStop());
  EXPECT_FALSE(source.RequestStop());
  EXPECT_EQ(woken_early, 0);
  EXPECT_EQ(woken, 1);
  EXPECT_TRUE(source.Token().StopRequested());

  int late = 0;
  // Made after the request, this Waker is never registered and its callback does not run.
  StopToken::Waker after(source.Token(), [&] { ++late; });
  EXPECT_EQ(late, 0);
}

// One waiter on a StopCondition, released by a stop or by `ready` and a notify.
struct Waiter {
  std::mutex mu;
  StopCondition changed;
  bool ready = false;
  std::promise<bool> result;
  // Declared last so that it is destroyed first: the thread is joined while the mutex, condition
  // and promise it uses still exist.
  Thread thread;

  void Start() {
    thread = Thread([this](StopToken stop) {
      std::unique_lock lock(mu);
      result.set_value(changed.Wait(lock, stop, [this] { return ready; }));
    });
  }
  // A hung waiter fails the test; releasing it lets the test end.
  std::optional<bool> Outcome() {
    // A promise hands out its future once, so Outcome can be called a single time for each Waiter.
    auto future = result.get_future();
    if (future.wait_for(kHang) == std::future_status::ready) return future.get();
    {
      std::lock_guard lock(mu);
      ready = true;
    }
    changed.NotifyAll();
    // An empty result equals neither true nor false, so a hang fails whichever outcome was
    // expected.
    return std::nullopt;
  }
};

TEST(StopCondition, WaitEndsOnTheConditionOrOnAStop) {
  struct Case {
    const char* name;
    bool set_ready;
    bool request_stop;
    bool want;
  };
  for (const Case& c : {Case{"notified", true, false, true}, Case{"stopped", false, true, false}}) {
    SCOPED_TRACE(c.name);
    Waiter waiter;
    waiter.Start();
    if (c.set_ready) {
      {
        // The flag is changed under the mutex the waiter holds while it checks, which keeps the
        // two from racing.
        std::lock_guard lock(waiter.mu);
        waiter.ready = true;
      }
      waiter.changed.NotifyOne();
    }
    if (c.request_stop) waiter.thread.RequestStop();
    EXPECT_EQ(waiter.Outcome(), c.want);
  }
}

TEST(StopCondition, StopRequestedBeforeTheWaitStillReportsTheCondition) {
  StopSource source;
  source.RequestStop();
  std::mutex mu;
  StopCondition changed;
  std::unique_lock lock(mu);
  EXPECT_FALSE(changed.Wait(lock, source.Token(), [] { return false; }));
  // The condition is looked at before the stop, so one that already holds wins even though the
  // stop came earlier. In the failing wait above, Sleep returns before it releases the lock, so
  // the caller still owns it.
  EXPECT_TRUE(changed.Wait(lock, source.Token(), [] { return true; }));
  EXPECT_TRUE(lock.owns_lock());
}

// A stop that lands between the waiter's last look and its sleep must still wake it:
// requested at once after the start, it lands in that gap in some of the rounds.
TEST(StopCondition, AStopAtAnyMomentEndsTheWait) {
  for (int round = 0; round < 2000; ++round) {
    Waiter waiter;
    waiter.Start();
    waiter.thread.RequestStop();
    // The assertion leaves at the first failure; otherwise each further hang would cost another
    // ten seconds.
    ASSERT_EQ(waiter.Outcome(), false) << "round " << round;
  }
}

}  // namespace
}  // namespace trelm::base
