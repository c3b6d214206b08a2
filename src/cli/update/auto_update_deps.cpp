// What the automatic update run and the Guardian's loop use of the machine: the release
// site, the running executable, the state file, the service manager and the run log.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "autoupdate/state.h"
#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/system_error.h"
#include "base/time_text.h"
#include "cli/guardian/status_report.h"
#include "cli/release/auto_update_run.h"
#include "cli/release/release_check.h"
#include "cli/release/release_version.h"
#include "cli/shared/version.h"
#include "guardianapi/client.h"
#include "install/guardian_service.h"
#include "install/legacy_exec_start.h"
#include "install/replace_binary.h"
#include "localsettings/localsettings.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawn below so that the
// updater inherits the Guardian's environment.
extern char** environ;

namespace trelm::cli {
namespace {

using namespace std::chrono_literals;

// Linux appends this text to the target of /proc/self/exe once the running file has been unlinked,
// which also happens when a new binary is renamed over it.
constexpr std::string_view kDeletedSuffix = " (deleted)";
constexpr std::string_view kSystemdUnit = "/etc/systemd/system/trelm.service";
// An executable is tens of megabytes; a file past this is not one.
constexpr std::size_t kMaxExecutableBytes = kMaxReleaseDownloadBytes;
// The limit is 65536 bytes. A unit file past it fails to read and is treated as one that does not
// run the Guardian.
constexpr std::size_t kMaxUnitBytes = 64 * 1024;

// Asks the kernel rather than argv, so the result does not depend on how the program was started.
// The suffix is cut off because callers write to this path and start it, and after a replacement
// the plain path names the new file.
base::Result<std::string> runningExecutable() {
  std::error_code ec;
  const auto target = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || target.empty()) return base::Fail(base::Error("cannot find executable path"));
  return withoutDeletedSuffix(target.string());
}

// Turns "linux" into "linux/amd64", the form in which a release binary is looked up.
std::string releasePlatform(std::string_view platform) { return fmt::format("{}/amd64", platform); }

// Finds the newest tag, then its verified manifest, and downloads the binary only when the
// manifest's version is newer than the current one. A failure at any of these steps is returned as
// it is.
base::Result<latestRelease> latestOf(const base::Context&, const std::string& platform, const std::string& current) {
  const base::Context never = base::Context::Background();
  const releaseSite site = builtReleaseSite(httpClient{.header_timeout = 30s, .overall_timeout = {}});
  auto tag = latestReleaseTagContext(never, site);
  if (!tag) return base::Fail(tag.error());
  auto manifest = verifiedReleaseManifestContext(never, site, *tag);
  if (!manifest) return base::Fail(manifest.error());
  latestRelease release{.version = manifest->Version, .binary = std::nullopt};
  // An empty or not newer version is a success with no binary. Callers must therefore test the
  // optional before using it.
  if (release.version.empty() || !releaseNewer(release.version, current)) return release;
  auto binary = fetchReleaseBinary(never, site, *manifest, *tag, releasePlatform(platform), std::cout,
                                   [](const std::string& line) { std::cout << line << "\n" << std::flush; });
  if (!binary) return base::Fail(binary.error());
  release.binary = std::move(*binary);
  return release;
}

// The systemd unit's ExecStart runs "<executable> guardian ...".
bool systemdUnitRunsGuardian() {
  auto text = base::ReadFileLimited(kSystemdUnit, kMaxUnitBytes);
  if (!text) return false;
  for (std::string_view line : base::Split(*text, "\n")) {
    line = base::TrimSpace(line);
    if (!line.starts_with("ExecStart=")) continue;
    const auto words = base::Fields(line.substr(std::string_view("ExecStart=").size()));
    return words.size() >= 2 && words[1] == "guardian";
  }
  return false;
}

bool guardianFormOf(const std::string& platform) {
  if (platform == "linux") return systemdUnitRunsGuardian();
  // The macOS service is launchd's, which restarts the Guardian by itself.
  (void)install::ExecStartCmd();
  return false;
}

// On Linux, systemctl is run and waited for; on other platforms the install code restarts the
// service. Success means the restart command succeeded, and whether the Guardian answers is
// learned separately through guardianStatus.
base::Status restartService(const base::Context& ctx, const std::string& platform) {
  if (platform != "linux") return install::RestartGuardian(ctx);
  auto started = base::Process::Start(ctx, base::ProcessSpec{.path = "systemctl", .args = {"restart", "trelm.service"}}.Combined());
  if (!started) return base::Fail(started.error());
  const base::ProcessResult result = (*started)->Wait();
  // What systemctl printed is added to the exit error, since the exit status alone does not say
  // why the restart was refused.
  if (auto exit = result.Exit(); !exit) {
    const std::string output(base::TrimSpace(result.output));
    return base::Fail(output.empty() ? exit.error() : base::Errorf("{}: {}", exit.error(), output));
  }
  return base::Ok();
}

// A fresh client with a two-second limit for each call, so one silent Guardian cannot hold up a
// caller that asks repeatedly.
base::Result<guardianapi::Status> guardianStatus(const base::Context& ctx) {
  const guardianapi::Client client(std::string(guardianapi::kGuardianSocketPath), 2s);
  return client.GetStatus(ctx);
}

// A file that is already gone is reported as an error too; a caller that does not mind has to
// check for that itself.
base::Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return base::Ok();
  return base::Fail(base::PathError("remove", path, errno));
}

}  // namespace

// Cuts at most one suffix, and only at the very end: "/usr/local/bin/trelm (deleted)" loses its
// last ten characters, while any other path comes back unchanged.
std::string withoutDeletedSuffix(std::string path) {
  if (path.ends_with(kDeletedSuffix)) path.resize(path.size() - kDeletedSuffix.size());
  return path;
}

// Fails only when the executable's path cannot be read. That path is fixed here, once, so the
// replacement and the rollback copy beside it refer to the same location for the whole run.
base::Result<autoRunDeps> defaultAutoRunDeps(std::string_view platform_name) {
  auto executable = runningExecutable();
  if (!executable) return base::Fail(executable.error());
  // Owned copies, because the closures below are called after this function has returned and must
  // not hold the caller's string view.
  const std::string platform(platform_name);
  const std::string current(kVersion);
  return autoRunDeps{
      .statePath = autoupdate::StatePath(),
      .current = current,
      .executable = *executable,
      .latest = [platform, current](const base::Context& ctx) { return latestOf(ctx, platform, current); },
      .readFile = [](const std::string& path) { return base::ReadFileLimited(path, kMaxExecutableBytes); },
      .replace = [](const std::string& path, std::string_view bytes) { return install::ReplaceBinary(path, bytes); },
      .rollbackPath = *executable + ".rollback",
      .remove = removeFile,
      .ensureRollbackCheck = install::EnsureGuardianRollbackCheck,
      .pid = static_cast<int>(::getpid()),
      .guardianForm = [platform] { return guardianFormOf(platform); },
      .restart = guardianRestart{.restart = [platform](const base::Context& ctx) { return restartService(ctx, platform); },
                                 .status = guardianStatus},
      .migrate = [](const base::Context& ctx, const std::string& executable_path, const std::string& to) {
        return finishGuardianServiceUpdate(ctx, executable_path, to);
      },
      .out = &std::cout,
  };
}

// Starts the updater as a separate process with its output appended to the log. Ok means the
// process was started; how the update went is not known here.
base::Status startAutoUpdateProcess(const std::string& executable, const std::string& log_path,
                                    const std::vector<std::string>& extra, base::TimePoint now,
                                    std::string_view version) {
  // O_NOFOLLOW makes the open fail if the log path is a symbolic link. O_CLOEXEC keeps this
  // descriptor itself out of the child, which gets copies as its standard output and error. A
  // newly created log is readable and writable by its owner alone.
  const int log = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (log < 0) return base::Fail(base::PathError("open", log_path, errno));
  const std::string header = fmt::format("\n== {} auto-update started by the trelm Guardian ({}) {}\n",
                                         base::FormatRFC3339Local(now), version, base::JoinStrings(extra, " "));
  if (::write(log, header.data(), header.size()) < 0) {
    // errno is saved first, because close may overwrite it.
    const int err = errno;
    ::close(log);
    return base::Fail(base::PathError("write", log_path, err));
  }
  // With "--resume" as the extra argument, the child's command line is: executable, update,
  // --auto-run, --resume.
  std::vector<std::string> argv = {executable, "update", "--auto-run"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  std::vector<char*> args;
  // These pointers lead into the strings of argv, so argv must not grow or change from here until
  // the spawn. posix_spawn also needs the null pointer that ends the list.
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);

  // The file actions run in the child, in the order they are added: input from /dev/null, then the
  // log on descriptors 1 and 2.
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, log, 1);
  ::posix_spawn_file_actions_adddup2(&actions, log, 2);
  ::posix_spawnattr_init(&attr);
  // A session of its own: the updater outlives the Guardian it restarts.
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
  // The child would otherwise inherit the signals blocked in the calling thread. An empty mask
  // lets it receive signals such as SIGTERM.
  sigset_t none;
  sigemptyset(&none);
  ::posix_spawnattr_setsigmask(&attr, &none);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, executable.c_str(), &actions, &attr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number instead of setting errno. No child exists on this path,
  // so the log descriptor is closed here.
  if (spawned != 0) {
    ::close(log);
    return base::Fail(base::Errorf("starting {}: {}", executable, base::ErrnoError(spawned)));
  }
  // A thread waits for the child so that it does not stay a zombie, without holding up the caller.
  // It owns the log descriptor from here on, and takes both values by copy because it outlives
  // this call.
  std::thread([pid, log] {
    int status = 0;
    // A wait interrupted by a signal is repeated; any other result ends the loop.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::close(log);
  }).detach();
  return base::Ok();
}

base::Status startAutoUpdateRun() {
  auto executable = runningExecutable();
  if (!executable) return base::Fail(executable.error());
  return startAutoUpdateProcess(*executable, std::string(kAutoUpdateLogPath), {}, std::chrono::system_clock::now(), kVersion);
}

// The same launch as startAutoUpdateRun with "--resume" added, which tells the updater to go on
// with an earlier run.
base::Status resumeAutoUpdateRun() {
  auto executable = runningExecutable();
  if (!executable) return base::Fail(executable.error());
  return startAutoUpdateProcess(*executable, std::string(kAutoUpdateLogPath), {"--resume"},
                                std::chrono::system_clock::now(), kVersion);
}

// Settings that cannot be loaded count as off, so a damaged file does not lead to unattended
// updates.
bool autoUpdateEnabled(const std::string& settings_path) {
  auto settings = localsettings::Load(settings_path);
  return settings && settings->AutoUpdateOn();
}

// Builds the loop's callbacks without starting anything. An empty result tells the Guardian to run
// no update loop on this platform.
std::optional<autoupdate::AutoUpdate> newGuardianAutoUpdate(const std::string&, std::string_view platform) {
  // Only a service manager that runs the Guardian restarts it onto a new executable; on macOS
  // the menu-bar application offers each version instead.
  if (!serviceRunsGuardian(platform)) return std::nullopt;
  autoupdate::AutoUpdate loop;
  // Copies the release check's answer into the loop's own type, field by field; an error passes
  // through, so a failed check is not mistaken for "no update".
  loop.Check = [](const base::Context& ctx) -> base::Result<autoupdate::Check> {
    auto availability = checkLatestReleaseAvailability(ctx);
    if (!availability) return base::Fail(availability.error());
    return autoupdate::Check{.Current = availability->Current,
                             .Latest = availability->Latest,
                             .Available = availability->Available,
                             .Verified = availability->Verified};
  };
  // The settings are read again on each call, so switching updates on or off takes effect without
  // restarting the Guardian.
  loop.Enabled = [] { return autoUpdateEnabled(localsettings::Path()); };
  loop.Start = startAutoUpdateRun;
  loop.Resume = resumeAutoUpdateRun;
  loop.StatePath = autoupdate::StatePath();
  autoupdate::ApplyIntervalSetting(loop, std::getenv("TRELM_AUTO_UPDATE_INTERVAL"));
  return loop;
}

}  // namespace trelm::cli
