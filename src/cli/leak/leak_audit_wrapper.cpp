/*
 * Runs a command as the calling user while a child under sudo captures packets around it. The
 * steps that can fail early come first; then two process specs and their callbacks go to
 * runAuditedMaintenance. The two sides meet at the stop file: the child is told its path, and the
 * finish callback creates it. The control folder must therefore outlive the run, because its
 * destructor deletes that file. The outcome ends in finishMaintenanceAudit, which stores the
 * report and lets maintenanceResult choose the error to return.
 */
#include "cli/leak/leak_audit_wrapper.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "base/system_error.h"
#include "cli/shared/json_output.h"
#include "cli/shared/parser.h"
#include "leakaudit/audit_file.h"
#include "leakaudit/maintenance.h"
#include "leakaudit/probe.h"

namespace trelm::cli {
namespace {

// An absolute path, so the user's PATH has no say in which sudo is started.
constexpr char kSudo[] = "/usr/bin/sudo";

// The private folder of one run that holds the stop file; removed with it on every way out.
class controlDirectory {
 public:
  static base::Result<std::unique_ptr<controlDirectory>> Create() {
    // mkdtemp overwrites the six X characters in place and creates the folder for its owner alone,
    // so the pattern must be a writable string and afterwards holds the real path.
    std::string pattern = (std::filesystem::temp_directory_path() / "trelm-leak-audit-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return base::Fail(base::PathError("mkdtemp", pattern, errno));
    // The constructor is private, which std::make_unique cannot reach.
    return std::unique_ptr<controlDirectory>(new controlDirectory(std::move(pattern)));
  }
  ~controlDirectory() {
    // The overload with an error code reports a failed removal instead of throwing, which would
    // end the process from inside a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // A copy would delete the folder while the other owner still uses it.
  controlDirectory(const controlDirectory&) = delete;
  controlDirectory& operator=(const controlDirectory&) = delete;
  std::string stopFile() const { return path_ + "/stop"; }

 private:
  explicit controlDirectory(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

base::Result<std::string> executablePath() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::Fail(base::Error("cannot find executable path: " + ec.message()));
  return path.string();
}

// An empty HOME counts as unset and falls through to the password entry of the real user ID. That
// entry lives in storage owned by the C library, so the path is copied out.
base::Result<std::string> homeDirectory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home);
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) return std::string(pw->pw_dir);
  return base::Fail(base::Error("cannot find your home directory: set HOME"));
}

// `sudo -v` runs no command; it only renews the user's cached authorisation, asking for a password
// on the inherited standard input if needed. Its output goes to standard error to keep standard
// output free for the command or the report.
base::Status authorizeSudo(const base::Context& ctx) {
  auto ran = base::RunProcess(ctx, {.path = kSudo,
                                    .args = {"-v"},
                                    .inherit_stdin = true,
                                    .stdout_to = base::Output::Fd(STDERR_FILENO),
                                    .stderr_to = base::Output::Fd(STDERR_FILENO)});
  // Joins two kinds of failure: sudo could not be run, or it ran and ended badly.
  base::Status ended = ran ? ran->Exit() : base::Fail(ran.error());
  if (!ended) return base::Fail(base::Wrap(ended.error(), "authorizing packet capture"));
  return base::Ok();
}

// Creating the file is the whole message, so it stays empty. O_EXCL makes an existing file fail
// with EEXIST, which counts as done, so a second call does no harm.
base::Status createStopFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST) return base::Ok();
  if (fd < 0) return base::Fail(base::PathError("create", path, errno));
  ::close(fd);
  return base::Ok();
}

leakaudit::auditedRun prepareRun(const maintenanceAudit& audit, const std::string& executable,
                                 const std::string& stop_file, std::ostream& err) {
  base::ProcessSpec child{.path = kSudo,
                          .args = leakaudit::captureChildArgs(executable, audit.operation, audit.iface, audit.window,
                                                              stop_file, audit.targets)};
  // Needs at least one element in `command`; leakAuditAction comes here only when there are
  // arguments. The command inherits standard input, while the capture child's spec does not ask
  // for it.
  base::ProcessSpec command{.path = audit.command.front(),
                            .args = {audit.command.begin() + 1, audit.command.end()},
                            .inherit_stdin = true,
                            // With --json standard output carries the report alone.
                            .stdout_to = audit.json ? base::Output::Fd(STDERR_FILENO) : base::Output::Inherit(),
                            .stderr_to = base::Output::Inherit()};
  std::optional<leakaudit::maintenanceProbe> probe;
  if (audit.probe) {
    // The probe callback owns a copy of its configuration, as the finish callback below does of
    // the path, so neither depends on this function's parameters.
    probe = [config = *audit.probe](const base::Context& ctx) { return leakaudit::probeReceiver(ctx, config); };
  }
  return {.child = std::move(child),
          .command = std::move(command),
          .log = err,
          .probe = std::move(probe),
          .finish = [stop_file] { return createStopFile(stop_file); }};
}

// Keeps the order of the list, which becomes the order of the joined messages.
std::vector<base::Error> failures(std::initializer_list<const base::Status*> statuses) {
  std::vector<base::Error> errors;
  for (const base::Status* status : statuses) {
    if (!*status) errors.push_back(status->error());
  }
  return errors;
}

}  // namespace

// With exit code 3 and a failed save the result is 3 alone, so the caller must already have
// reported the save. With -1, as for a killed command, the errors are joined instead.
base::Status maintenanceResult(int exit_code, const base::Status& maintenance, const base::Status& audit,
                               const base::Status& saved) {
  if (exit_code > 0) return base::Fail(ExitCodeError(fmt::format("exit status {}", exit_code), exit_code));
  std::vector<base::Error> errors = failures({&maintenance, &audit, &saved});
  if (errors.empty()) return base::Ok();
  return base::Fail(base::Join(std::move(errors)));
}

base::Status auditLocalMaintenance(const base::Context& ctx, const maintenanceAudit& audit, std::ostream& out,
                                   std::ostream& err) {
  if (::geteuid() == 0) {
    return base::Fail(base::Error("run the maintenance wrapper as your normal user; only packet capture asks for sudo"));
  }
  auto executable = executablePath();
  if (!executable) return base::Fail(executable.error());
  auto home = homeDirectory();
  if (!home) return base::Fail(home.error());
  const std::string audit_dir = leakaudit::auditDirectory(*home);
  // Made before sudo is asked for, so a folder that cannot be created is reported without a
  // password prompt.
  if (auto made = leakaudit::makeAuditDirectory(audit_dir); !made) return made;
  if (auto authorized = authorizeSudo(ctx); !authorized) return authorized;
  auto control = controlDirectory::Create();
  if (!control) return base::Fail(control.error());

  leakaudit::auditedOutcome outcome =
      leakaudit::runAuditedMaintenance(ctx, prepareRun(audit, *executable, (*control)->stopFile(), err));
  return finishMaintenanceAudit(std::move(outcome), audit, audit_dir, out, err);
}

base::Status finishMaintenanceAudit(leakaudit::auditedOutcome outcome, const maintenanceAudit& audit,
                                    const std::string& audit_dir, std::ostream& out, std::ostream& err) {
  // Without Maintenance the command never ran, so the audit's own status is the whole result and
  // the exit code is not looked at.
  if (!outcome.report.Maintenance) return outcome.audit;
  outcome.report.Interface = audit.iface;
  outcome.report.Operation = audit.operation;
  base::Status saved = base::Ok();
  // `saved` covers the file and then the JSON output. The report is printed only after a
  // successful save, so one failure cannot hide the other.
  if (auto path = leakaudit::saveMaintenanceAudit(audit_dir, outcome.report); !path) {
    saved = base::Fail(path.error());
  } else {
    err << fmt::format("Local leak audit: {} · {}\n", outcome.report.Verdict, *path) << std::flush;
    if (audit.json) saved = writeJSON(out, leakaudit::ToJson(outcome.report));
  }
  // Said here because maintenanceResult drops these errors when the command's exit status is above
  // 0.
  if (std::vector<base::Error> incomplete = failures({&outcome.audit, &saved}); !incomplete.empty()) {
    err << fmt::format("Leak audit incomplete: {}\n", base::Join(std::move(incomplete)).message()) << std::flush;
  }
  return maintenanceResult(outcome.exit_code, outcome.maintenance, outcome.audit, saved);
}

}  // namespace trelm::cli
