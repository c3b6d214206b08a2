/*
 * Runs the pf reset against a recording driver, scripted socket counts and a hand-moved clock,
 * then compares the outcome, the driver's steps and the log lines. ResetRun::Go starts Run on a
 * thread of its own; each count that thread asks for wakes the test's thread, which then advances
 * the clock by one second. The mutex guards the call counter and the zero flag the two threads
 * share. The counter is not rewound, so a ResetRun serves a single Go.
 */
#include "pfreset/reset.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace trelm::pfreset {
namespace {

using namespace std::chrono_literals;

// Records the driver's steps; a step named in `fail` fails.
struct FakeDriver final : Driver {
  std::vector<std::string> steps;
  std::string fail;
  std::string rules;

  // The name is recorded before the failure check, so a step that fails still shows in `steps`.
  // Release adds its token to the name, so a failing release is selected as "release T1".
  base::Status Step(const std::string& name) {
    steps.push_back(name);
    if (name == fail) return base::Fail(base::Error(name + " failed"));
    return base::Ok();
  }
  base::Result<std::string> Enable(const base::Context&) override {
    if (auto s = Step("enable"); !s) return base::Fail(s.error());
    return std::string("T1");
  }
  base::Status Flush(const base::Context&) override { return Step("flush"); }
  base::Status Load(const base::Context&, std::string_view text) override {
    rules = text;
    return Step("load");
  }
  base::Status Release(const base::Context&, std::string_view token) override {
    return Step("release " + std::string(token));
  }
};

// Runs Run on a thread and moves a manual clock one tick at a time, each only after the
// loop has counted the previous one, so no tick is dropped or merged.
class ResetRun {
 public:
  // counts[0] is the first count; the rest answer the ticks (-1: unreadable). Past the end
  // the last answer repeats.
  explicit ResetRun(std::vector<int> counts) : counts_(std::move(counts)) {}

  // With max_ticks 0 the clock never moves, which suits runs that must end without a tick. The
  // runner thread uses `ticker`, `out` and `finished` by reference or pointer, so it has to be
  // joined before they go out of scope.
  Outcome Go(FakeDriver* driver, int max_ticks = 20) {
    base::Ticker ticker(clock_, 1s);
    Options options;
    options.device = "en0";
    options.routed_around = {*base::ParsePrefix("10.0.0.0/8")};
    options.tick = &ticker;
    options.log = [this](std::string_view line) { logs.emplace_back(line); };
    options.observe = [this]() -> std::optional<int> {
      std::lock_guard lock(mu_);
      // Counts {4, 3, -1, 0} answer calls 0 to 3 in turn, and a later call gets index 3 again. The
      // list needs at least one entry, or size() - 1 would wrap around.
      int answer = counts_[std::min(calls_, counts_.size() - 1)];
      // A zero re-count ends the run: no further tick may move the clock.
      last_zero_ = answer == 0 && calls_ > 0;
      // Raised only after last_zero_ is worked out: calls_ is still 0 during the first count, so a
      // first answer of zero does not set the flag.
      ++calls_;
      cv_.notify_all();
      if (answer < 0) return std::nullopt;
      return answer;
    };
    Outcome out;
    std::atomic<bool> finished{false};
    std::thread runner([&] {
      out = Run(ctx_, driver, std::move(options));
      finished = true;
      // Taking the mutex between setting `finished` and notifying closes a gap: a waiter that has
      // just seen the old value is already asleep by then and gets the wake-up.
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    for (int tick = 1; tick <= max_ticks; ++tick) {
      {
        std::unique_lock lock(mu_);
        // Tick 1 waits for the first count, tick 2 for the count that followed the first advance,
        // and so on. The 10s are real time, not the manual clock's, and bound the wait for a stuck
        // run.
        if (!cv_.wait_for(lock, 10s, [&] { return finished || calls_ >= std::size_t(tick); })) break;
        if (finished || last_zero_) break;
      }
      // The first tick only once the loop holds its deadline timer beside the ticker's.
      if (tick == 1 && !clock_.WaitForPending(2)) break;
      clock_.Advance(1s);
    }
    // A run the ticks did not end is stopped, so a failing case reports instead of hanging.
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, 10s, [&] { return finished.load(); })) {
        ADD_FAILURE() << "the reset run did not end; stopping it";
        stop_();
      }
    }
    runner.join();
    return out;
  }

  // Appended on the run's thread without the mutex, so read it only after Go has returned and that
  // thread is joined.
  std::vector<std::string> logs;

 private:
  // The order matters, as members are initialised in declaration order: the context is built on
  // the clock, and ctx_ and stop_ are taken from running_.
  base::ManualClock clock_;
  base::CancelableContext running_ = base::WithCancel(base::Context::Background(clock_));
  base::Context ctx_ = running_.ctx;
  base::CancelFunc stop_ = running_.cancel;
  std::vector<int> counts_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t calls_ = 0;
  bool last_zero_ = false;
};

TEST(PfReset, NothingToMoveLeavesPfUntouched) {
  struct Case {
    const char* name;
    int first;
    bool with_driver;
    const char* want_err;
  };
  const Case cases[] = {
      {"unreadable", -1, true, "could not read the socket table; nothing was reset"},
      {"no connection", 0, true, nullptr},
      {"no driver", 3, false, nullptr},
  };
  // A first count of -1 is expected as initial 0 plus an error, while 3 connections without a
  // driver stay both initial and remaining, with no error.
  for (const auto& c : cases) {
    FakeDriver driver;
    ResetRun run({c.first});
    auto out = run.Go(c.with_driver ? &driver : nullptr, /*max_ticks=*/0);
    EXPECT_FALSE(out.attempted) << c.name;
    EXPECT_EQ(out.elapsed, 0ns) << c.name;
    EXPECT_EQ(out.initial, c.first < 0 ? 0 : c.first) << c.name;
    EXPECT_EQ(out.remaining, out.initial) << c.name;
    EXPECT_EQ(out.err ? out.err->message() : "", c.want_err ? c.want_err : "") << c.name;
    EXPECT_TRUE(driver.steps.empty()) << c.name;
    EXPECT_TRUE(run.logs.empty()) << c.name;
  }
}

TEST(PfReset, ConnectionsThatCloseEndTheRunEarly) {
  FakeDriver driver;
  // Tick 1 reads 3, tick 2 is unreadable and tick 3 reads 0, hence the 3s; the one unreadable
  // count leaves no error behind.
  ResetRun run({4, 3, -1, 0});
  auto out = run.Go(&driver);
  EXPECT_TRUE(out.attempted);
  EXPECT_EQ(out.initial, 4);
  EXPECT_EQ(out.remaining, 0);
  EXPECT_EQ(out.elapsed, 3s);
  EXPECT_FALSE(out.err);
  EXPECT_EQ(driver.steps, (std::vector<std::string>{"enable", "load", "flush", "release T1"}));
  EXPECT_TRUE(driver.rules.starts_with("table <trelm_routed_around> persist { 10.0.0.0/8 }\n"));
  EXPECT_EQ(run.logs,
            (std::vector<std::string>{
                "pf reset: 4 connection(s) opened before protection was on are being reset on en0",
                "pf reset: none of the 4 connection(s) is outside trelm any more (3s)"}));
}

TEST(PfReset, DeadlineEndsTheRunAndReportsUnreadableCounts) {
  FakeDriver driver;
  // Tick 1 reads 4, tick 2 fails, tick 3 reads 2, and the repeated last answer fails from tick 4
  // on. The 7 failures expected are tick 2 and ticks 4 to 9, so the deadline at 10s adds none; the
  // remaining 2 is the last count that could be read.
  ResetRun run({5, 4, -1, 2, -1});
  auto out = run.Go(&driver);
  EXPECT_EQ(out.remaining, 2);
  EXPECT_EQ(out.elapsed, 10s);
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err->message(), "the socket table could not be read 7 time(s) during the reset");
  EXPECT_EQ(driver.steps, (std::vector<std::string>{"enable", "load", "flush", "release T1"}));
  ASSERT_EQ(run.logs.size(), 2u);
  EXPECT_EQ(run.logs[1],
            "pf reset: 10s elapsed, 2 of 5 connection(s) still outside trelm (idle sockets are "
            "only reset when they next send; the menu keeps tracking them)");
}

TEST(PfReset, DriverFailures) {
  struct Case {
    const char* fail;
    std::vector<std::string> want_steps;
    const char* want_err;
  };
  // A failed enable yields no token, so no step follows it. Once pf is enabled, flush and release
  // are expected even when the load or the flush itself failed.
  const Case cases[] = {
      {"enable", {"enable"}, "enabling pf: enable failed"},
      {"load", {"enable", "load", "flush", "release T1"}, "loading the reset rules: load failed"},
      {"flush", {"enable", "load", "flush", "release T1"},
       "flushing the trelm anchor: flush failed"},
      {"release T1", {"enable", "load", "flush", "release T1"},
       "releasing pf: release T1 failed"},
  };
  for (const auto& c : cases) {
    FakeDriver driver;
    driver.fail = c.fail;
    ResetRun run({1, 0});
    // Runs that get past the load need a tick to reach their second answer, 0, which ends them.
    // Failures of enable and load get no tick and must end on their own.
    bool watches = c.want_steps.size() > 1 && std::string(c.fail) != "load";
    auto out = run.Go(&driver, watches ? 20 : 0);
    EXPECT_TRUE(out.attempted) << c.fail;
    EXPECT_EQ(driver.steps, c.want_steps) << c.fail;
    ASSERT_TRUE(out.err) << c.fail;
    EXPECT_EQ(out.err->message(), c.want_err) << c.fail;
  }
}

}  // namespace
}  // namespace trelm::pfreset
