/*
 * Runs launchctl and sorts the outcome into could not run, succeeded, or exited with a failure.
 * Loaded looks for absence wording in a failed run's output and turns it into a plain false, while
 * Run reports each unsuccessful exit as an error. Neither retries.
 */
#include "install/launchd_control.h"

#include <array>

#include "base/strings.h"
#include "platform/system_command.h"

namespace trelm::install {
namespace {

// These must stay in lower case, because the output is lowered before the search.
constexpr std::array<std::string_view, 4> kAbsentMarks{
    "could not find service", "service not found", "no such process", "service is disabled"};

// With no output, as when the command could not be run, the message ends in an empty last part.
base::Error launchctlFailure(const std::vector<std::string>& args, const base::Error& run,
                             std::string_view output) {
  return base::Errorf("launchctl {}: {}: {}", base::JoinStrings(args, " "), run,
                      base::TrimSpace(output));
}

}  // namespace

// A mark may sit anywhere in the text: "Boot-out failed: 3: No such process" matches the third
// one.
bool launchdLabelAbsent(std::string_view output) {
  const std::string lowered = base::ToLower(output);
  for (const auto mark : kAbsentMarks) {
    if (lowered.find(mark) != std::string::npos) return true;
  }
  return false;
}

base::Result<bool> execGuardianLaunchdControl::Loaded(const base::Context& ctx,
                                                      std::string_view label) {
  const std::vector<std::string> args = {"print", "system/" + std::string(label)};
  auto ran = platform::RunSystemCommand(ctx, "launchctl", args);
  if (!ran) return base::Fail(launchctlFailure(args, ran.error(), ""));
  // Success is decided by the exit status first, so the wording of a successful print is never
  // searched.
  if (ran->Success()) return true;
  if (launchdLabelAbsent(ran->output)) return false;
  return base::Fail(launchctlFailure(args, ran->Exit().error(), ran->output));
}

base::Status execGuardianLaunchdControl::Run(const base::Context& ctx,
                                             const std::vector<std::string>& args) {
  auto ran = platform::RunSystemCommand(ctx, "launchctl", args);
  if (!ran) return base::Fail(launchctlFailure(args, ran.error(), ""));
  if (ran->Success()) return base::Ok();
  return base::Fail(launchctlFailure(args, ran->Exit().error(), ran->output));
}

}  // namespace trelm::install
