/*
 * Asks launchd about two fixed labels through a control object, then unloads the jobs or deletes
 * their property lists. The argument-light entry points build a real control and hand over to
 * variants that take the control, and for removal also the paths and the delete function, so the
 * same logic can run on substitutes. Bootout and removal stop at the first failure and report it,
 * while the uninstall carries on past failures. Removal refuses while a label is loaded, so a
 * loaded job has to be booted out first.
 */
#include "install/legacy_unit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/system_error.h"

namespace trelm::install {
namespace {

constexpr std::string_view kDomainPrefix = "system/";

// A failed stat of whatever cause gives false, and a symbolic link with a missing target counts as
// absent.
bool pathExists(std::string_view path) {
  struct stat st{};
  return ::stat(std::string(path).c_str(), &st) == 0;
}

base::Status removePath(const std::string& path) {
  // The error keeps errno, which lets the removal loop tell a missing file from other failures.
  if (::unlink(path.c_str()) != 0) return base::Fail(base::PathError("remove", path, errno));
  return base::Ok();
}

std::vector<std::string> legacyPlistPaths() {
  return {std::string(kLegacyCorePlists[0]), std::string(kLegacyCorePlists[1])};
}

}  // namespace

// Looks at the files without asking launchd: a job still loaded after its file was deleted gives
// false, and a file whose job is not loaded gives true.
bool LegacyCoreInstalled() {
  for (const auto path : kLegacyCorePlists) {
    if (pathExists(path)) return true;
  }
  return false;
}

base::Result<std::vector<std::pair<std::string, bool>>> loadedLegacyCoreLabels(
    const base::Context& ctx, guardianLaunchdControl& control) {
  std::vector<std::pair<std::string, bool>> labels;
  for (const auto label : kLegacyCoreLabels) {
    auto loaded = control.Loaded(ctx, label);
    if (!loaded) {
      // One failed query discards the answers gathered so far, so callers never act on a partial
      // list.
      return base::Fail(base::Errorf("inspect legacy Core label {}: {}", label, loaded.error()));
    }
    labels.emplace_back(std::string(label), *loaded);
  }
  return labels;
}

// Both labels are queried before the answer is formed, so a failed query for the second is an
// error even when the first is loaded.
base::Result<bool> LegacyCoreLoadedContext(const base::Context& ctx) {
  execGuardianLaunchdControl control;
  auto labels = loadedLegacyCoreLabels(ctx, control);
  if (!labels) return base::Fail(labels.error());
  for (const auto& [label, loaded] : *labels) {
    if (loaded) return true;
  }
  return false;
}

base::Result<bool> LegacyCoreLoaded() {
  return LegacyCoreLoadedContext(base::Context::Background());
}

base::Status bootoutLegacyCoreWithControl(const base::Context& ctx,
                                          guardianLaunchdControl& control) {
  auto labels = loadedLegacyCoreLabels(ctx, control);
  if (!labels) return base::Fail(labels.error());
  for (const auto& [label, loaded] : *labels) {
    if (!loaded) continue;
    const std::string target = std::string(kDomainPrefix) + label;
    auto booted = control.Run(ctx, {"bootout", target});
    if (booted) continue;
    // A failed bootout still counts as done if launchd now says the label is not loaded. Cutting
    // the prefix off "system/com.orvane.trelm" gives back "com.orvane.trelm", the bare form that
    // Loaded is given elsewhere.
    auto still = control.Loaded(ctx, target.substr(kDomainPrefix.size()));
    if (still && !*still) continue;
    // The bootout failure comes first, followed by the failure of the second query if there was
    // one.
    std::vector<base::Error> causes{booted.error()};
    if (!still) causes.push_back(still.error());
    return base::Fail(
        base::Errorf("bootout legacy Core {}: {}", label, base::Join(std::move(causes))));
  }
  return base::Ok();
}

base::Status BootoutLegacyCoreUnit(const base::Context& ctx) {
  execGuardianLaunchdControl control;
  return bootoutLegacyCoreWithControl(ctx, control);
}

base::Status removeLegacyCoreUnitWithDeps(const base::Context& ctx,
                                          guardianLaunchdControl& control,
                                          const std::vector<std::string>& paths,
                                          const removeFunc& remove) {
  auto labels = loadedLegacyCoreLabels(ctx, control);
  if (!labels) return base::Fail(labels.error());
  // Both labels are checked before the first delete, so a refusal leaves both files in place.
  for (const auto& [label, loaded] : *labels) {
    if (loaded) {
      return base::Fail(base::Error("refusing to delete a loaded direct Core launchd service"));
    }
  }
  for (const auto& path : paths) {
    auto removed = remove(path);
    // A file that is already gone counts as removed, so a repeated call can succeed. Another error
    // ends the loop and leaves the later paths untouched.
    if (!removed && !base::IsErrno(removed.error(), ENOENT)) {
      return base::Fail(base::Errorf("remove legacy Core plist {}: {}", path, removed.error()));
    }
  }
  return base::Ok();
}

base::Status RemoveLegacyCoreUnit() {
  execGuardianLaunchdControl control;
  return removeLegacyCoreUnitWithDeps(base::Context::Background(), control, legacyPlistPaths(),
                                      removePath);
}

void uninstallLegacyWithControl(const base::Context& ctx, guardianLaunchdControl& control,
                                const std::vector<std::string>& paths, const removeFunc& remove) {
  for (const auto label : kLegacyCoreLabels) {
    auto loaded = control.Loaded(ctx, label);
    // A failed query is treated like a label that is not loaded: no bootout is tried and the loop
    // moves on.
    if (loaded && *loaded) (void)control.Run(ctx, {"bootout", std::string(kDomainPrefix) + std::string(label)});
  }
  for (const auto& path : paths) (void)remove(path);
}

base::Status Uninstall() {
  execGuardianLaunchdControl control;
  uninstallLegacyWithControl(base::Context::Background(), control, legacyPlistPaths(), removePath);
  return base::Ok();
}

}  // namespace trelm::install
