// What `trelm update` uses of the machine: the runtime root, the application bundle, the
// Guardian's status and the legacy service, and the path this program runs from.

#include <filesystem>

#include "cli/guardian/status_report.h"
#include "cli/release/auto_update_run.h"
#include "cli/shared/version.h"
#include "cli/update/update_action.h"
#include "cli/update/update_unified.h"
#include "guardianapi/client.h"
#include "install/guardian_unit.h"
#include "install/legacy_exec_start.h"
#include "install/replace_binary.h"
#include "install/service_logs.h"
#include "install/unified_layout.h"
#include "platform/os.h"
#include "runtimedir/runtimedir.h"

namespace trelm::cli {
namespace {

// Limits the status read in protectionState, so that a Guardian which accepts the request but does
// not answer cannot hold up the command.
constexpr std::chrono::seconds kStatusBound{2};

bool runtimeResolves() { return runtimedir::Current(install::kRuntimeRoot).has_value(); }

// Gives an empty path when either lookup fails. Each lookup has its own error code, because a
// successful current_path would clear a shared one and hide a failed read_symlink.
std::string selfPath() {
  std::error_code unreadable;
  const auto reported = std::filesystem::read_symlink("/proc/self/exe", unreadable);
  std::error_code no_working_dir;
  const auto working = std::filesystem::current_path(no_working_dir);
  if (unreadable || no_working_dir) return "";
  return install::selfExecutablePath(reported.string(), working.string());
}

// The context is cancelled as soon as the read is over, whether it worked or not, and an error is
// passed on unchanged for the caller to interpret.
base::Result<std::string> protectionState(const base::Context& ctx) {
  auto [bounded, cancel] = base::WithTimeout(ctx, kStatusBound);
  auto status = guardianapi::Client(std::string(guardianapi::kGuardianSocketPath)).GetStatus(bounded);
  cancel();
  if (!status) return base::Fail(status.error());
  return status->ProtectionState;
}

// A null function tells the caller that this platform has no automatic run. Otherwise the
// dependencies are built when the function is called, so their failure surfaces as that run's
// error. The lambda keeps a string_view, so the platform name has to outlive it.
std::function<base::Status(const base::Context&, bool)> autoRunFor(std::string_view platform) {
  if (!serviceRunsGuardian(platform)) return nullptr;
  return [platform](const base::Context& ctx, bool resume) -> base::Status {
    auto deps = defaultAutoRunDeps(platform);
    if (!deps) return base::Fail(deps.error());
    return resume ? autoUpdateResume(ctx, *deps) : autoUpdateRun(ctx, *deps);
  };
}

}  // namespace

// The unified dependencies are built once, here, and held by a shared pointer, so copies of the
// returned function use the same set.
updateDeps defaultUpdateDeps() {
  return updateDeps{
      .site = builtReleaseSite(httpClient{}),
      .version = std::string(kVersion),
      .version_display = BuildVersion(),
      .platform = "darwin/amd64",
      .unifiedLayoutDegraded = install::UnifiedLayoutDegraded,
      .runtimeResolves = runtimeResolves,
      .protectionState = protectionState,
      .self_path = selfPath(),
      .replaceBinary = install::ReplaceBinary,
      .unitInstalled = install::UnitInstalled,
      .serviceState = [] { return install::ServiceState("is-active", "trelm.service"); },
      .emit = [](const std::string& line) { printDownloadProgress(line); },
      .autoRun = autoRunFor(platform::kOS),
      .unifiedUpdate =
          [unified = std::make_shared<unifiedUpdateDeps>(defaultUnifiedUpdateDeps(std::string(kVersion)))](
              const base::Context& ctx, const updateFlags& flags, const std::string& tag,
              const releasemanifest::Manifest* manifest) { return updateUnifiedMacOS(ctx, flags, tag, manifest, *unified); },
  };
}

}  // namespace trelm::cli
