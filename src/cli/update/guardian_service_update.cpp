/*
 * Closes an update by dealing with whatever still runs the old version: it restarts a service that
 * runs the Guardian, and otherwise only prints when the new version takes effect. Both ways out
 * return Ok, so trouble with the restart can reach the user only through the printed lines.
 */
#include <fmt/format.h>

#include "cli/guardian/guardian_restart.h"
#include "coreapi/client.h"
#include "guardianapi/client.h"
#include "install/guardian_service.h"
#include "install/legacy_exec_start.h"

namespace trelm::cli {
namespace {

using namespace std::chrono_literals;

guardianRestart defaultGuardianRestart() {
  return guardianRestart{
      .restart = install::RestartGuardian,
      .status =
          [](const base::Context& ctx) {
            return guardianapi::Client(std::string(guardianapi::kGuardianSocketPath), 2s).GetStatus(ctx);
          },
  };
}

}  // namespace

base::Status finishGuardianServiceUpdate(const base::Context& ctx, const std::string&, const std::string& newVersion,
                                         std::ostream& out) {
  if (install::UnitInstalled()) {
    // When the unit's command cannot be read, or is some other word, nothing is restarted and the
    // session is left running.
    if (auto word = install::ExecStartCmd(); word && *word == "guardian") {
      for (const auto& line : restartGuardianAfterUpdateVerdict(ctx, defaultGuardianRestart(), newVersion).lines) {
        out << line << "\n";
      }
    } else {
      out << "  The current protection session keeps running; the new version takes effect the next time the "
             "service starts.\n";
    }
    return base::Ok();
  }
  // The report's content is not used; whether a Core answers on its socket picks the message.
  if (!coreapi::FetchStatusReportContext(ctx, std::string(coreapi::kCoreSocketPath))) {
    out << "  (trelm is not set up as a service yet; sudo trelm setup <client-link> installs it)\n";
  } else {
    out << "  A trelm core is running outside a trelm service (trelm run, started by you or your own script). It "
           "keeps running the old version\n  until it restarts: stop it and let whatever started it start it again.\n";
  }
  return base::Ok();
}

}  // namespace trelm::cli
