/*
 * Pins the reset's mode texts, the order and masking of its prefixes, and the exact wording of its
 * log lines. The last test calls RunPFReset itself, with the route lookup made to fail, so no
 * reset is ever started.
 */
#include "supervisor/guard/pf_reset.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"

namespace trelm::supervisor {
namespace {

TEST(PfResetDecision, ExactModeTexts) {
  struct Case {
    std::string_view mode;
    PfResetDecision want;
  };
  // Case and spaces count: "On" and " on" skip rather than run.
  const Case cases[] = {{"", PfResetDecision::kRun},      {"on", PfResetDecision::kRun},
                        {"dry-run", PfResetDecision::kDryRun}, {"off", PfResetDecision::kSkip},
                        {"On", PfResetDecision::kSkip},    {" on", PfResetDecision::kSkip},
                        {"DRY-RUN", PfResetDecision::kSkip}};
  for (const auto& c : cases) EXPECT_EQ(DecidePFReset(c.mode), c.want) << c.mode;
}

TEST(PfResetPrefixes, PrivateRangesFirstThenTheBypassLists) {
  auto prefixes = PfResetPrefixes({"203.0.113.7", "10.9.9.9/8"}, {"198.51.100.0/24", "bad"});
  std::vector<std::string> texts;
  for (const auto& p : prefixes) texts.push_back(p.String());
  EXPECT_EQ(texts, (std::vector<std::string>{"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16",
                                             "169.254.0.0/16", "100.64.0.0/10", "127.0.0.0/8",
                                             "203.0.113.7/32", "198.51.100.0/24"}));
}

TEST(PfResetLogLines, DryRunFailureAndStaleFlush) {
  // The count is printed even when the table is unreadable, and the rules keep their own final
  // newline.
  EXPECT_EQ(PfResetDryRunLine(2, "en0", false, "table <t> persist {  }\n"),
            "pf reset dry-run: 2 connection(s) would be reset on en0 (socket table readable: "
            "false) with these rules:\ntable <t> persist {  }\n");

  pfreset::Outcome outcome;
  outcome.initial = 5;
  outcome.remaining = 2;
  // 3,004,400 microseconds are 3004.4 ms, which round to 3004 ms and print as 3.004s.
  outcome.elapsed = std::chrono::microseconds(3'004'400);
  outcome.err = base::Error("releasing pf: bad token");
  EXPECT_EQ(PfResetFailureLine(outcome),
            "pf reset: releasing pf: bad token (initial 5, remaining 2, 3.004s)");

  // A default result has neither a finding nor an error, so there is no line to log.
  EXPECT_EQ(StaleFlushLine({}), std::nullopt);
  EXPECT_EQ(StaleFlushLine({.found = true}), "pf reset: stale anchor flushed=true err=<nil>");
  EXPECT_EQ(StaleFlushLine({.found = false, .err = base::Error("x")}),
            "pf reset: stale anchor flushed=false err=x");
}

TEST(RunPFReset, ASkippedModeLooksNothingUpAndLogsNothing) {
  // The stand-in is pointed at a path that does not exist: a route lookup would log a skip.
  ::setenv("TRELM_MACOS_STANDIN", "/nonexistent/macos-standin", 1);
  for (const char* mode : {"off", "On", "dry run"}) {
    base::LogCapture log;
    RunPFReset(base::Context::Background(), mode, {"203.0.113.7"}, {});
    EXPECT_TRUE(log.Messages().empty()) << mode;
  }
  base::LogCapture log;
  // A dry run gets past the mode check and reaches the failing lookup. Its one line shows that the
  // silence above came from the mode.
  RunPFReset(base::Context::Background(), "dry-run", {}, {});
  ASSERT_EQ(log.Messages().size(), 1u);
  EXPECT_THAT(log.Messages()[0], ::testing::StartsWith("pf reset skipped: no physical default route ("));
  ::unsetenv("TRELM_MACOS_STANDIN");
}

}  // namespace
}  // namespace trelm::supervisor
