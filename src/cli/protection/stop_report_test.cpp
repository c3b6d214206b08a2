/*
 * Pins the wording of each outcome of downReportLines, comparing whole warnings and lines and not
 * fragments of them. The results are built by hand, so no stop is run. Forced cases set their
 * fields directly, while the others go through withState, which fills in only the state and the
 * last error and leaves the rest at its defaults.
 */
#include "cli/protection/stop_report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trelm::cli {
namespace {

using testing::ElementsAre;

// Spelled out here and not taken from kWarningPrefix, so a change to that constant makes these
// tests fail.
const std::string kWarn = "\u26a0\ufe0f  ";
const std::string kDone =
    "Done: recorded the intent to stop (no more start-at-boot), asked Core to exit (so it restores "
    "the routes it installed), stopped the Guardian service, removed the barrier blocking routes, "
    "restored system DNS.";
const std::string kCheck =
    "Please check whether your network is back (trelm status, or just open any web page). If it "
    "is still broken, run sudo trelm uninstall (it keeps /etc/trelm).";

guardianDownResult withState(std::string state, std::string last_error = "") {
  guardianDownResult result;
  result.Status.ProtectionState = std::move(state);
  result.Status.LastError = std::move(last_error);
  return result;
}

// One result for each reason: an older Core, a recorded cause, and neither. Only the first also
// checks the lines, which do not depend on the reason.
TEST(StopReport, ForcedNamesWhyTheForcedTeardownRan) {
  guardianDownResult legacy{.Forced = true, .LegacyCore = true};
  auto report = downReportLines(legacy, false);
  EXPECT_THAT(report.warnings,
              ElementsAre(kWarn + "An older Core outside Guardian's control may be running, so the "
                                  "forced teardown was used instead (it is the only path that can "
                                  "stop it)."));
  EXPECT_THAT(report.lines, ElementsAre(kDone, kCheck));

  // The message of the cause goes into the brackets unchanged, and the full stop follows the whole
  // sentence.
  guardianDownResult failed{.Forced = true, .Cause = base::Error("Guardian /v1/down returned 500")};
  EXPECT_THAT(downReportLines(failed, false).warnings,
              ElementsAre(kWarn + "Guardian's clean shutdown failed (Guardian /v1/down returned "
                                  "500), so the forced teardown was used instead."));

  guardianDownResult silent{.Forced = true};
  EXPECT_THAT(downReportLines(silent, false).warnings,
              ElementsAre(kWarn + "Guardian did not respond, so the forced teardown was used "
                                  "instead."));
}

TEST(StopReport, CleanStopThatEndedOff) {
  // A result without any state has to read just like one that says off.
  for (const char* state : {"off", ""}) {
    auto report = downReportLines(withState(state), false);
    EXPECT_TRUE(report.warnings.empty());
    EXPECT_THAT(report.lines, ElementsAre("✅ Protection is off. It stays off after a reboot; "
                                          "trelm up turns it back on."));
  }
}

TEST(StopReport, CleanStopThatCouldNotBeConfirmed) {
  const std::vector<std::string> lines = {
      "The teardown steps all ran, but a trelm Core process may still be running on this system "
      "(from another terminal's sudo trelm run, say, or left over from an older version).",
      "To see which process: sudo tail -50 /var/log/trelm-guard.err.log. Once you are satisfied, "
      "sudo trelm uninstall clears everything out."};
  // With both an error and a state set, the error is the one named, and needs_attention does not
  // show up in the text.
  auto with_error = downReportLines(withState("needs_attention", "dns_restore_failed"), false);
  EXPECT_THAT(with_error.warnings,
              ElementsAre(kWarn + "Guardian could not confirm that protection is off "
                                  "(dns_restore_failed)."));
  EXPECT_EQ(with_error.lines, lines);
  // Without an error the state itself fills the brackets.
  EXPECT_THAT(downReportLines(withState("blocked"), false).warnings,
              ElementsAre(kWarn + "Guardian could not confirm that protection is off (blocked)."));
}

TEST(StopReport, ABarrierLeftInTheTableIsSaidWithTheWayOut) {
  // The state is blocked as in the test before, but barrier_left now selects the earlier branch.
  // State and error both appear, and the advice is to run down again, not to look for a Core
  // process.
  const auto report = downReportLines(withState("blocked", "update_journal_malformed"), true);
  EXPECT_THAT(report.warnings,
              ElementsAre(kWarn + "The kill switch still blocks the network: its blocking routes are "
                                  "in the routing table (Guardian: protection blocked, "
                                  "update_journal_malformed)."));
  EXPECT_THAT(report.lines, ElementsAre("Nothing connects until they are gone. Run sudo trelm down again; if "
                                        "they stay, sudo trelm uninstall removes them (it keeps /etc/trelm)."));
}

}  // namespace
}  // namespace trelm::cli
