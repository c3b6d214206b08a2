// The diagnostics archives that `logs --archive` and the protection commands write, and the
// logs report an agent reads.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_value.h"
#include "base/time_text.h"
#include "guardianapi/status.h"
#include "report/log_secrets.h"

namespace trelm::cli {

inline constexpr std::string_view kLogArchiveRootVariable = "TRELM_LOG_ARCHIVE_DIR";
inline constexpr std::string_view kDiagnosticsArchiveRoot = "/Library/Logs/trelm/diagnostics";
inline constexpr int kKeepAutomaticArchives = 12;
// Bounds of what archives take: each log copy is the newest 2 MiB of its log, one archive holds
// at most 8 MiB, and the automatic archives kept together at most 64 MiB (the newest is kept
// whatever its size).
inline constexpr std::size_t kMaxLogCopyBytes = std::size_t{2} << 20;
inline constexpr std::size_t kMaxArchiveBytes = std::size_t{8} << 20;
inline constexpr std::size_t kMaxKeptArchiveBytes = std::size_t{64} << 20;
// A copy with less room than this is not made; the line that says a copy was cut fits in this.
inline constexpr std::size_t kMinLogCopyBytes = 4096;
inline constexpr std::size_t kCutNoticeBytes = 256;

base::json::Object logsReportFromTail(std::string_view service, int lines, std::string_view text,
                                      const base::Status& error, std::string_view version);

// What an archive is made of; tests replace the sources.
struct logArchiveDeps {
  std::function<base::TimePoint()> now;
  std::string version;
  std::function<base::Result<base::json::Value>(const base::Context&)> core_status;
  std::function<base::json::Value(const base::Context&)> doctor;
  std::function<base::Result<guardianapi::RecoverySnapshot>(const base::Context&)> recovery;
  std::vector<std::string> log_paths;
  // What every log copy passes through.
  report::LogRedaction redaction;
};

logArchiveDeps defaultLogArchiveDeps();

std::string defaultLogArchiveRoot();
// The folder of the new archive.
base::Result<std::string> archiveClientLogsWithReason(const base::Context& ctx, std::string_view root,
                                                      std::string_view reason, const logArchiveDeps& deps);
// Keeps the `keep` newest "trelm-logs-" folders, fewer when together they would take more than
// `max_bytes` (the newest always stays); plain files and links are never touched.
base::Status pruneLogArchives(const std::string& root, int keep, std::size_t max_bytes = kMaxKeptArchiveBytes);
std::string persistedCommandError(const base::Error& err);
guardianapi::RecoverySnapshot cleanRecoverySnapshot(guardianapi::RecoverySnapshot snapshot);

// The archive after `up`, `down`, `reconnect` and the text doctor; it only prints on `err_out`.
void autoArchiveAfterClientCommand(const base::Context& ctx, std::string_view command, const base::Status& outcome,
                                   bool announce, std::ostream& err_out, const logArchiveDeps& deps);
void autoArchiveAfterClientCommand(const base::Context& ctx, std::string_view command, const base::Status& outcome,
                                   bool announce);

}  // namespace trelm::cli
