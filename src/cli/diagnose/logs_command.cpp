/*
 * Serves the client's logs in one of four forms chosen by flags: a JSON report, an archive folder,
 * a live follow, or plain text. The report and the plain text both come from clientLogsText, which
 * picks the source by privilege and redacts the result. Following bypasses it and redacts line by
 * line, and archiving works from its own set of dependencies. Sources and redaction are passed in
 * as a struct of functions, so the same action runs against the live machine or against fakes.
 */
#include "cli/diagnose/logs_command.h"

#include <unistd.h>

#include <chrono>

#include <fmt/format.h>

#include "base/strings.h"
#include "cli/shared/json_output.h"
#include "cli/shared/output.h"
#include "cli/shared/version.h"
#include "guardianapi/client.h"
#include "install/log_sources.h"
#include "install/service_logs.h"
#include "install/show_logs.h"
#include "report/machine_secrets.h"

namespace trelm::cli {
namespace {

constexpr auto kGuardianLogsBound = std::chrono::seconds(10);

}  // namespace

// The redaction is built once here from the resolved config path, so a long follow keeps using the
// rules of its start.
clientLogsDeps defaultClientLogsDeps() {
  return clientLogsDeps{
      .privileged = [] { return ::geteuid() == 0; },
      .guardian = [](const base::Context& ctx, int lines) -> base::Result<std::string> {
        auto logs = guardianapi::Client(std::string(guardianapi::kGuardianSocketPath), kGuardianLogsBound)
                        .Logs(ctx, lines);
        if (!logs) return base::Fail(logs.error());
        // A log the Guardian could not read becomes a bracketed reason within the text, so the
        // readable ones are still shown.
        return logs->Render("\n", [](std::string_view reason) {
          return "(could not read this log: " + std::string(reason) + ")";
        });
      },
      .files = [](int lines) -> base::Result<std::string> {
        auto text = install::TailLogs(install::kClientService, lines);
        if (!text.Status) return base::Fail(text.Status.error());
        return text.Text;
      },
      .redaction = report::MachineRedaction(resolveConfigPath(std::string(defaultConfigPath))),
  };
}

// Root reads the files and gets their error as it is. Another user falls back to the files only
// after the Guardian fails.
base::Result<std::string> clientLogsText(const base::Context& ctx, int lines, const clientLogsDeps& deps) {
  const auto redacted = [&deps](const std::string& text) { return deps.redaction.Text(text); };
  if (deps.privileged()) {
    auto files = deps.files(lines);
    if (!files) return files;
    return redacted(*files);
  }
  auto guardian = deps.guardian(ctx, lines);
  if (guardian) return redacted(*guardian);
  auto files = deps.files(lines);
  if (files) return redacted(*files);
  // Both reasons are kept, since either may be the one the user can act on.
  return base::Fail(base::Errorf(
      "the trelm Guardian did not hand over the logs ({}), and reading the log files directly failed: {}",
      guardian.error().message(), files.error()));
}

base::Status logsActionWith(Invocation& inv, const clientLogsDeps& logs, const logArchiveDeps& archive_deps) {
  const int lines = static_cast<int>(inv.Int("lines"));
  const bool json = inv.Bool("json"), follow = inv.Bool("follow"), archive = inv.Bool("archive");
  if (json) {
    if (follow) return base::Fail(base::Error("--json and --follow cannot be used together"));
    if (archive) return base::Fail(base::Error("--json and --archive cannot be used together"));
    auto text = clientLogsText(inv.context(), lines, logs);
    // A failed read still yields a report, with the error inside it. The returned status is that
    // of writing the JSON, so callers must look at the report to learn of the failure.
    base::Status read = text ? base::Ok() : base::Status(base::Fail(text.error()));
    base::json::Object report = logsReportFromTail("client", lines, text ? *text : "", read, BuildVersion());
    report.Add("paths", base::json::ArrayOf(install::ClientLogPaths()));
    return writeJSON(inv.out(), report);
  }
  if (archive) {
    if (follow) return base::Fail(base::Error("--archive and --follow cannot be used together"));
    auto folder = archiveClientLogsWithReason(inv.context(), inv.String("dir"), "manual", archive_deps);
    if (!folder) return base::Fail(folder.error());
    inv.out() << "Logs archived: " << *folder << "\n";
    return base::Ok();
  }
  if (follow) {
    return install::ShowLogsRedacted(install::kClientService, lines, true,
                                     [&logs](std::string_view line) { return logs.redaction.Line(line); });
  }
  auto text = clientLogsText(inv.context(), lines, logs);
  if (!text) return base::Fail(text.error());
  inv.out() << *text;
  return base::Ok();
}

base::Status logsAction(Invocation& inv) {
  return logsActionWith(inv, defaultClientLogsDeps(), defaultLogArchiveDeps());
}

}  // namespace trelm::cli
