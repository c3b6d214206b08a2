/*
 * Turns the configuration into a running Reporter and wraps it as a worker. The callbacks it
 * installs read the manager through a shared cell when they are called, so the reporter can be
 * built before there is a protection controller. The worker's run, incidents and user_toggled all
 * reach the same Reporter.
 */
#include "guardian/daemon/reporter_wiring.h"

#include "doctor/judge.h"
#include "guardian/daemon/manager_wiring.h"
#include "guardian/doctor/collect.h"
#include "guardian/report/reporter.h"
#include "report/log_window.h"

namespace trelm::guardian {
namespace {

// 40 KiB, handed to LogWindow as one budget for the call that covers both logs.
constexpr std::size_t kReportLogBudget = 40960;

std::vector<report::LogSource> ReportLogSources() {
  return {{.Tag = "guardian", .Path = "/var/log/trelm-guard.err.log"}, {.Tag = "core", .Path = "/var/log/trelm.log"}};
}

}  // namespace

std::shared_ptr<ReporterWorker> NewLiveReporter(const ReporterParams& params) {
  const config::Config cfg = LoadGuardianConfigOrDefault(params.config_path);
  ReporterOptions options = reporterOptionsFor(cfg, params.version);
  if (!options.Enabled) return nullptr;
  options.AfterDelay = params.hold;
  // Comes after the check of Enabled, so turning reports off also means that no installation
  // identifier is loaded or created here.
  options.InstallID = loadOrCreateInstallID(std::string(kInstallIDPath));
  auto cell = params.manager;
  options.Protected = [cell] { return cell->Protected(); };
  options.State = [cell] { return cell->State(); };
  options.Doctor = [cell, config_path = params.config_path](const base::Context& ctx) {
    auto controller = cell->ProtectionController();
    // Without a controller there is no status to judge, so the report stays empty.
    if (!controller) return doctor::Report{};
    return doctor::Judge(CollectDoctorFacts(ctx, config_path, controller->Status()));
  };
  options.LogWindow = [](base::TimePoint from, base::TimePoint to) {
    return report::LogWindow(ReportLogSources(), from, to, kReportLogBudget);
  };
  auto reporter = std::make_shared<Reporter>(std::move(options));
  auto worker = std::make_shared<ReporterWorker>();
  worker->name = "incident_reporter";
  worker->run = [reporter](const base::Context& ctx) { reporter->Run(ctx); };
  worker->incidents = reporter;
  worker->user_toggled = [reporter] { reporter->UserToggled(); };
  return worker;
}

}  // namespace trelm::guardian
