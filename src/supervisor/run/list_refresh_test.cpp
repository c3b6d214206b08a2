/*
 * Checks when the list refresh starts and which interval it logs, by way of the captured log
 * messages. Nothing is downloaded, since the tunnel given to the worker is never healthy.
 */
#include "supervisor/run/list_refresh.h"

#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"

namespace trelm::supervisor::detail {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(StartRunListRefresh, StartsOnlyWhenWantedWithTheConfiguredInterval) {
  struct Case {
    const char* name;
    bool global;
    std::optional<bool> auto_update;
    bool overridden;
    const char* interval;
    const char* line;  // empty: no worker, no line
  };
  // An unset auto_update counts as on. An empty or unreadable interval falls back to a day: "twice
  // a day" logs 24h0m0s, while "12h" logs 12h0m0s. Each of the last three cases breaks one
  // condition only.
  const Case cases[] = {
      {"default", false, std::nullopt, false, "", "interval=24h0m0s"},
      {"twelve hours", false, true, false, "12h", "interval=12h0m0s"},
      {"unparsable", false, true, false, "twice a day", "interval=24h0m0s"},
      {"global", true, true, false, "", ""},
      {"auto_update off", false, false, false, "", ""},
      {"overridden lists", false, true, true, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::LogCapture log;
    config::Config cfg;
    cfg.lists.auto_update = c.auto_update;
    cfg.lists.interval = c.interval;
    // The expected line doubles as the expected decision: an empty one means not wanted.
    EXPECT_EQ(listRefreshWanted(cfg, c.global, c.overridden), *c.line != '\0');
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    {
      workerRegistry workers;
      // Never healthy: the loop waits and downloads nothing.
      startRunListRefresh(ctx, cfg, c.global, c.overridden, std::make_shared<dialer::Dialer>(),
                          std::make_shared<liveTunnel>(nullptr),
                          [] { return base::Result<route::Router>(route::Router{}); }, workers);
      // Ends the waiting loop before the registry goes out of scope; the interval would otherwise
      // be many hours.
      cancel();
    }
    if (*c.line != '\0') {
      EXPECT_THAT(log.Messages(), Contains(std::string("china list auto-refresh enabled: ") + c.line));
    } else {
      // Matches part of a message, so an enabled line with any interval would fail the case.
      EXPECT_THAT(log.Messages(), Not(Contains(HasSubstr("auto-refresh"))));
    }
  }
}

}  // namespace
}  // namespace trelm::supervisor::detail
