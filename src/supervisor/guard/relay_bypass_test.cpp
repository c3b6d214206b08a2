/*
 * Checks the relay bypass piece by piece and then as a whole: the delay formula, the merging
 * fetch, Apply on a bare source, and last a periodic job that calls Refetch under a manual clock.
 * In that last test the fetch records its times in fetched_at under mu and signals cv, which is
 * how the test thread learns that a fetch was made. Time moves only when the test advances the
 * clock, so the test has to see the job's timer armed before each advance.
 */
#include "supervisor/guard/relay_bypass.h"

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/defer.h"
#include "supervisor/lifecycle/periodic.h"

namespace trelm::supervisor {
namespace {

using namespace std::chrono_literals;
using List = std::vector<std::string>;
using Fetched = base::Result<List>;

// An error other than ErrNoTailscaleForBypass, so the merging fetch has to return it instead of
// treating the map as empty.
Fetched Failed() { return base::Fail(base::Error("the DERP map returned 503")); }

TEST(RelayBypassSchedule, BacksOffUntilTheFirstSuccessThenSettles) {
  struct Case {
    int attempt;
    bool succeeded;
    std::chrono::nanoseconds want;
  };
  // Doubling gives 20 s * 2^4 = 320 s at attempt 4; attempt 5 would give 640 s and is held at 600
  // s. The large attempts show that the doubling still ends at the cap instead of overflowing, and
  // the negative one counts as attempt 0.
  const Case cases[] = {{-3, false, 20s}, {0, false, 20s},  {1, false, 40s},  {4, false, 320s},
                        {5, false, 600s}, {16, false, 600s}, {17, false, 600s}, {1000, false, 600s},
                        {0, true, 6h},    {9, true, 6h}};
  for (const auto& c : cases) {
    EXPECT_EQ(NextBypassProbeDelay(c.attempt, c.succeeded), c.want) << c.attempt;
  }
}

TEST(RelayBypassFetch, MergesTheMapWithOtherOverlaysUnlessTheMapFailed) {
  auto overlay = [] { return List{"84.17.53.155/32", "203.0.113.1/32"}; };
  auto answering = [](Fetched answer) { return [answer](const base::Context&) { return answer; }; };
  auto ctx = base::Context::Background();

  // One prefix is in both lists: it is kept once, at the map's position, and the overlay's other
  // entry follows the map's.
  auto merged = OverlayAwareBypassFetch(answering(List{"203.0.113.1/32", "198.51.100.2/32"}),
                                        overlay)(ctx);
  EXPECT_EQ(merged.value_or(List{}),
            (List{"203.0.113.1/32", "198.51.100.2/32", "84.17.53.155/32"}));

  auto absent = OverlayAwareBypassFetch(answering(base::Fail(ErrNoTailscaleForBypass)), overlay)(ctx);
  EXPECT_EQ(absent.value_or(List{}), (List{"84.17.53.155/32", "203.0.113.1/32"}));

  auto failed = OverlayAwareBypassFetch(answering(Failed()), overlay)(ctx);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "the DERP map returned 503");
}

TEST(RelayBypassSource, AFailedOrEmptyFetchNeverShrinksTheList) {
  TailscaleBypassSource source({"a/32", "b/32"});
  EXPECT_FALSE(source.Apply(Failed()));
  EXPECT_FALSE(source.Apply(List{}));
  EXPECT_FALSE(source.Succeeded());
  // The same entries in another order are no change, yet the fetch still counts as the first
  // success.
  EXPECT_FALSE(source.Apply(List{"b/32", "a/32"}));
  EXPECT_TRUE(source.Succeeded());
  EXPECT_EQ(source.CIDRs(), (List{"a/32", "b/32"}));
  EXPECT_TRUE(source.Apply(List{"c/32"}));
  EXPECT_EQ(source.CIDRs(), List{"c/32"});
}

TEST(RelayBypassSource, RunFollowsTheScheduleAndLogsOnlyChanges) {
  base::ManualClock clock;
  auto start = clock.Now();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background(clock));
  // The empty list sits between two errors because it has to lengthen the back-off just as they
  // do; the fifth answer only reorders the fourth and must not be logged.
  const std::vector<Fetched> answers = {Failed(), List{}, Failed(), List{"a/32", "b/32"},
                                        List{"b/32", "a/32"}, List{"c/32"}};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::chrono::nanoseconds> fetched_at;
  std::vector<std::string> logs;
  TailscaleBypassSource source({"boot/32"});
  const BypassFetch fetch = [&](const base::Context&) {
    std::lock_guard lock(mu);
    // The index stops at the last answer, so an extra fetch would repeat it rather than read past
    // the end.
    auto answer = answers[std::min(fetched_at.size(), answers.size() - 1)];
    fetched_at.push_back(clock.Since(start));
    cv.notify_all();
    return answer;
  };
  detail::periodicJobs jobs;
  const detail::periodicJob job =
      jobs.afterEach(ctx, source.NextDelay(), [&](const base::Context& c) {
        return source.Refetch(c, fetch, [&](std::string_view line) { logs.emplace_back(line); });
      }, {});
  // A failed assertion returns early: the job is stopped on every way out.
  auto stop = [&] {
    cancel();
    job.stop();
  };
  // Declared after everything the job's callbacks capture by reference, so an early return stops
  // the job before those objects are destroyed.
  base::Defer stop_worker(stop);
  // The first wait is the source's initial 20 s; the three failures then give 40, 80 and 160 s,
  // and the fourth answer succeeds, which gives 6 h from there on.
  const std::vector<std::chrono::nanoseconds> delays = {20s, 40s, 80s, 160s, 6h, 6h};
  std::chrono::nanoseconds at{0};
  std::vector<std::chrono::nanoseconds> want;
  for (std::size_t i = 0; i < delays.size(); ++i) {
    // Advancing before the timer is armed would start that wait from the later time, and the
    // expected fetch would not come.
    ASSERT_TRUE(clock.WaitForPending(1));
    at += delays[i];
    want.push_back(at);
    clock.Advance(delays[i]);
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return fetched_at.size() > i; })) << i;
  }
  // The next timer is armed with what the sixth Refetch returned, so its list and log line are in
  // place before they are read.
  ASSERT_TRUE(clock.WaitForPending(1));
  stop();
  EXPECT_EQ(fetched_at, want);
  EXPECT_EQ(source.CIDRs(), List{"c/32"});
  EXPECT_EQ(logs, (std::vector<std::string>{
                      "tailscale bootstrap bypass: the relay bypass was updated (2 entries); the "
                      "new set takes effect the next time the routes are reinstalled",
                      "tailscale bootstrap bypass: the relay bypass was updated (1 entries); the "
                      "new set takes effect the next time the routes are reinstalled"}));
}

}  // namespace
}  // namespace trelm::supervisor
