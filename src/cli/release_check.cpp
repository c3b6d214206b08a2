/*
 * Answers whether a release other than the running one is published. The check calls the site's
 * two callbacks in order, the tag first and then the version in that tag's manifest, and the first
 * error ends it. What is compared is the manifest's version, not the tag. The site built here
 * fails at the tag step, so checkLatestReleaseAvailability returns that error.
 */
#include "cli/release_check.h"

#include <chrono>

#include "cli/tree.h"

namespace trelm::cli {

// Versions are compared as text, for difference and not for order: "v0.5.22" running against
// "v0.5.21" published also counts as available. Verified is set unconditionally, so callers must
// pass a version taken from a verified manifest.
guardian::UpdateAvailability AvailabilityOf(std::string_view current, std::string_view latest) {
  const bool unknown_current = current.empty() || current == "dev" || current == "unknown";
  return {.Current = std::string(current),
          .Latest = std::string(latest),
          .Available = !latest.empty() && (unknown_current || current != latest),
          .Verified = true};
}

base::Result<guardian::UpdateAvailability> CheckReleaseAvailability(const base::Context& ctx,
                                                                    const ReleaseSite& site,
                                                                    std::string_view current) {
  // One 15 s budget spans both lookups: a tag that takes 10 s leaves 5 s for the manifest.
  auto [bounded, cancel] = base::WithTimeout(ctx, std::chrono::seconds(15));
  auto tag = site.LatestTag(bounded);
  if (!tag) {
    cancel();
    return base::Fail(tag.error());
  }
  auto latest = site.VerifiedManifestVersion(bounded, *tag);
  cancel();
  if (!latest) return base::Fail(latest.error());
  return AvailabilityOf(current, *latest);
}

namespace {

// This build carries neither the release site's address nor the update signing key, so no
// manifest can be verified: the check says so instead of guessing.
ReleaseSite buildReleaseSite() {
  return ReleaseSite{
      .LatestTag = [](const base::Context&) -> base::Result<std::string> {
        return base::Fail(base::Errorf("looking up the latest version: {}",
                                       base::Error("no release site is configured in this build")));
      },
      .VerifiedManifestVersion = [](const base::Context&, const std::string&) -> base::Result<std::string> {
        return base::Fail(base::Errorf("verify update manifest: {}",
                                       base::Error("no update signing key is built into this program")));
      },
  };
}

}  // namespace

base::Result<guardian::UpdateAvailability> checkLatestReleaseAvailability(const base::Context& ctx) {
  return CheckReleaseAvailability(ctx, buildReleaseSite(), kVersion);
}

}  // namespace trelm::cli
