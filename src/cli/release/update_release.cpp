/*
 * Builds the release site's addresses and reads its two kinds of metadata: the latest tag and a
 * release's signed manifest. Both go through the bounded GET helpers with the client that
 * builtReleaseSite prepares. A manifest is returned only after its signature and its version have
 * been checked against the built-in key and the requested tag.
 */
#include "cli/release/update.h"

#include <fmt/format.h>

#include "cli/shared/version.h"
#include "releasemanifest/latest_tag.h"

namespace trelm::cli {

// Overwrites the caller's user agent and CA file; the time-outs, protocols and other fields stay
// as passed in.
releaseSite builtReleaseSite(httpClient client) {
  const updateSettings& settings = builtUpdateSettings();
  client.user_agent = fmt::format("trelm-update/{}", kVersion);
  client.ca_file = settings.ca_file;
  return releaseSite{.settings = settings, .client = std::move(client)};
}

// An empty tag names a file directly under the base, as "<base>/latest.txt"; otherwise the tag is
// a folder, as "<base>/v0.5.22/trelm.tar.gz". The parts are joined as they are, without escaping.
std::string releaseFileURL(const releaseSite& site, std::string_view tag, std::string_view file) {
  if (tag.empty()) return fmt::format("{}/{}", site.settings.release_base, file);
  return fmt::format("{}/{}/{}", site.settings.release_base, tag, file);
}

base::Result<std::string> latestReleaseTagContext(const base::Context& ctx, const releaseSite& site) {
  // A longer file is cut at the limit without an error, and what remains is parsed.
  auto reply = httpGetContext(ctx, site.client, releaseFileURL(site, "", "latest.txt"),
                              httpBody{.limit = kMaxLatestBytes, .on_start = {}, .on_read = {}});
  if (!reply) return base::Fail(base::Errorf("looking up the latest version: {}", reply.error()));
  if (reply->status != 200) {
    return base::Fail(base::Errorf("looking up the latest version returned {} (has a release been published yet?)",
                                   reply->status));
  }
  return releasemanifest::ParseLatestTag(reply->body);
}

base::Result<releasemanifest::Manifest> verifiedReleaseManifestContext(const base::Context& ctx,
                                                                       const releaseSite& site,
                                                                       const std::string& tag) {
  // The extra byte lets an oversized manifest be refused for its size instead of being cut to a
  // length that is allowed.
  auto manifest = downloadBytesReporting(ctx, site.client, releaseFileURL(site, tag, "trelm-update.json"), {},
                                         releasemanifest::kMaxManifestBytes + 1);
  if (!manifest) return base::Fail(base::Errorf("download update manifest: {}", manifest.error()));
  auto signature = downloadBytesReporting(ctx, site.client, releaseFileURL(site, tag, "trelm-update.json.sig"),
                                          {}, kMaxSignatureBytes);
  if (!signature) return base::Fail(base::Errorf("download update manifest signature: {}", signature.error()));
  // Without this check a build that has no key would have no message of its own.
  if (site.settings.public_key.empty()) {
    return base::Fail(base::Errorf("verify update manifest: {}",
                                   base::Error("no update signing key is built into this program")));
  }
  auto verified = releasemanifest::ParseAndVerify(*manifest, *signature, site.settings.public_key);
  if (!verified) return base::Fail(base::Errorf("verify update manifest: {}", verified.error()));
  // A validly signed manifest of another release, served again under this tag, must not pass
  // for it: that is how an old release would be replayed.
  if (verified->Version != tag) {
    return base::Fail(base::Errorf("verify update manifest: the manifest is for {}, not {}", verified->Version, tag));
  }
  return verified;
}

}  // namespace trelm::cli
