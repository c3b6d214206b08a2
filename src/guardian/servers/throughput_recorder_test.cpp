/*
 * Runs the recorder once per table row on a configuration file in a fresh folder, then compares
 * the whole history with what the row wants, so a peak stored under a wrong name fails as well as
 * a missing one.
 */
#include "guardian/servers/throughput_recorder.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "guardian/history/throughput_history.h"

namespace trelm::guardian {
namespace {

TEST(ThroughputRecorder, RecordsThePeakOnlyForTheOneServerItBelongsTo) {
  const base::TimePoint at = base::ParseRFC3339("2026-12-15T12:00:00Z")->time;
  struct Case {
    std::string name;
    std::string config;
    std::optional<CoreLiveStatus> live;
    std::map<std::string, std::int64_t> want;
  };
  // The current server is tokyo, while the first row reports OSAKA.example: the peak must follow
  // the reported host, in either case, and not the current server.
  const std::string two = "servers:\n  - name: tokyo\n    link: trojan://pw@tokyo.example:443\n"
                          "  - name: osaka\n    link: trojan://pw@osaka.example:443\ncurrent: tokyo\n";
  // Both links share the host and the report gives no more than that, so neither server may be
  // credited.
  const std::string shared_host = "servers:\n  - name: tokyo\n    link: trojan://pw@same.example:443\n"
                                  "  - name: osaka\n    link: trojan://other@same.example:8443\ncurrent: tokyo\n";
  const Case cases[] = {
      {"by host", two, CoreLiveStatus{.ServerHost = "OSAKA.example", .PeakBPS = 700, .PeakAt = at}, {{"osaka", 700}}},
      {"two servers on the host", shared_host, CoreLiveStatus{.ServerHost = "same.example", .PeakBPS = 700, .PeakAt = at},
       {}},
      {"no peak yet", two, CoreLiveStatus{.ServerHost = "tokyo.example", .PeakBPS = 0, .PeakAt = at}, {}},
      {"no Core", two, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::TempDir dir;
    const std::string config = dir.Join("config.yaml");
    const std::string history = dir.Join("throughput-history.json");
    ASSERT_TRUE(base::WriteFileAtomic(config, c.config).has_value());
    ThroughputRecorder(config, history, [&] { return c.live; })();
    std::map<std::string, std::int64_t> got;
    // Rows that record nothing leave no history file, which must load as an empty state.
    const ThroughputState state = LoadThroughputState(history).value();
    for (const auto& [name, entry] : state.servers) got[name] = entry.peak_bps;
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace trelm::guardian
