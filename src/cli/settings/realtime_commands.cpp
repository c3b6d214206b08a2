/*
 * Changes the realtime mode through the Guardian and renders the current one as four lines of
 * text. A status report can come from the running Core or be built from the configuration file;
 * both readers turn failure into an empty optional, so a caller can try one and then the other.
 * The renderer accepts either result, or none, and fills the gaps with defaults.
 */
#include "cli/settings/realtime_commands.h"

#include <fmt/format.h>

#include <ostream>

#include "cli/guardian/guardian_ask.h"
#include "cli/guardian/status_report.h"
#include "cli/settings/settings_change.h"
#include "cli/shared/output.h"
#include "guardianapi/client.h"

namespace trelm::cli {
namespace {

using namespace std::chrono_literals;

// A mode change restarts the tunnel, which may wait for the Guardian's mutation slot.
constexpr base::Duration kChangeDeadline = 60s;
constexpr base::Duration kReportDeadline = 3s;

constexpr std::string_view kProxyNote = "non-DNS UDP relayed through trelm tunnel";

}  // namespace

// The mode is forwarded as given, with no check here. Progress and the final text share one
// stream.
base::Status setRealtime(const base::Context& ctx, const std::string& socket,
                         const std::string& mode, const std::string& done, std::ostream& out) {
  return changeSettings(ctx,
                        guardianAsk{.socket = socket,
                                    .what = "change the realtime mode",
                                    .bound = kChangeDeadline,
                                    .progress = &out},
                        done, out, {.Action = "set_udp_mode", .UDPMode = mode});
}

std::optional<stats::Report> readRealtimeReport(const base::Context& ctx,
                                                const std::string& core_socket) {
  auto [bounded, cancel] = base::WithTimeout(ctx, kReportDeadline);
  auto report = readStatusReport(bounded, core_socket);
  // The timeout is released before the result is examined, so both return paths are covered.
  cancel();
  if (!report) return std::nullopt;
  return std::move(*report);
}

std::optional<stats::Report> realtimeReportFromConfig(const std::string& config_path) {
  auto config = loadConfig(resolveConfigPath(config_path));
  if (!config) return std::nullopt;
  // Just the mode and its note are filled in; the other fields keep the defaults of stats::Report.
  stats::Report report;
  report.UDPMode = config->udp.mode;
  report.UDPNote = stats::UDPNoteFor(config->udp.mode);
  return report;
}

// Each value falls back separately. With no report the output says "proxy", "unknown" and the
// proxy note, while a report with an empty mode still shows its own blocked count.
std::string renderRealtimeStatus(const std::optional<stats::Report>& report) {
  const std::string mode = report && !report->UDPMode.empty() ? report->UDPMode : "proxy";
  const std::string blocked = report ? fmt::format("{}", report->UDPBlocked) : "unknown";
  const std::string note =
      report && !report->UDPNote.empty() ? report->UDPNote : std::string(kProxyNote);
  return fmt::format("realtime supported: true\nudp mode: {}\nudp blocked: {}\ndetail: {}\n", mode,
                     blocked, note);
}

}  // namespace trelm::cli
