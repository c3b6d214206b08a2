#include "cli/release/release_check.h"

#include <chrono>

#include "base/strings.h"
#include "cli/release/release_version.h"
#include "cli/shared/version.h"
#include "install/guardian_unit.h"
#include "runtimedir/runtimedir.h"

namespace trelm::cli {

guardian::UpdateAvailability AvailabilityOf(std::string_view current, std::string_view latest) {
  return {.Current = std::string(current),
          .Latest = std::string(latest),
          .Available = releaseNewer(latest, current),
          .Verified = true};
}

base::Result<guardian::UpdateAvailability> CheckReleaseAvailability(const base::Context& ctx,
                                                                    const releaseLookups& lookups,
                                                                    std::string_view current) {
  // One deadline covers both look-ups: if the tag takes 10 s, the manifest has 5 s left.
  auto [bounded, cancel] = base::WithTimeout(ctx, kReleaseCheckTimeout);
  auto tag = lookups.LatestTag(bounded);
  if (!tag) {
    cancel();
    return base::Fail(tag.error());
  }
  auto latest = lookups.VerifiedManifestVersion(bounded, *tag);
  cancel();
  if (!latest) return base::Fail(latest.error());
  // The version reported is the one the manifest names, not the text of the tag.
  return AvailabilityOf(current, *latest);
}

std::string updateCheckInstalledVersion(std::string_view self,
                                       const std::function<base::Result<std::string>()>& runtime_version) {
  if (runtime_version) {
    // A failed or blank answer falls through to `self`; " v0.5.22 \n" is returned as "v0.5.22".
    if (auto installed = runtime_version(); installed && !base::TrimSpace(*installed).empty()) {
      return std::string(base::TrimSpace(*installed));
    }
  }
  return std::string(self);
}

base::Result<std::string> currentRuntimeVersion() {
  auto current = runtimedir::Current(install::kRuntimeRoot);
  if (!current) return base::Fail(current.error());
  return current->Info.Version;
}

releaseLookups lookupsOf(releaseSite site) {
  // Each function holds its own copy of the site, so the look-ups may outlive the argument.
  return releaseLookups{
      .LatestTag = [site](const base::Context& ctx) { return latestReleaseTagContext(ctx, site); },
      .VerifiedManifestVersion = [site](const base::Context& ctx, const std::string& tag) -> base::Result<std::string> {
        auto manifest = verifiedReleaseManifestContext(ctx, site, tag);
        if (!manifest) return base::Fail(manifest.error());
        return manifest->Version;
      },
  };
}

base::Result<guardian::UpdateAvailability> checkLatestReleaseAvailability(const base::Context& ctx) {
  httpClient client;
  // Set before the client is handed to the site, which the look-ups then copy.
  client.overall_timeout = kReleaseCheckTimeout;
  return CheckReleaseAvailability(ctx, lookupsOf(builtReleaseSite(client)),
                                  updateCheckInstalledVersion(kVersion, currentRuntimeVersion));
}

}  // namespace trelm::cli
