/*
 * Downloads one platform's release archive into memory and returns the executable packed inside
 * it. The manifest entry supplies the name, size and digest, and the archive has to match the size
 * and then the digest before the extractor opens it. A failed step returns its error at once.
 */
#include <fmt/format.h>

#include "cli/release/update.h"

namespace trelm::cli {

base::Result<std::string> fetchReleaseBinary(const base::Context& ctx, const releaseSite& site,
                                             const releasemanifest::Manifest& manifest,
                                             const std::string& tag, std::string_view platform,
                                             std::ostream& out, const progressEmit& emit) {
  auto asset = releasemanifest::FindAsset(manifest, platform);
  if (!asset) return base::Fail(asset.error());
  const auto want = static_cast<std::uint64_t>(asset->Size);
  // A negative Size turns into a huge unsigned number in the cast, so this comparison refuses it
  // too and want + 1 below cannot wrap.
  if (want > kMaxReleaseDownloadBytes) {
    return base::Fail(base::Errorf("the release asset {} of {} bytes is over the limit of {} bytes", asset->Name,
                                   asset->Size, kMaxReleaseDownloadBytes));
  }
  out << fmt::format("⏳ Downloading {}…\n", asset->Name) << std::flush;
  // One byte past the manifest's size is enough to know the download is wrong.
  auto data = downloadBytesReporting(ctx, site.client, releaseFileURL(site, tag, asset->Name), emit, want + 1);
  if (!data) return base::Fail(data.error());
  if (data->size() != want) {
    return base::Fail(base::Errorf("the downloaded size does not match: expected {}, got {}", asset->Size, data->size()));
  }
  if (auto checked = verifyChecksum(*data, asset->SHA256); !checked) {
    return base::Fail(base::Errorf("verification failed (aborted; nothing was replaced): {}", checked.error()));
  }
  out << "✅ SHA256 verified\n" << std::flush;
  // "darwin/amd64" gives "darwin"; without a slash, find returns npos and the whole string is
  // taken.
  const std::string_view goos = platform.substr(0, platform.find('/'));
  return extractTrelmFromReleaseAsset(*data, goos);
}

}  // namespace trelm::cli
