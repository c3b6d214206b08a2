// What the incident reporter is made from, and how the Guardian's start-up fills it.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/time_text.h"
#include "config/config.h"
#include "doctor/report.h"
#include "guardian/report/upload.h"
#include "report/log_secrets.h"

namespace trelm::guardian {

inline constexpr std::string_view kReportsDir = "/var/lib/trelm/reports";
inline constexpr std::string_view kInstallIDPath = "/var/lib/trelm/install-id";
// The maintainer's collector when the configuration names none.
inline constexpr std::string_view kDefaultReportsEndpoint = "https://reports.trelm.dev/v1/reports";

struct ReporterOptions {
  bool Enabled = false;
  std::string Endpoint;
  std::string Dir;
  std::string InstallID;
  std::string Version;
  std::string OS;
  std::string Arch;
  std::string OSVersion;
  std::function<bool()> Protected;
  std::function<doctor::Report(const base::Context&)> Doctor;
  std::function<std::vector<std::string>(base::TimePoint from, base::TimePoint to)> LogWindow;
  // The machine's own secrets and person, hidden in every text of a report.
  report::LogRedaction Secrets;
  // (desired "on", protection state).
  std::function<std::pair<bool, std::string>()> State;
  // Zero or less: 15 s.
  base::Duration HTTPTimeout{};
  // Zero: 2 min; negative: a new report is not held.
  base::Duration AfterDelay{};
  // The collector's transport; empty: HTTPS through PostReport.
  std::function<base::Result<int>(const base::Context&, const ReportUpload&)> Upload;
  // The real clock when absent.
  base::Clock* Clock = nullptr;
};

ReporterOptions reporterOptionsFor(const config::Config& cfg, std::string_view version);

// The installation's identifier: the file's trimmed content when it is 32 characters long,
// else a new random one written back (mode 0644, a newline after it).
std::string loadOrCreateInstallID(const std::string& path);

// "sw_vers -productVersion", or empty text.
std::string osVersionString(const base::Context& ctx);

}  // namespace trelm::guardian
