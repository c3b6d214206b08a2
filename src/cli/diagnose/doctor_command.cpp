/*
 * Gathers health facts about the local install, judges them into one report and prints it. Flags
 * become collection options, and live dependencies carry the version and socket paths. JSON mode
 * writes the report alone, while text mode prints a header first and the check lines afterwards.
 */
#include "cli/diagnose/doctor_command.h"

#include "cli/checks/doctor_facts.h"
#include "cli/checks/log_archive.h"
#include "cli/guardian/status_report.h"
#include "cli/shared/json_output.h"
#include "guardianapi/client.h"

namespace trelm::cli {
namespace {

doctorOptions OptionsOf(const Invocation& inv) {
  return {.config_path = inv.String("config"), .target = inv.String("target"), .timeout = inv.Duration("timeout"),
          .skip_probe = inv.Bool("skip-probe"), .platform_checks = true};
}

}  // namespace

base::Status doctorAction(Invocation& inv) {
  const doctorFactDeps deps = liveDoctorFactDeps(inv.app().version, statusSocketPath(),
                                                 std::string(guardianapi::kGuardianSocketPath));
  if (inv.Bool("json")) {
    return writeJSON(inv.out(), doctor::ToJson(collectClientDoctorWith(inv.context(), OptionsOf(inv), deps)));
  }
  inv.out() << "trelm doctor\n";
  doctorLine(inv.out(), "ok", "version", deps.version);
  // Collection may wait on the probe, so this flush shows the header and version before it starts.
  inv.out().flush();
  const doctor::Report report = collectClientDoctorWith(inv.context(), OptionsOf(inv), deps);
  for (const doctorLineSpec& line : renderDoctorReport(report)) doctorLine(inv.out(), line.Status, line.Key, line.Value);
  autoArchiveAfterClientCommand(inv.context(), "doctor", base::Ok(), true);
  return base::Ok();
}

}  // namespace trelm::cli
