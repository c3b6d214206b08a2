// What the largest store costs the Guardian: the first read of a full file and a summary.
#include <chrono>
#include <iostream>

#include <gtest/gtest.h>

#include "base/cpu_time.h"
#include "base/file.h"
#include "guardian/apps/fanout_store.h"

namespace trelm::guardian {
namespace {

using namespace std::chrono_literals;

TEST(AppFanoutStoreCost, AFullStoreLoadsAndIsSummarisedQuickly) {
  const base::TimePoint now = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + 10h;
  const std::int64_t hour = appattr::FanoutHour(now);
  std::string text = R"({"version":1,"apps":[)";
  for (std::size_t app = 0; app < maxFanoutApps; ++app) {
    if (app > 0) text += ',';
    text += fmt::format(R"({{"app_key":"app{0:04}","app_name":"App {0}","is_background":{1})", app,
                        app % 2 == 0 ? "true" : "false");
    for (const char* series : {"domain", "ip"}) {
      text += fmt::format(R"(,"{}":{{)", series);
      for (int h = 0; h < 720; ++h) {
        text += fmt::format(R"({}"{}":{})", h > 0 ? "," : "", hour - 3600 * h, 100 + (app + h) % 400);
      }
      text += '}';
    }
    text += '}';
  }
  text += "]}";
  base::TempDir dir;
  const std::string path = dir.Join("app-fanout.json");
  ASSERT_TRUE(base::WriteFileAtomic(path, text));
  ASSERT_LE(text.size(), maxAppFanoutFileBytes);

  base::ManualClock clock(now + 30min);
  appFanoutStore store(path, clock);
  // What loading and summarising cost this thread, apart from waits for a CPU that the rest of
  // a parallel suite keeps busy.
  base::Status recorded = base::Ok();
  const auto loaded = base::CpuTimeOf([&] { recorded = store.record("domain", {}); });
  ASSERT_TRUE(recorded) << recorded.error().message();
  appattr::FanoutSummary summary;
  const auto summarised = base::CpuTimeOf([&] { summary = store.summary(); });
  std::cout << "store of " << text.size() << " bytes: loaded in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(loaded).count() << " ms, summarised in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(summarised).count() << " ms ("
            << summary.Flags.size() << " flags)\n";
  EXPECT_TRUE(summary.Tracked);
  EXPECT_FALSE(summary.Flags.empty());
  EXPECT_LT(loaded, 2s);
  EXPECT_LT(summarised, 200ms);
}

}  // namespace
}  // namespace trelm::guardian
