// Release lookup, download and verification: the newest tag on the release site, that
// release's manifest with its Ed25519 signature verified, a package checked against the
// manifest, and the executable taken out of a release archive. Nothing here keeps state or
// writes to disk.
#pragma once

#include <cstddef>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "cli/release/update_http.h"
#include "cli/release/update_settings.h"
#include "releasemanifest/releasemanifest.h"

namespace trelm::cli {

// The latest-version text is one tag; more is not read.
inline constexpr std::size_t kMaxLatestBytes = 256;
// A detached Ed25519 signature is 64 bytes; one more is read so a longer one fails to verify
// instead of verifying its first 64.
inline constexpr std::size_t kMaxSignatureBytes = 65;

// How the release site is reached: its address, the one key that may sign its manifests,
// and the client to use.
struct releaseSite {
  updateSettings settings;
  httpClient client;
};

// The site of this build's settings for the running version, with `client`'s time-outs.
releaseSite builtReleaseSite(httpClient client);

// The release base, a slash, the tag, a slash and the file.
std::string releaseFileURL(const releaseSite& site, std::string_view tag, std::string_view file);

base::Result<std::string> latestReleaseTagContext(const base::Context& ctx, const releaseSite& site);
// The manifest of `tag`, used only once its signature verified and it names `tag` itself.
base::Result<releasemanifest::Manifest> verifiedReleaseManifestContext(const base::Context& ctx,
                                                                       const releaseSite& site,
                                                                       const std::string& tag);

// The data's SHA-256 against the wanted hexadecimal value (trimmed, any letter case).
base::Status verifyChecksum(std::string_view data, std::string_view want_hex);

// The executable "trelm" ("trelm.exe" for "windows") of a release archive.
base::Result<std::string> extractTrelmFromReleaseAsset(std::string_view data, std::string_view goos);
base::Result<std::string> extractTrelmExeFromZip(std::string_view data);
base::Result<std::string> extractTrelmFromTarGz(std::string_view data);

// The single-executable asset of `platform` ("darwin/amd64", "linux/amd64"): downloaded with
// progress, its size and SHA-256 checked, the executable taken out. Lines go to `out`.
base::Result<std::string> fetchReleaseBinary(const base::Context& ctx, const releaseSite& site,
                                             const releasemanifest::Manifest& manifest,
                                             const std::string& tag, std::string_view platform,
                                             std::ostream& out, const progressEmit& emit);

}  // namespace trelm::cli
