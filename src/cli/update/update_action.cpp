/*
 * Sorts one `trelm update` run by its flags, where the first match wins, and then by comparing
 * versions. Runs that need a release look it up once, as a tag with its verified manifest, and end
 * in report, nothingToDo or install. Changes to the machine go through the functions in
 * updateDeps. Of these, autoRun, protectionState, unitInstalled and serviceState are tested before
 * use and may be left empty, while the layout checks, replaceBinary and unifiedUpdate are called
 * directly and must be set.
 */
#include "cli/update/update_action.h"

#include <fmt/format.h>

#include "base/json_writer.h"
#include "cli/release/release_version.h"
#include "guardianapi/requests.h"

namespace trelm::cli {
namespace {

constexpr std::string_view kDegradedLayout =
    "the unified installation is broken (runtime/current is incomplete): open "
    "/Applications/Trelm.app and click Install trelm to repair it, or run sudo "
    "/Applications/Trelm.app/Contents/Resources/trelm-cli app-install. To avoid overwriting the CLI "
    "bridge, this command will not fall back to a legacy installation.";
constexpr std::string_view kAutoSentence =
    "Automatic updates are for Linux and Windows; on macOS the trelm menu offers each new version.";
constexpr std::string_view kUpToDate = "✅ Already up to date, nothing to do.\n";

base::Status failWith(std::string_view message) { return base::Fail(base::Error(std::string(message))); }

void printJSON(std::ostream& out, const base::json::Object& document) {
  // If encoding fails an empty object is printed, so a reader still gets valid JSON.
  out << base::json::Encode(base::json::Value(document)).value_or("{}") << "\n";
}

struct verifiedRelease {
  std::string tag;
  releasemanifest::Manifest manifest;
};

// The manifest is fetched for the very tag just found, and a failure of either ends the lookup, so
// callers never hold a tag without its manifest.
base::Result<verifiedRelease> lookUp(const base::Context& ctx, const updateDeps& deps) {
  auto tag = latestReleaseTagContext(ctx, deps.site);
  if (!tag) return base::Fail(tag.error());
  auto manifest = verifiedReleaseManifestContext(ctx, deps.site, *tag);
  if (!manifest) return base::Fail(manifest.error());
  return verifiedRelease{.tag = *tag, .manifest = std::move(*manifest)};
}

base::Status report(const updateFlags& flags, const updateDeps& deps, const std::string& latest, bool available,
                    std::ostream& out) {
  if (flags.json) {
    base::json::Object document;
    // "verified" can be a constant because this point is reached only after lookUp has succeeded.
    document.Add("current", deps.version).Add("latest", latest).Add("available", available).Add("verified", true);
    printJSON(out, document);
    return base::Ok();
  }
  out << fmt::format("Latest version: {} (verified)\n", latest);
  if (available) {
    out << fmt::format("🆕 A new version is available: {} → run sudo trelm update to install it.\n", latest);
  } else {
    out << kUpToDate;
  }
  return base::Ok();
}

base::Status nothingToDo(const base::Context& ctx, const updateFlags& flags, const updateDeps& deps,
                         const std::string& latest, std::ostream& out) {
  if (!flags.json) {
    out << fmt::format("Latest version: {} (verified)\n", latest) << kUpToDate;
    return base::Ok();
  }
  // A missing function gives an empty state, and both that and a failed read are reported as
  // "unknown". Not knowing the state does not fail the command.
  auto state = deps.protectionState ? deps.protectionState(ctx) : base::Result<std::string>(std::string());
  guardianapi::UpdateResult result{.FromVersion = deps.version,
                                   .ToVersion = latest,
                                   .Phase = "committed",
                                   .CoreActivated = false,
                                   .RolledBack = false,
                                   .ProtectionState = state && !state->empty() ? *state : "unknown",
                                   .CoreStartFailure = {}};
  printJSON(out, guardianapi::ToJson(result));
  return base::Ok();
}

base::Status replaceLegacy(const base::Context& ctx, const updateFlags& flags, const updateDeps& deps,
                           const verifiedRelease& release, std::ostream& out) {
  // Refused before the download starts, so nothing has been fetched or changed.
  if (flags.package) {
    return failWith("--package is deprecated: under the legacy layout, reinstall from the full package (install.sh)");
  }
  // The new binary is fetched in full before the target is touched, so a failed download leaves
  // the installed program as it was.
  auto binary = fetchReleaseBinary(ctx, deps.site, release.manifest, release.tag, deps.platform, out, deps.emit);
  if (!binary) return base::Fail(binary.error());
  const std::string target = deps.self_path.empty() ? std::string(kLegacyTarget) : deps.self_path;
  if (auto replaced = deps.replaceBinary(target, *binary); !replaced) {
    return base::Fail(base::Errorf("replacing the binary {}: {}", target, replaced.error()));
  }
  out << fmt::format("✅ Updated to {} ({})\n", release.tag, target);
  // The service's state is asked for only once the unit is known to be installed. If either
  // function is missing, the message for a stopped trelm is printed.
  if (deps.unitInstalled && deps.unitInstalled() && deps.serviceState && deps.serviceState() == "active") {
    out << "  The current protection session keeps running; the new version takes effect the next time "
           "protection starts.\n"
        << "  Reconnect only swaps the transport safely; it never ends protection just to load a binary.\n";
  } else {
    out << "  (trelm is not running; the next trelm up uses the new version)\n";
  }
  return base::Ok();
}

base::Status install(const base::Context& ctx, const updateFlags& flags, const updateDeps& deps,
                     const verifiedRelease& release, std::ostream& out) {
  const std::string& latest = release.manifest.Version;
  // --force reinstalls the same release; an older one, even validly signed, would undo fixes.
  if (releaseDowngrade(latest, deps.version)) {
    return base::Fail(base::Errorf("the latest release {} is older than this trelm {}; trelm does not downgrade itself",
                                   latest, deps.version));
  }
  if (!flags.json) out << fmt::format("Latest version: {} (verified)\n", latest);
  // The manifest is passed as a pointer into the caller's release, so it is good only for the
  // length of this call.
  if (deps.runtimeResolves()) return deps.unifiedUpdate(ctx, flags, release.tag, &release.manifest);
  return replaceLegacy(ctx, flags, deps, release, out);
}

}  // namespace

base::Status updateAction(const base::Context& ctx, const updateFlags& flags, const updateDeps& deps,
                          std::ostream& out) {
  // Any value ends the run here with success, even when other flags are given too.
  if (!flags.auto_setting.empty()) {
    out << kAutoSentence << "\n";
    return base::Ok();
  }
  if (flags.auto_run) {
    if (!deps.autoRun) return failWith("trelm update --auto-run is for Linux and Windows; nothing was changed");
    return deps.autoRun(ctx, flags.resume);
  }
  // A check installs nothing, so it still works on a broken layout; other runs stop here before
  // any lookup.
  if (!flags.check && deps.unifiedLayoutDegraded()) return failWith(kDegradedLayout);
  if (!flags.check && !flags.package_file.empty() && deps.runtimeResolves()) {
    // The empty tag and null manifest show that no release was looked up for this package.
    return deps.unifiedUpdate(ctx, flags, "", nullptr);
  }
  if (!flags.json) out << fmt::format("Current version: {}\n⏳ Looking up the latest release…\n", deps.version_display);
  auto release = lookUp(ctx, deps);
  if (!release) return base::Fail(release.error());
  const std::string& latest = release->manifest.Version;
  const bool available = releaseNewer(latest, deps.version);
  // Tested before --force, so --check together with --force still only reports.
  if (flags.check) return report(flags, deps, latest, available, out);
  // "Not available" covers a running version newer than the release as well as an equal one. With
  // --force both go on to install(), where the downgrade test stops the first and lets the second
  // reinstall.
  if (!flags.force && !available) return nothingToDo(ctx, flags, deps, latest, out);
  return install(ctx, flags, deps, *release, out);
}

}  // namespace trelm::cli
