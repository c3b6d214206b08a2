// `trelm update --auto-run`: the updater the Guardian's automatic-update loop starts on
// Linux and Windows, detached so it outlives the Guardian it restarts. It keeps a copy of the
// running executable, records the attempt, swaps the executable, brings the Guardian up on
// the new version and puts the old one back when the new one does not come up. A run cut off
// halfway is finished by `--resume`.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "autoupdate/loop.h"
#include "base/context.h"
#include "base/error.h"
#include "cli/guardian/guardian_restart.h"

namespace trelm::cli {

inline constexpr std::string_view kAutoUpdateLogPath = "/var/log/trelm-auto-update.log";

// The latest release's version, with its executable when it is to be installed.
struct latestRelease {
  std::string version;
  std::optional<std::string> binary;
};

struct autoRunDeps {
  std::string statePath;
  std::string current;
  std::string executable;
  std::function<base::Result<latestRelease>(const base::Context&)> latest;
  std::function<base::Result<std::string>(const std::string& path)> readFile;
  std::function<base::Status(const std::string& path, std::string_view bytes)> replace;
  std::string rollbackPath;
  std::function<base::Status(const std::string& path)> remove;
  // May be absent.
  std::function<base::Status()> ensureRollbackCheck;
  int pid = 0;
  std::function<bool()> guardianForm;
  guardianRestart restart;
  // May be absent.
  std::function<base::Status(const base::Context&, const std::string& executable, const std::string& to)> migrate;
  std::ostream* out = nullptr;
};

// The product's dependencies for `platform` ("linux", "windows", "darwin"): the release
// executable of that platform, its service manager's restart, its service form.
base::Result<autoRunDeps> defaultAutoRunDeps(std::string_view platform);

// Time is the context's clock.
base::Status autoUpdateRun(const base::Context& ctx, const autoRunDeps& deps);
base::Status autoUpdateResume(const base::Context& ctx, const autoRunDeps& deps);

// The running executable's path without a trailing " (deleted)".
std::string withoutDeletedSuffix(std::string path);

// Starts `executable update --auto-run <extra>` as the leader of a new session, its output
// appended to `log_path` (0600) after a header line; returns at once.
base::Status startAutoUpdateProcess(const std::string& executable, const std::string& log_path,
                                    const std::vector<std::string>& extra, base::TimePoint now,
                                    std::string_view version);
base::Status startAutoUpdateRun();
base::Status resumeAutoUpdateRun();

// Whether automatic updates are on in the local settings file: on when unset, off when the
// file cannot be read.
bool autoUpdateEnabled(const std::string& settings_path);

// The Guardian's loop with this program's hooks, where the service of `platform` runs the
// Guardian (Linux, Windows); none elsewhere.
std::optional<autoupdate::AutoUpdate> newGuardianAutoUpdate(const std::string& config_path, std::string_view platform);

}  // namespace trelm::cli
