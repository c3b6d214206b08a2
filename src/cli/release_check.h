// The release-availability check behind the Guardian's "/v1/update-check": the latest release
// tag, then that release's verified update manifest, compared with the running version.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "guardian/api/options.h"

namespace trelm::cli {

// How the release site is reached: its latest tag, and the version the verified manifest of a
// tag names. Each within the 15 s of the release site's HTTP client.
struct ReleaseSite {
  std::function<base::Result<std::string>(const base::Context&)> LatestTag;
  std::function<base::Result<std::string>(const base::Context&, const std::string& tag)> VerifiedManifestVersion;
};

// Available when the manifest names a version and the current one is "dev", "unknown",
// empty or another version.
guardian::UpdateAvailability AvailabilityOf(std::string_view current, std::string_view latest);

base::Result<guardian::UpdateAvailability> CheckReleaseAvailability(const base::Context& ctx,
                                                                    const ReleaseSite& site,
                                                                    std::string_view current);

// The check over this build's release site and the running version (no runtime version is
// installed beside it here).
base::Result<guardian::UpdateAvailability> checkLatestReleaseAvailability(const base::Context& ctx);

}  // namespace trelm::cli
