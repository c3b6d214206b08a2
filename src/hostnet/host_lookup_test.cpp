/*
 * Runs LookupHostWith against resolvers the tests control: one that blocks on a gate, and others
 * that answer or fail at once. The gate is shared between the test and the lookup threads, because
 * such a thread can outlive the call that started it. The count of running lookups outlives a
 * single test as well, so the fixture opens the gate after each test and waits for that count to
 * reach zero. Without that, a later test would start with slots already taken.
 */
#include "hostnet/host_lookup.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace trelm::hostnet {
namespace {

using namespace std::chrono_literals;

// A resolver that answers nothing until the test opens its gate.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    // The predicate is checked before sleeping, so a resolver that arrives after Open returns at
    // once instead of missing the notification.
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class HostLookupTest : public testing::Test {
 protected:
  // The lookups left behind end before the next test counts the slots.
  void TearDown() override {
    gate_->Open();
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (LookupsInFlight() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(LookupsInFlight(), 0U);
  }

  NameLookup Silent() {
    // The closure holds its own reference to the gate: a lookup thread may still be inside Wait
    // after the fixture has gone.
    return [gate = gate_](const std::string&) -> base::Result<std::vector<base::IPAddr>> {
      gate->Wait();
      return std::vector<base::IPAddr>{};
    };
  }

  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

TEST_F(HostLookupTest, AResolverThatNeverAnswersIsLeftWhenTheContextEnds) {
  {
    const auto started = std::chrono::steady_clock::now();
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
    auto answer = LookupHostWith(ctx, "never.test", Silent());
    cancel();
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), "lookup never.test: context deadline exceeded");
    // The lower bound shows that the deadline ended the wait. The upper one leaves room for a slow
    // machine; the gate is still shut here, so the resolver cannot have answered.
    EXPECT_GE(waited, 200ms);
    EXPECT_LT(waited, 3s);
  }
  {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::thread canceller([cancel = cancel] {
      std::this_thread::sleep_for(50ms);
      cancel();
    });
    auto answer = LookupHostWith(ctx, "never.test", Silent());
    canceller.join();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), "lookup never.test: context canceled");
  }
}

TEST_F(HostLookupTest, TheResolversAnswerOrFailureComesBackAsItGaveIt) {
  const auto v4 = *base::ParseAddr("192.0.2.7");
  const auto v6 = *base::ParseAddr("2001:db8::7");
  auto answered = LookupHostWith(base::Context::Background(), "two.test", [&](const std::string& host) {
    EXPECT_EQ(host, "two.test");
    return base::Result<std::vector<base::IPAddr>>(std::vector{v6, v4});
  });
  ASSERT_TRUE(answered) << answered.error().message();
  // The IPv6 address comes first on purpose: an answer that had been sorted or grouped by family
  // would fail here.
  EXPECT_EQ(*answered, (std::vector{v6, v4}));

  auto failed = LookupHostWith(base::Context::Background(), "none.test", [](const std::string&) {
    return base::Result<std::vector<base::IPAddr>>(base::Fail(base::Error("lookup none.test: no such host")));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "lookup none.test: no such host");

  // A context that has already ended asks no resolver.
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // Atomic because the resolver runs on the lookup's thread while the test reads the count on its
  // own.
  std::atomic<int> asked = 0;
  auto refused = LookupHostWith(ended, "late.test", [&](const std::string&) {
    ++asked;
    return base::Result<std::vector<base::IPAddr>>(std::vector{v4});
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "lookup late.test: context canceled");
  EXPECT_EQ(asked.load(), 0);
}

TEST_F(HostLookupTest, LookupsLeftBehindAreBoundedAndTheirSlotsComeBackWhenTheyEnd) {
  for (std::size_t i = 0; i < kMaxLookupsInFlight; ++i) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10ms);
    // Each call gives up after 10ms while its thread stays at the gate, so the eight rounds fill
    // the eight slots.
    EXPECT_FALSE(LookupHostWith(ctx, "never.test", Silent()));
    cancel();
  }
  EXPECT_EQ(LookupsInFlight(), kMaxLookupsInFlight);

  const auto v4 = *base::ParseAddr("192.0.2.8");
  std::atomic<int> asked = 0;
  const NameLookup answering = [&](const std::string&) {
    ++asked;
    return base::Result<std::vector<base::IPAddr>>(std::vector{v4});
  };
  // A background context does not end, so only the bound can refuse this lookup.
  auto full = LookupHostWith(base::Context::Background(), "one.test", answering);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "lookup one.test: too many lookups in flight");
  EXPECT_TRUE(base::Is(full.error(), ErrTooManyLookups));
  EXPECT_EQ(asked.load(), 0);

  gate_->Open();
  // Opening the gate only lets the threads run on; each slot comes back when its thread finishes,
  // hence the polling.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (LookupsInFlight() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  auto again = LookupHostWith(base::Context::Background(), "one.test", answering);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, std::vector{v4});
  // Checked without polling: the slot must already be free when the caller has its answer.
  EXPECT_EQ(LookupsInFlight(), 0U);
}

}  // namespace
}  // namespace trelm::hostnet
