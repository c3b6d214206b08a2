// The release-availability check behind the Guardian's "/v1/update-check": the latest release
// tag, then that release's verified update manifest, compared with the running version.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "cli/release/update.h"
#include "guardian/api/options.h"

namespace trelm::cli {

// Each request of the check, and the whole check, end after this.
inline constexpr std::chrono::seconds kReleaseCheckTimeout{15};

// The look-ups of a check: the latest tag, and the version the verified manifest of a
// tag names. Each within the 15 s of the release site's HTTP client.
struct releaseLookups {
  std::function<base::Result<std::string>(const base::Context&)> LatestTag;
  std::function<base::Result<std::string>(const base::Context&, const std::string& tag)> VerifiedManifestVersion;
};

// Available when the manifest names a release strictly newer than the current one, or any
// release when the current one is a development build.
guardian::UpdateAvailability AvailabilityOf(std::string_view current, std::string_view latest);

base::Result<guardian::UpdateAvailability> CheckReleaseAvailability(const base::Context& ctx,
                                                                    const releaseLookups& lookups,
                                                                    std::string_view current);

// The installed runtime's version when `runtime_version` gives one that is not blank, else
// the running program's own `self`.
std::string updateCheckInstalledVersion(std::string_view self,
                                        const std::function<base::Result<std::string>()>& runtime_version);
// The version of the "current" runtime under the product's runtime root.
base::Result<std::string> currentRuntimeVersion();

// The check as a function of the site's look-ups.
releaseLookups lookupsOf(releaseSite site);

// The check over this build's release site against the installed version.
base::Result<guardian::UpdateAvailability> checkLatestReleaseAvailability(const base::Context& ctx);

}  // namespace trelm::cli
