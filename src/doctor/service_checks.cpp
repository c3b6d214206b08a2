/*
 * Turns two facts about the macOS service, installed and active, into three checks. The installed
 * flag feeds both service_installed and service_enabled, so these two pass or fail together.
 */
#include "doctor/component_checks.h"

namespace trelm::doctor {

Phrase SetupHint() { return Say("{0}trelm setup <client-link>", "sudo "); }

std::string_view BoolStatus(bool flag) { return flag ? kOK : kFail; }

// Takes the words of both questions, active and enabled. Whatever is not listed fails, an empty
// state included; only "unknown" is a warning.
std::string_view ServiceStatusFromState(std::string_view state) {
  if (state == "active" || state == "enabled") return kOK;
  if (state == "unknown") return kWarn;
  return kFail;
}

std::vector<Check> DarwinServiceChecks(bool installed, bool active) {
  const std::string_view active_state = active ? "active" : "inactive";
  const std::string_view enabled_state = installed ? "enabled" : "disabled";
  return {
      Line("service_installed", BoolStatus(installed), Raw(kGuardianLabel), installed ? Phrase{} : SetupHint()),
      Line("service_active", ServiceStatusFromState(active_state), Say(std::string(active_state)),
           Say(active ? "trelm up" : "trelm up; trelm logs")),
      Line("service_enabled", ServiceStatusFromState(enabled_state), Say(std::string(enabled_state)), Say("trelm up")),
  };
}

}  // namespace trelm::doctor
