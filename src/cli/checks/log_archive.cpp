// Diagnostics archives: one new folder per archive holding the Core's status, a doctor report,
// the cleaned recovery snapshot and copies of the logs. Every name is created new inside a
// folder opened without following links, so an archive root that a user may write (the menu
// points one at the user's own folder) never leads root to write or delete outside it.
#include "cli/checks/log_archive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "base/context.h"
#include "base/defer.h"
#include "base/dir.h"
#include "base/strings.h"
#include "base/system_error.h"
#include "cli/checks/doctor_facts.h"
#include "cli/guardian/status_report.h"
#include "cli/shared/json_output.h"
#include "cli/shared/output.h"
#include "cli/shared/version.h"
#include "doctor/report.h"
#include "guardianapi/client.h"
#include "install/guardian_unit.h"
#include "install/log_sources.h"
#include "report/machine_secrets.h"
#include "stats/report.h"

namespace trelm::cli {
namespace {

// Archive creation and pruning share this prefix: a folder made under another prefix would never
// be found by the pruning.
constexpr std::string_view kArchivePrefix = "trelm-logs-";
// The error codes cleanRecoverySnapshot lets through. "recovery_unavailable" has to stay here,
// because the archive sets it when the snapshot cannot be read and then passes it through the same
// cleaning.
constexpr std::array<std::string_view, 10> kKeptRecoveryCodes = {
    "capture_invalid",      "capture_missing",      "recovery_failed",        "recovery_canceled",
    "network_unavailable",  "verification_failed",  "recovery_unavailable",   "underlay_unavailable",
    "transport_unavailable", "underlay_rebind_failed",
};

// "20060102-150405.000000000" in local time.
std::string FolderStamp(base::TimePoint t) {
  // The fields are cut out by fixed positions and all have a fixed width, so sorting folder names
  // as text sorts them by local time. 2006-01-02T15:04:05 plus 7 ns gives
  // "20060102-150405.000000007".
  std::string rfc = base::FormatRFC3339Local(t);  // 2006-01-02T15:04:05+hh:mm
  auto ns = (t.time_since_epoch() % std::chrono::seconds(1)).count();
  // The remainder takes the sign of the time, so a time before 1970 gives a negative one; adding a
  // second brings it back into 0 to 999999999.
  if (ns < 0) ns += 1'000'000'000;
  return fmt::format("{}{}{}-{}{}{}.{:09}", rfc.substr(0, 4), rfc.substr(5, 2), rfc.substr(8, 2), rfc.substr(11, 2),
                     rfc.substr(14, 2), rfc.substr(17, 2), ns);
}

std::string JsonText(const base::json::Value& value) {
  std::ostringstream out;
  (void)writeJSON(out, value);
  return out.str();
}

base::Status WriteAll(int fd, std::string_view data, const std::string& path) {
  // write may take fewer bytes than offered, so the loop goes on with the rest. Empty data
  // succeeds without a call.
  while (!data.empty()) {
    ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0) return base::Fail(base::PathError("write", path, errno));
    data.remove_prefix(static_cast<std::size_t>(w));
  }
  return base::Ok();
}

// A file that did not exist before, in the archive folder, never through a link.
base::Status WriteNew(int dir_fd, const std::string& folder, std::string_view name, std::string_view data) {
  std::string n(name);
  // The name is resolved against the open descriptor, so replacing the folder's path meanwhile
  // does not redirect the write; `folder` only serves the error text. O_EXCL fails on any existing
  // name, and 0600 leaves the file to its owner.
  int fd = ::openat(dir_fd, n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::PathError("open", folder + "/" + n, errno));
  base::Defer close_fd([fd] { ::close(fd); });
  return WriteAll(fd, data, folder + "/" + n);
}

// The newest bytes of one log, at most `limit` of them once redacted, read whole from where
// the kept part begins; nothing is created for a missing source. A cut copy begins with a line
// that says so.
base::Result<std::size_t> CopyLogTail(const std::string& source, int dir_fd, const std::string& folder,
                                      const std::string& name, std::size_t limit,
                                      const report::LogRedaction& redaction) {
  // O_NONBLOCK keeps the open from waiting forever on a FIFO without a writer; the file type check
  // below then refuses it.
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) {
    // A missing log counts as zero bytes copied, not as a failure, so the caller writes no note
    // for it.
    if (errno == ENOENT) return 0;
    return base::Fail(base::PathError("open", source, errno));
  }
  base::Defer close_in([in] { ::close(in); });
  struct stat st {};
  // EINVAL is given by hand because errno says nothing when fstat worked but the source is no
  // regular file.
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) return base::Fail(base::PathError("read", source, EINVAL));
  const auto size = static_cast<std::size_t>(st.st_size);
  // The size is taken once, so lines appended during the copy are left out. With a limit of
  // 2,096,896 bytes, a log of 3,000,000 is read from offset 903,104.
  const std::size_t from = size > limit ? size - limit : 0;
  std::string raw(size - from, '\0');
  std::size_t got = 0;
  while (got < raw.size()) {
    ssize_t n = ::pread(in, raw.data() + got, raw.size() - got, static_cast<off_t>(from + got));
    if (n < 0) return base::Fail(base::PathError("read", source, errno));
    // The log became shorter since its size was taken. The resize below then drops the unread zero
    // bytes from the buffer.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  raw.resize(got);
  // After a cut, everything through the first newline goes, even if the cut happened to fall on a
  // line start. A kept part without a newline is dropped whole.
  std::string_view kept(raw);
  // The line the cut went through is no line of the log.
  if (from > 0) kept.remove_prefix(std::min(kept.size(), kept.find('\n') == std::string_view::npos ? kept.size()
                                                                                                   : kept.find('\n') + 1));
  // Redaction runs in memory before the target is created, so the raw text never reaches the
  // archive folder.
  std::string text = redaction.Text(kept);
  bool cut = from > 0;
  // Redaction can lengthen a line: the oldest lines go until the copy fits again.
  if (text.size() > limit) {
    // The search starts at the first byte that could still fit. With a limit of 100 and 130 bytes
    // of text it starts at index 30; a newline at 34 removes 35 bytes and leaves 95. Without a
    // newline nothing is left.
    const std::size_t nl = text.find('\n', text.size() - limit);
    text.erase(0, nl == std::string::npos ? text.size() : nl + 1);
    cut = true;
  }
  if (cut) {
    // The notice comes on top of `limit`, which is why the caller holds back kCutNoticeBytes. The
    // first number is the size of the text before the notice is inserted, the second the size of
    // the whole log.
    text.insert(0, fmt::format("[this copy holds only the last {} bytes of {} ({} bytes); older lines were cut]\n",
                               text.size(), source, size));
  }
  const std::string target = folder + "/" + name;
  // Created only once reading and redaction are done, so a source that cannot be read leaves no
  // empty copy behind.
  int out = ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) return base::Fail(base::PathError("open", target, errno));
  base::Defer close_out([out] { ::close(out); });
  if (auto w = WriteAll(out, text, target); !w) return base::Fail(w.error());
  return text.size();
}

// Each copy takes what is left of the archive's budget, up to its own bound; a copy with no
// room left says so instead.
void CopyLogs(int dir_fd, const std::string& folder, const std::vector<std::string>& paths, std::size_t budget,
              const report::LogRedaction& redaction) {
  std::set<std::string> copied;
  for (const std::string& source : paths) {
    // A path listed twice is copied once; a second copy would fail on the name that already
    // exists.
    if (!copied.insert(source).second) continue;
    std::string name = std::filesystem::path(source).filename().string();
    // With 8,300,000 bytes of budget, three copies of 2,097,152 leave 2,008,544, and that is the
    // bound of the fourth. Logs early in the list are therefore served first.
    const std::size_t limit = std::min(kMaxLogCopyBytes, budget);
    if (limit < kMinLogCopyBytes) {
      (void)WriteNew(dir_fd, folder, name + ".unavailable.txt", "the archive is full\n");
      continue;
    }
    // `limit` is at least kMinLogCopyBytes here, so taking off the notice's bytes cannot wrap
    // below zero.
    auto copy = CopyLogTail(source, dir_fd, folder, name, limit - kCutNoticeBytes, redaction);
    if (!copy) {
      ::unlinkat(dir_fd, name.c_str(), 0);
      (void)WriteNew(dir_fd, folder, name + ".unavailable.txt", copy.error().message() + "\n");
      // A log that could not be copied takes nothing from the budget and does not stop the ones
      // after it.
      continue;
    }
    // The sizes are unsigned: min stops the budget at zero instead of letting it wrap to a huge
    // value.
    budget -= std::min(budget, *copy);
  }
}

// The bytes of the files directly inside an archive folder (an archive has no deeper ones).
std::size_t FolderBytes(const std::string& folder) {
  std::size_t total = 0;
  std::error_code ec;
  // A folder that cannot be opened gives an empty iteration and so counts as 0 bytes.
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    std::error_code size_ec;
    if (entry.is_regular_file(size_ec)) total += static_cast<std::size_t>(entry.file_size(size_ec));
  }
  return total;
}

// Changes only the number the report shows; the text is not shortened to match it.
int ReportedLines(int lines) { return lines <= 0 ? install::kDefaultLogLines : lines; }

bool IsPermissionError(const base::Error& err) { return base::IsErrno(err, EACCES) || base::IsErrno(err, EPERM); }

}  // namespace

// Free text never survives: the detail is always emptied and an error code stays only if it is on
// the list. A "failed" state with an unlisted code comes out with "recovery_failed", while any
// other state comes out with an empty code.
guardianapi::RecoverySnapshot cleanRecoverySnapshot(guardianapi::RecoverySnapshot snapshot) {
  snapshot.Detail.clear();
  if (std::ranges::find(kKeptRecoveryCodes, snapshot.LastErrorCode) == kKeptRecoveryCodes.end()) {
    snapshot.LastErrorCode.clear();
  }
  // Has to follow the filter above, which is what may have emptied the code.
  if (snapshot.State == "failed" && snapshot.LastErrorCode.empty()) snapshot.LastErrorCode = "recovery_failed";
  return snapshot;
}

// Reduces any error to one of two fixed texts, so the message of the error itself, whatever it
// holds, is not written to the archive.
std::string persistedCommandError(const base::Error& err) {
  return base::Is(err, base::ErrDeadlineExceeded) ? "context deadline exceeded" : "client command failed";
}

// A variable that is unset, empty or only blanks selects the built-in folder; otherwise its
// trimmed value is used.
std::string defaultLogArchiveRoot() {
  const char* value = std::getenv(std::string(kLogArchiveRootVariable).c_str());
  if (value != nullptr && !base::TrimSpace(value).empty()) return std::string(base::TrimSpace(value));
  return std::string(kDiagnosticsArchiveRoot);
}

// Status, doctor and recovery are asked only when an archive is written, while the redaction and
// the log paths are fixed when this function runs.
logArchiveDeps defaultLogArchiveDeps() {
  logArchiveDeps deps;
  deps.now = [] { return base::TimePoint(std::chrono::system_clock::now()); };
  deps.version = BuildVersion();
  deps.core_status = [](const base::Context& ctx) -> base::Result<base::json::Value> {
    auto report = readStatusReport(ctx, statusSocketPath());
    if (!report) return base::Fail(report.error());
    return base::json::Value(stats::ToJson(*report));
  };
  deps.doctor = [](const base::Context& ctx) {
    doctorOptions options{.config_path = "", .target = "1.1.1.1:443", .timeout = {}, .skip_probe = true,
                          .platform_checks = false};
    auto facts = liveDoctorFactDeps(BuildVersion(), statusSocketPath(), std::string(guardianapi::kGuardianSocketPath));
    // The archive records the claim; observing the machine would hold up every up and down.
    facts.observed = nullptr;
    return base::json::Value(doctor::ToJson(collectClientDoctorWith(ctx, options, facts)));
  };
  deps.recovery = [](const base::Context& ctx) -> base::Result<guardianapi::RecoverySnapshot> {
    auto status = readGuardianStatus(ctx, std::string(guardianapi::kGuardianSocketPath));
    if (!status) return base::Fail(status.error());
    return status->Recovery;
  };
  deps.redaction = report::MachineRedaction(resolveConfigPath(std::string(defaultConfigPath)));
  deps.log_paths = install::ClientLogPaths();
  for (const std::string& path : install::GuardianLogPaths()) deps.log_paths.push_back(path);
  return deps;
}

// Makes the folder, then writes meta, status, doctor, recovery and the logs in that order. A
// source that fails is recorded as content and the archive goes on, but a failed write of one of
// the main files returns the error and leaves the folder as far as it got. The logs come last
// because they get only the room the other files leave.
base::Result<std::string> archiveClientLogsWithReason(const base::Context& ctx, std::string_view root_arg,
                                                      std::string_view reason, const logArchiveDeps& deps) {
  // A blank root means a folder under the current directory. Any other root is used as given,
  // untrimmed.
  std::string root = base::TrimSpace(root_arg).empty() ? std::string(".trelm-log-archives") : std::string(root_arg);
  // Read once, so the folder name and created_at show the same moment.
  base::TimePoint now = deps.now();
  std::string name = std::string(kArchivePrefix) + FolderStamp(now);
  std::string folder = root + "/" + name;
  if (auto made = base::MkdirAll(root, 0700); !made) return base::Fail(made.error());
  // Refuses a root that is itself a link. The new folder is made and opened through this
  // descriptor, not by its path again.
  int root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (root_fd < 0) return base::Fail(base::PathError("open", root, errno));
  base::Defer close_root([root_fd] { ::close(root_fd); });
  // Exclusive: a name someone prepared, folder or link, is never written into.
  if (::mkdirat(root_fd, name.c_str(), 0700) != 0) return base::Fail(base::PathError("mkdir", folder, errno));
  // Should the new folder be swapped for a link after mkdirat, O_NOFOLLOW makes this open fail.
  int dir_fd = ::openat(root_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) return base::Fail(base::PathError("open", folder, errno));
  base::Defer close_dir([dir_fd] { ::close(dir_fd); });

  // Bytes of the files written before the logs, taken off the logs' budget below.
  std::size_t written = 0;
  const auto write_new = [&](std::string_view file, std::string_view data) {
    written += data.size();
    return WriteNew(dir_fd, folder, file, data);
  };
  std::string meta = fmt::format("created_at={}\nversion={}\nreason={}\n", base::FormatRFC3339NanoLocal(now),
                                 deps.version, reason);
  if (auto w = write_new("meta.txt", meta); !w) return base::Fail(w.error());
  if (auto status = deps.core_status(ctx)) {
    if (auto w = write_new("status.json", JsonText(*status)); !w) return base::Fail(w.error());
  } else {
    (void)write_new("status-error.txt", status.error().message() + "\n");
  }
  if (auto w = write_new("doctor.json", JsonText(deps.doctor(ctx))); !w) return base::Fail(w.error());
  auto recovery = deps.recovery(ctx);
  // An unreadable snapshot is replaced by a failed one, so recovery.json is there either way.
  guardianapi::RecoverySnapshot snapshot =
      recovery ? *recovery
               : guardianapi::RecoverySnapshot{.State = "failed", .Stage = "unknown",
                                               .LastErrorCode = "recovery_unavailable"};
  if (auto w = write_new("recovery.json", JsonText(guardianapi::ToJson(cleanRecoverySnapshot(snapshot)))); !w) {
    return base::Fail(w.error());
  }
  // Room for "command-error.txt" and the notes of copies that failed.
  const std::size_t reserve = 64 * 1024;
  // The inner min keeps the subtraction from wrapping: with 100,000 bytes written the logs get
  // 8,388,608 - 165,536 = 8,223,072, and with more than the whole bound taken they get 0 and each
  // log only a note.
  CopyLogs(dir_fd, folder, deps.log_paths, kMaxArchiveBytes - std::min(kMaxArchiveBytes, written + reserve),
           deps.redaction);
  return folder;
}

base::Status pruneLogArchives(const std::string& root, int keep, std::size_t max_bytes) {
  // Zero or less switches pruning off; it does not mean "keep none".
  if (keep <= 0) return base::Ok();
  DIR* dir = ::opendir(root.c_str());
  if (dir == nullptr) {
    if (errno == ENOENT) return base::Ok();
    return base::Fail(base::PathError("open", root, errno));
  }
  // The names are gathered first and removed after the directory is closed, so no entry disappears
  // while it is being read.
  std::vector<std::string> archives;
  while (const dirent* item = ::readdir(dir)) {
    std::string name = item->d_name;
    if (!name.starts_with(kArchivePrefix)) continue;
    struct stat st {};
    // A link named like an archive is no archive: its target is never removed.
    if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      archives.push_back(root + "/" + name);
    }
  }
  ::closedir(dir);
  // Newest first: the paths share the root and prefix, so the time stamp decides the order.
  std::ranges::sort(archives, std::greater<>());
  std::size_t kept = 0, total = 0;
  for (; kept < archives.size() && kept < static_cast<std::size_t>(keep); ++kept) {
    total += FolderBytes(archives[kept]);
    // Breaking before the increment leaves `kept` at the first archive to remove. With a bound of
    // 64 MiB, sizes of 30, 30 and 10 add up to 70 at the third, so two stay. The newest passes
    // even when it alone is too large.
    if (kept > 0 && total > max_bytes) break;
  }
  // Everything from the first misfit on goes, even an older archive small enough to fit. The first
  // removal that fails ends the pruning and leaves the rest.
  for (std::size_t i = kept; i < archives.size(); ++i) {
    std::error_code ec;
    std::filesystem::remove_all(archives[i], ec);
    if (ec) return base::Fail(base::PathError("remove", archives[i], ec.value()));
  }
  return base::Ok();
}

// Archives after a command that has already finished: `outcome` is only read, and a failure in
// here is at most printed, so it cannot change the command's result.
void autoArchiveAfterClientCommand(const base::Context& ctx, std::string_view command, const base::Status& outcome,
                                   bool announce, std::ostream& err_out, const logArchiveDeps& deps) {
  auto folder = archiveClientLogsWithReason(ctx, defaultLogArchiveRoot(), command, deps);
  if (!folder) {
    // Stays silent only if the command succeeded and nobody asked for messages; after a failed
    // command the reason is printed even without `announce`.
    if (!announce && outcome) return;
    if (IsPermissionError(folder.error()) && ::geteuid() != 0) {
      err_out << "(diagnostics archive skipped: it needs sudo trelm " << command << ")\n";
    } else {
      err_out << "Diagnostics archive failed: " << folder.error().message() << "\n";
    }
    return;
  }
  // Runs after the new archive exists, so that one counts among those kept. A pruning failure is
  // shown only with TRELM_DEBUG set to 1 and does not stop the steps below.
  if (auto pruned = pruneLogArchives(std::filesystem::path(*folder).parent_path().string(), kKeepAutomaticArchives);
      !pruned) {
    const char* debug = std::getenv("TRELM_DEBUG");
    if (debug != nullptr && std::string_view(debug) == "1") {
      err_out << "Diagnostics archive prune failed: " << pruned.error().message() << "\n";
    }
  }
  if (!outcome) {
    // The archive call returned just a path, so the folder is opened again, once more refusing a
    // link. The error file is small and fits in the room the archive held back.
    int dir_fd = ::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    base::Status wrote = dir_fd < 0 ? base::Status(base::Fail(base::PathError("open", *folder, errno)))
                                    : WriteNew(dir_fd, *folder, "command-error.txt",
                                               persistedCommandError(outcome.error()) + "\n");
    if (dir_fd >= 0) ::close(dir_fd);
    if (!wrote) {
      if (announce) err_out << "Diagnostics archive failed: " << wrote.error().message() << "\n";
      return;
    }
  }
  // A command that succeeded without `announce` prints nothing; a failed one always names its
  // archive.
  if (announce || !outcome) err_out << "Diagnostics archived: " << *folder << "\n";
}

void autoArchiveAfterClientCommand(const base::Context& ctx, std::string_view command, const base::Status& outcome,
                                   bool announce) {
  autoArchiveAfterClientCommand(ctx, command, outcome, announce, std::cerr, defaultLogArchiveDeps());
}

// The caller must pass text that is already redacted: "secrets_redacted" is a constant here and
// nothing in this function looks at the text.
base::json::Object logsReportFromTail(std::string_view service, int lines, std::string_view text,
                                      const base::Status& error, std::string_view version) {
  base::json::Object o;
  // "ok" follows `error` alone. On failure the text is still included, next to the error and a
  // hint.
  o.Add("ok", error.has_value());
  o.Add("kind", "logs");
  o.Add("version", version);
  o.Add("secrets_redacted", true);
  o.Add("changes_system", false);
  o.Add("changes_network", false);
  o.Add("requires_root", false);
  o.Add("service", service);
  o.Add("lines", ReportedLines(lines));
  o.Add("text", text);
  if (!error) {
    o.Add("error", error.error().message());
    o.Add("hint", "try trelm logs");
  }
  return o;
}

}  // namespace trelm::cli
