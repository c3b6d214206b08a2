/*
 * Runs the collector against a real store in a temporary directory, with a manual clock and with
 * core and socket results that each test sets. Most tests call tick directly and then read the
 * store's file or the captured log; the last one runs the loop on its own thread. Since the store
 * delays repeated writes within an hour, tests that read the file after a later tick flush it
 * first.
 */
#include "guardian/apps/fanout_collector.h"

#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/thread.h"
#include "guardian/apps/test_text.h"
#include "guardian/process/test_support.h"

namespace trelm::guardian {
namespace {

using namespace std::chrono_literals;
using appattr::FanoutCount;
using appattr::SocketAppRemotes;

const base::TimePoint kStart = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + 10h;
// The Unix second at which the hour starts, 1772359200 for 10:00 UTC on 1 March 2026; expected
// files spell it out as a key.
const std::int64_t kHour = appattr::FanoutHour(kStart);

base::IPAddr Addr(std::string_view text) { return *base::ParseAddr(text); }

struct CollectorFixture : ::testing::Test {
  base::TempDir dir;
  std::string path = dir.Join("app-fanout.json");
  base::ManualClock clock{kStart};
  std::shared_ptr<appFanoutStore> store = std::make_shared<appFanoutStore>(path, clock);
  // The Core fails by default, so a test of the IP path has only to set sockets.
  base::Result<std::vector<FanoutCount>> core = base::Fail(base::Error("dial core: connection refused"));
  base::Result<std::vector<SocketAppRemotes>> sockets = std::vector<SocketAppRemotes>{};
  appFanoutCollector collector{store, clock, [this] { return core; }, [this] { return sockets; }};

  std::string File() const { return *base::ReadFile(path); }
};

TEST_F(CollectorFixture, TheCoresCountsGoToTheDomainSeriesAndTheFirstTickWrites) {
  core = std::vector<FanoutCount>{{"Helper", "Helper", true, kHour, 12}};
  collector.tick();
  // A store that has never flushed writes at its first maybeFlush, so no explicit flush is needed.
  // The empty IP series is left out.
  EXPECT_EQ(File(), R"({"version":1,"apps":[{"app_key":"Helper","app_name":"Helper","is_background":true,)"
                    R"("domain":{"1772359200":12}}]})");
}

TEST_F(CollectorFixture, WithoutTheCoreTheSocketAuditFillsTheIPSeriesAndTheTallyRolls) {
  sockets = std::vector<SocketAppRemotes>{
      {"curl", true, {Addr("10.0.0.1"), Addr("10.0.0.2")}},
      {"Safari", false, {Addr("10.0.0.1")}},
  };
  collector.tick();
  sockets = std::vector<SocketAppRemotes>{{"curl", true, {Addr("10.0.0.3")}}};
  clock.Advance(10s);
  collector.tick();  // distinct over the hour: 3 for curl
  clock.Advance(1h);
  sockets = std::vector<SocketAppRemotes>{{"curl", true, {Addr("10.0.0.9")}}};
  collector.tick();
  ASSERT_TRUE(store->flush());
  // Entries follow the byte order of their keys, which puts "Safari" before "curl".
  EXPECT_EQ(File(), fmt::format(R"({{"version":1,"apps":[)"
                                R"({{"app_key":"Safari","app_name":"Safari","is_background":false,"ip":{{"{0}":1}}}},)"
                                R"({{"app_key":"curl","app_name":"curl","is_background":true,"ip":{{"{0}":3,"{1}":1}}}}]}})",
                                kHour, kHour + 3600));
  // The Core answers again: the domain series resumes.
  core = std::vector<FanoutCount>{{"curl", "curl", true, kHour + 3600, 40}};
  collector.tick();
  // The clock has not moved since the last write, so the tick left this change in memory.
  ASSERT_TRUE(store->flush());
  EXPECT_NE(File().find(fmt::format(R"("domain":{{"{}":40}})", kHour + 3600)), std::string::npos);
}

TEST_F(CollectorFixture, ARepeatedFailureIsLoggedOnceAndAgainAfterASuccess) {
  testing::CapturedLog log;
  sockets = base::Fail(base::Error("read net.inet.tcp.pcblist_n: denied"));
  collector.tick();
  collector.tick();
  EXPECT_EQ(testing::Occurrences(log.Text(), "guardian_app_fanout_failed err=read net.inet.tcp.pcblist_n: denied\n"), 1);
  EXPECT_EQ(log.Text().find("connection refused"), std::string::npos);  // the Core's error is not reported
  // An empty socket list is a success and clears the remembered text, so the next identical
  // failure is logged again.
  sockets = std::vector<SocketAppRemotes>{};
  collector.tick();
  sockets = base::Fail(base::Error("read net.inet.tcp.pcblist_n: denied"));
  collector.tick();
  EXPECT_EQ(testing::Occurrences(log.Text(), "guardian_app_fanout_failed"), 2);
}

TEST_F(CollectorFixture, AnUnreadableStoreFailsEveryTickWithOneLogLine) {
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  core = std::vector<FanoutCount>{{"A", "A", false, kHour, 1}};
  testing::CapturedLog log;
  for (int i = 0; i < 5; ++i) {
    collector.tick();
    clock.Advance(10s);
  }
  // With nothing loaded, flush returns the stored load error; its text matches that of the five
  // ticks, so six failures leave one line.
  collector.stop();
  EXPECT_EQ(testing::Occurrences(log.Text(), "guardian_app_fanout_failed"), 1) << log.Text();
  EXPECT_FALSE(collector.summary().Tracked);
}

TEST_F(CollectorFixture, AnExceptionInATickIsContained) {
  // The return type must be written out: a body that only throws would deduce void and not fit
  // CoreFanoutFunc.
  appFanoutCollector throwing(store, clock, [] () -> base::Result<std::vector<FanoutCount>> {
    throw std::runtime_error("boom");
  }, [this] { return sockets; });
  testing::CapturedLog log;
  throwing.tick();
  EXPECT_NE(log.Text().find("guardian_app_fanout_panicked recovered=boom"), std::string::npos);
}

TEST_F(CollectorFixture, RunTicksAtOnceAndFlushesOnItsWayOut) {
  core = std::vector<FanoutCount>{{"A", "A", false, kHour, 1}};
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Thread run([&collector = collector, ctx = ctx] { collector.Run(ctx); });
  // Waits up to five seconds of real time for the first tick's file; the manual clock stands still
  // throughout.
  for (int i = 0; i < 500 && !std::filesystem::exists(path); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(std::filesystem::exists(path));
  // A change that waits for the five minutes is written on the way out.
  ASSERT_TRUE(store->record("domain", {{"A", "A", false, kHour, 2}}));
  // Succeeds without writing, because the hour is the same and no time has passed since the first
  // flush.
  ASSERT_TRUE(store->maybeFlush());
  EXPECT_EQ(File().find(R"("1772359200":2)"), std::string::npos);
  cancel();
  // The final flush happens on that thread, so the file may be read only after the join.
  run.Join();
  EXPECT_NE(File().find(R"("1772359200":2)"), std::string::npos);
}

}  // namespace
}  // namespace trelm::guardian
