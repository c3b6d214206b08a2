// The trelm executable for a Linux host, from the release site and checked against its signed
// manifest: downloaded by the host itself, or here and uploaded.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/strings.h"
#include "cli/release/update.h"
#include "cli/server/server_deploy.h"
#include "deploy/commands.h"

namespace trelm::cli {
namespace {

constexpr std::string_view kLatestPrefix = "looking up the latest version";

// The release lookup already names its step on some failures; it is said once.
base::Error latestFailure(const base::Error& err) {
  if (err.message().starts_with(kLatestPrefix)) return err;
  return base::Errorf("{}: {}", kLatestPrefix, err);
}

// The failure in `err`'s chain that carries T, or null.
template <typename T>
const base::Error* carrying(const base::Error& err) {
  // Depth first: the error itself, then its causes in order. The pointer form of any_cast gives
  // null on another type instead of throwing. The result points into `err` and is valid only as
  // long as it.
  if (std::any_cast<T>(&err.detail()) != nullptr) return &err;
  for (const auto& cause : err.causes()) {
    if (const base::Error* found = carrying<T>(*cause)) return found;
  }
  return nullptr;
}

// The look-up is this machine's: without the site it cannot go on by either route.
base::Error lookupFailure(const base::Error& err) {
  // Only the inner failure is quoted in the longer message, so the prefixes wrapped around it on
  // the way up do not appear.
  const base::Error* lost = carrying<httpSiteUnreachable>(err);
  base::Error said = lost == nullptr
                         ? base::Errorf("{}", err)
                         : base::Errorf("this machine could not look up the latest release: it could not reach the "
                                        "release site ({}); check this machine's internet connection, then deploy "
                                        "again",
                                        *lost);
  // Both wordings get the sentinel, so callers can recognise a failed look-up without reading the
  // text.
  return said.WithSentinel(deploy::ErrReleaseLookup);
}

// Response header within 30 s, TLS handshake within 20 s, no overall deadline.
releaseSite deploySite() {
  httpClient client;
  client.connect_timeout = std::chrono::seconds(20);
  client.header_timeout = std::chrono::seconds(30);
  // A large archive on a slow line may take long; only connecting and waiting for the header are
  // bounded.
  client.overall_timeout = base::Duration{0};
  return builtReleaseSite(std::move(client));
}

}  // namespace

// Case is ignored and the first match wins: "amd64" asks for "linux/amd64" and accepts
// "LINUX/AMD64".
base::Result<releasemanifest::Asset> linuxAssetFor(const releasemanifest::Manifest& manifest, std::string_view arch) {
  const std::string platform = fmt::format("linux/{}", arch);
  for (const releasemanifest::Asset& asset : manifest.Assets) {
    if (base::EqualFold(asset.Platform, platform)) return asset;
  }
  return base::Fail(base::Errorf("this release has no artifact for {}", platform));
}

// Compares the digest of the whole archive with the manifest's, ignoring surrounding blanks and
// the case of the hex digits. A blank checksum is a refusal, not a reason to skip the check.
base::Status verifyAssetBytes(std::string_view data, const releasemanifest::Asset& asset) {
  const std::string_view want = base::TrimSpace(asset.SHA256);
  if (want.empty()) {
    return base::Fail(base::Errorf(
        "the release manifest has no checksum for {} — refusing to upload a binary that cannot be verified",
        asset.Name));
  }
  const std::string got = base::Sha256Hex(data);
  if (!base::EqualFold(got, want)) {
    return base::Fail(base::Errorf(
        "the checksum of {} does not match (the manifest says {}, the file is {}) — refusing to upload it",
        asset.Name, want, got));
  }
  return base::Ok();
}

// On success the fresh folder belongs to the caller, who has to remove the parent of the returned
// path; on a write or chmod failure it is removed here.
base::Result<std::string> buildLinuxBinary(
    const releaseSite& site, const releasemanifest::Manifest& manifest, std::string_view arch, std::string_view tag,
    const std::function<base::Result<std::string>(const std::string& url)>& download) {
  auto asset = linuxAssetFor(manifest, arch);
  if (!asset) return base::Fail(asset.error());
  auto data = download(releaseFileURL(site, tag, asset->Name));
  if (!data) return base::Fail(base::Errorf("downloading {}: {}", asset->Name, data.error()));
  // Must stay ahead of the extraction, so that only an archive matching the manifest is unpacked.
  if (auto verified = verifyAssetBytes(*data, *asset); !verified) return base::Fail(verified.error());
  auto binary = extractTrelmFromTarGz(*data);
  if (!binary) return base::Fail(binary.error());
  std::error_code no_temp;
  std::string dir = (std::filesystem::temp_directory_path(no_temp) / "trelm-deployXXXXXX").string();
  if (no_temp) dir = "/tmp/trelm-deployXXXXXX";
  // mkdtemp replaces the six X characters in place, so `dir` holds the real name afterwards. It
  // creates the folder for this user alone.
  if (::mkdtemp(dir.data()) == nullptr) return base::Fail(base::Errorf("mkdtemp: {}", std::strerror(errno)));
  const std::string path = dir + "/trelm";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(binary->data(), static_cast<std::streamsize>(binary->size()));
    // Flushed by hand because the destructor would swallow a late write error, such as a full
    // disk, and leave a truncated executable behind.
    if (!out.flush()) {
      std::filesystem::remove_all(dir, no_temp);
      return base::Fail(base::Errorf("write {}: {}", path, std::strerror(errno)));
    }
  }
  // A file made by ofstream has no execute bits, and chmod is not subject to the umask.
  if (::chmod(path.c_str(), 0755) != 0) {
    std::filesystem::remove_all(dir, no_temp);
    return base::Fail(base::Errorf("chmod {}: {}", path, std::strerror(errno)));
  }
  return path;
}

// The manifest is fetched for the tag just found, and both are returned together, so later file
// addresses and checksums belong to the same release.
base::Result<verifiedRelease> lookupVerifiedRelease(const base::Context& ctx, const releaseSite& site) {
  auto tag = latestReleaseTagContext(ctx, site);
  if (!tag) return base::Fail(latestFailure(tag.error()));
  auto manifest = verifiedReleaseManifestContext(ctx, site, *tag);
  if (!manifest) return base::Fail(base::Errorf("verifying the release manifest: {}", manifest.error()));
  return verifiedRelease{.tag = *tag, .manifest = std::move(*manifest)};
}

// Only the first call runs the look-up. A failure is kept as well, so a second route gets the same
// error without another attempt. The reference points into this object and is valid only while it
// lives.
const base::Result<verifiedRelease>& deployRelease::Latest() {
  if (!outcome_) {
    auto found = lookup_(site_);
    if (found) {
      outcome_ = std::move(found);
    } else {
      outcome_ = base::Fail(lookupFailure(found.error()));
    }
  }
  return *outcome_;
}

// Both functions capture `ctx` by reference, so the context must outlive the returned object.
deployRelease builtDeployRelease(const base::Context& ctx) {
  return deployRelease(
      deploySite(), [&ctx](const releaseSite& site) { return lookupVerifiedRelease(ctx, site); },
      [&ctx](const releaseSite& site, const std::string& url) {
        return downloadBytesReporting(ctx, site.client, url, printDownloadProgress, kMaxReleaseDownloadBytes);
      });
}

// The manifest is read on this machine; the host is handed one command built from the file's
// address, its asset entry and the target folder.
base::Status remoteFetchBinary(deployRelease& source, const std::string& arch, const deploy::RemoteRunner& run,
                               const std::string& dir, const std::function<void(std::string_view)>& progress) {
  const releaseSite& site = source.site();
  const auto& release = source.Latest();
  if (!release) return base::Fail(release.error());
  auto asset = linuxAssetFor(release->manifest, arch);
  if (!asset) return base::Fail(asset.error());
  // An empty function is allowed here; calling it would throw std::bad_function_call.
  if (progress) {
    progress(fmt::format(
        "• Letting the remote host fetch {} ({}) itself; the checksum comes from the signed manifest read here\n",
        asset->Name, release->tag));
  }
  deploy::RemoteOutput fetched =
      run(deploy::FetchCommand(releaseFileURL(site, release->tag, asset->Name), *asset, dir));
  // The command's own output is appended to the status, so curl's explanation reaches the message.
  if (!fetched.status) {
    return base::Fail(base::Errorf("{}: {}", fetched.status.error(), base::TrimSpace(fetched.output)));
  }
  return base::Ok();
}

// After a failed download on the host, Latest() answers from its stored outcome, so the upload
// uses the same tag and checksum.
base::Result<std::string> fetchLinuxBinary(deployRelease& source, const std::string& arch) {
  const auto& release = source.Latest();
  if (!release) return base::Fail(release.error());
  const auto download = [&source](const std::string& url) { return source.Download(url); };
  return buildLinuxBinary(source.site(), release->manifest, arch, release->tag, download);
}

// Both routes hold `release` by reference: it must outlive `deps`, and sharing the one object is
// what saves the second look-up.
void useRelease(deployDeps& deps, deployRelease& release, std::function<void(std::string_view)> progress) {
  deps.remoteFetch = [&release, progress = std::move(progress)](
                         const std::string& arch, const deploy::RemoteRunner& run, const std::string& dir) {
    return remoteFetchBinary(release, arch, run, dir, progress);
  };
  deps.fetchBinary = [&release](const std::string& arch) { return fetchLinuxBinary(release, arch); };
}

}  // namespace trelm::cli
