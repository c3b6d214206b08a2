/*
 * Builds the protection switch's texts, from the running progress line to the explanation after a
 * failure, and the script for a forced turn-off. toggleResultText looks at the escape outcome
 * first and, unless the escape succeeded, asks toggleFailureMessage, which tries the hints for the
 * code before the bare code or the transport's description. The functions keep no state, and their
 * fixed texts are localized at each call.
 */
#include "core/state/toggle_text.h"

#include <algorithm>

#include "core/state/shell_script.h"
#include "core/texts/localization.h"

namespace trelm::menu {

std::string progressVerb(ToggleAction action) {
  return localized(action == ToggleAction::turnOn ? "Connecting" : "Disconnecting");
}

std::string toggleProgressText(ToggleAction action, std::int64_t elapsedSeconds) {
  // The verb is localized by itself and then placed into a localized pattern, so a translation can
  // change both the wording and the unit. The explicit type is needed because the literal 0 is an
  // int and std::max takes two values of one type.
  return localized("{0}… {1}s", {progressVerb(action), std::max<std::int64_t>(0, elapsedSeconds)});
}

// Returns none for a code without its own advice, so the caller can go on to the next source. The
// English text is also the translation key, so rewording it here needs the same change in the
// Chinese table.
std::optional<std::string> toggleFailureHint(const std::optional<std::string>& code) {
  if (!code) return std::nullopt;
  if (*code == "core_ownership_uncertain") {
    return localized(
        "trelm re-checks this on every attempt and still cannot rule out a second trelm Core "
        "running. Quit any sudo trelm run you have open, then try again (or trelm down, then "
        "trelm up). /var/log/trelm-guard.err.log names the process it found.");
  }
  if (*code == "recovery_incomplete") {
    return localized(
        "Run sudo trelm down in Terminal instead of this toggle: it forces a teardown when "
        "Guardian refuses to stop. Then run trelm up.");
  }
  if (*code == "guardian_busy") {
    return localized("Guardian is still handling the previous request — retry shortly");
  }
  return std::nullopt;
}

std::optional<std::string> toggleFailureMessage(
    const std::optional<std::string>& code, const std::optional<std::string>& transportDescription,
    const CoreStartFailureServers& servers) {
  if (auto hint = coreStartFailureHint(code, servers)) return hint;
  if (auto hint = toggleFailureHint(code)) return hint;
  // An empty code counts as no code and falls through to the transport's description, which may
  // itself be none.
  if (code && !code->empty()) return localized("Failure code {0}", {*code});
  return transportDescription;
}

std::optional<std::string> toggleResultText(const std::optional<std::string>& code,
                                            const std::optional<std::string>& transportDescription,
                                            const CoreStartFailureServers& servers,
                                            ToggleEscapeOutcome escape) {
  switch (escape) {
    case ToggleEscapeOutcome::notAttempted:
      return toggleFailureMessage(code, transportDescription, servers);
    case ToggleEscapeOutcome::succeeded:
      return localized(
          "Guardian could not turn trelm off; completed by forced teardown via sudo trelm down");
    // Leaves the switch for the combined message below, which has to report both the first failure
    // and the failed teardown.
    case ToggleEscapeOutcome::failed:
      break;
  }
  const auto message = toggleFailureMessage(code, transportDescription, servers);
  // The message goes in as an argument and is not scanned for placeholders again, so braces inside
  // it stay as they are.
  return localized(
      "{0}; sudo trelm down did not complete either — run sudo trelm down in Terminal yourself",
      {message.value_or(localized("Turning trelm off through Guardian failed"))});
}

// Quotes in two layers, and the order matters: the path first becomes one shell word, then
// administratorScript wraps the whole command. Wrapping a refusal adds context while the original
// error can still be matched with base::Is.
base::Result<std::string> privilegedTurnOffScript(std::string_view trelmPath) {
  auto quoted = shellQuoted(trelmPath);
  if (!quoted) return base::Fail(base::Wrap(quoted.error(), "administrator turn-off script"));
  return administratorScript(*quoted + " down");
}

}  // namespace trelm::menu
