/*
 * Unloads the old helper daemon and deletes its property list and folder. retireMenuHelperWith
 * holds the order of steps and reaches the system through the given functions; RetireMenuHelper
 * supplies the real ones. The first failing step ends the run with a "skipped:" outcome, and a
 * later call can pick up whatever is left.
 */
#include "install/retire_helper.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/system_error.h"

namespace trelm::install {
namespace {

// lstat does not follow links, so a dangling link still counts as present. Any lstat failure reads
// as absent.
bool presentNoFollow(std::string_view path) {
  struct stat st{};
  return ::lstat(std::string(path).c_str(), &st) == 0;
}

helperRetireOutcome skipped(std::string_view why, base::Error failure) {
  return {.outcome = "skipped:" + std::string(why), .failure = std::move(failure)};
}

}  // namespace

helperRetireOutcome retireMenuHelperWith(const base::Context& ctx, const helperRetireDeps& deps) {
  // Either leftover is enough to go on, so a run that removed the plist but not the folder is
  // finished by the next one.
  if (!deps.PlistExists() && !deps.DirExists()) return {.outcome = "absent"};
  auto loaded = deps.Control->Loaded(ctx, kMenuHelperLabel);
  if (!loaded) return skipped("launchctl_failed", loaded.error());
  if (*loaded) {
    // The daemon is booted out before its files go; if that fails, both stay in place.
    auto booted = deps.Control->Run(ctx, {"bootout", "system/" + std::string(kMenuHelperLabel)});
    if (!booted) return skipped("launchctl_failed", booted.error());
  }
  // A plist that is already gone is no failure, as when just the folder was left.
  if (auto removed = deps.RemovePlist(); !removed && !base::IsErrno(removed.error(), ENOENT)) {
    return skipped("remove_failed", removed.error());
  }
  if (auto removed = deps.RemoveDir(); !removed) return skipped("remove_failed", removed.error());
  return {.outcome = "retired"};
}

helperRetireOutcome RetireMenuHelper(const base::Context& ctx) {
  execGuardianLaunchdControl control;
  const std::string plist(kMenuHelperPlist);
  const std::string dir(kMenuHelperDir);
  return retireMenuHelperWith(
      ctx, {.PlistExists = [&] { return presentNoFollow(plist); },
            .DirExists = [&] { return presentNoFollow(dir); },
            .RemovePlist = [&]() -> base::Status {
              if (::unlink(plist.c_str()) != 0) return base::Fail(base::PathError("remove", plist, errno));
              return base::Ok();
            },
            .RemoveDir = [&]() -> base::Status {
              std::error_code failed;
              // remove_all reports no error for a missing folder, so the caller needs no ENOENT
              // exception here.
              std::filesystem::remove_all(dir, failed);
              if (failed) return base::Fail(base::PathError("remove", dir, failed.value()));
              return base::Ok();
            },
            .Control = &control});
}

}  // namespace trelm::install
