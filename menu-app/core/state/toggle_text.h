// What the protection switch shows while it runs and after it failed, and the administrator
// script that forces a turn-off when the Guardian would not.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/state/start_failure_hint.h"

namespace trelm::menu {

enum class ToggleAction { turnOn, turnOff };
enum class QuitDisposition { turnOffNow, waitThenQuit, waitThenTurnOffThenQuit };
enum class ToggleEscapeOutcome { notAttempted, succeeded, failed };

// "Connecting" or "Disconnecting", localized.
std::string progressVerb(ToggleAction action);
// "{0}… {1}s" with the verb and the whole seconds, negative shown as 0.
std::string toggleProgressText(ToggleAction action, std::int64_t elapsedSeconds);

std::optional<std::string> toggleFailureHint(const std::optional<std::string>& code);
std::optional<std::string> toggleFailureMessage(
    const std::optional<std::string>& code, const std::optional<std::string>& transportDescription,
    const CoreStartFailureServers& servers);
std::optional<std::string> toggleResultText(
    const std::optional<std::string>& code, const std::optional<std::string>& transportDescription,
    const CoreStartFailureServers& servers, ToggleEscapeOutcome escape);

// The script that runs "<path> down" behind the administrator prompt; a path holding a NUL
// or a line break is refused (ErrUnsafeScriptValue).
base::Result<std::string> privilegedTurnOffScript(std::string_view trelmPath);

}  // namespace trelm::menu
