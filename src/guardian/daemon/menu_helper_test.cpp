/*
 * Feeds the retirement stubs that succeed, report a failure or throw, and compares the captured
 * log with the one line expected for each.
 */
#include "guardian/daemon/menu_helper.h"

#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"

namespace trelm::guardian {
namespace {

using ::testing::ElementsAre;

TEST(RetireMenuHelperAtStartTest, LogsTheOutcomeItsFailureOrAThrow) {
  struct Case {
    retireHelperFunc retire;
    std::string line;
  };
  const Case cases[] = {
      {[](const base::Context&) { return install::helperRetireOutcome{.outcome = "retired"}; },
       "guardian_menu_helper outcome=retired"},
      {[](const base::Context&) {
         // A reported failure keeps its own outcome name in the line; "panic" is used only for a
         // throw.
         return install::helperRetireOutcome{.outcome = "skipped:remove_failed",
                                             .failure = base::Error("remove x: permission denied")};
       },
       "guardian_menu_helper outcome=skipped:remove_failed err=remove x: permission denied"},
      {[](const base::Context&) -> install::helperRetireOutcome { throw std::runtime_error("boom"); },
       "guardian_menu_helper outcome=panic err=boom"},
  };
  for (const auto& c : cases) {
    // Created anew for each case, so ElementsAre can demand exactly one message.
    base::LogCapture log;
    retireMenuHelperAtStart(base::Context::Background(), c.retire);
    EXPECT_THAT(log.Messages(), ElementsAre(c.line));
  }
}

}  // namespace
}  // namespace trelm::guardian
