/*
 * Turns the outcome of a stop into the text to show, without printing it or touching the system.
 * The first case that matches returns: a forced teardown, blocking routes left behind, protection
 * off, and last a state that could not be confirmed. The order matters: a forced stop reads the
 * same whatever barrier_left says, and leftover routes are reported even when the state is off.
 */
#include "cli/protection/stop_report.h"

#include <fmt/format.h>

namespace trelm::cli {

downReport downReportLines(const guardianDownResult& result, bool barrier_left) {
  downReport report;
  const auto& state = result.Status.ProtectionState;
  if (result.Forced) {
    std::string reason;
    // An older Core outranks a recorded Cause, so with both set the error text does not appear.
    // The reasons carry no full stop, since it is added once below.
    if (result.LegacyCore) {
      reason = "An older Core outside Guardian's control may be running, so the forced teardown "
               "was used instead (it is the only path that can stop it)";
    } else if (result.Cause) {
      reason = fmt::format(
          "Guardian's clean shutdown failed ({}), so the forced teardown was used instead",
          result.Cause->message());
    } else {
      reason = "Guardian did not respond, so the forced teardown was used instead";
    }
    report.warnings.push_back(std::string(kWarningPrefix) + reason + ".");
    report.lines = {
        "Done: recorded the intent to stop (no more start-at-boot), asked Core to exit (so it "
        "restores the routes it installed), stopped the Guardian service, removed the barrier "
        "blocking routes, restored system DNS.",
        "Please check whether your network is back (trelm status, or just open any web page). If "
        "it is still broken, run sudo trelm uninstall (it keeps /etc/trelm).",
    };
    return report;
  }
  if (barrier_left) {
    // State blocked with update_journal_malformed gives "protection blocked,
    // update_journal_malformed"; without a code the comma goes too.
    const std::string& code = result.Status.LastError;
    report.warnings.push_back(fmt::format(
        "{}The kill switch still blocks the network: its blocking routes are in the routing table "
        "(Guardian: protection {}{}).",
        kWarningPrefix, state.empty() ? "unknown" : state, code.empty() ? "" : ", " + code));
    report.lines = {
        "Nothing connects until they are gone. Run sudo trelm down again; if they stay, sudo trelm "
        "uninstall removes them (it keeps /etc/trelm).",
    };
    return report;
  }
  // An empty state counts as off and brings no warning.
  if (state.empty() || state == "off") {
    report.lines = {"✅ Protection is off. It stays off after a reboot; trelm up turns it back on."};
    return report;
  }
  // The state cannot be empty here, so the brackets always hold something: the error if there is
  // one, else the state.
  const std::string& why = result.Status.LastError.empty() ? state : result.Status.LastError;
  report.warnings.push_back(
      fmt::format("{}Guardian could not confirm that protection is off ({}).", kWarningPrefix, why));
  report.lines = {
      "The teardown steps all ran, but a trelm Core process may still be running on this system "
      "(from another terminal's sudo trelm run, say, or left over from an older version).",
      "To see which process: sudo tail -50 /var/log/trelm-guard.err.log. Once you are "
      "satisfied, sudo trelm uninstall clears everything out.",
  };
  return report;
}

}  // namespace trelm::cli
