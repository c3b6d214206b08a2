// The signed update manifest "trelm-update.json": the downloadable files of a release with
// their digests and sizes, used only after its detached Ed25519 signature has verified.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace trelm::releasemanifest {

// A manifest lists a handful of files; a longer one is refused before any work is done on it.
inline constexpr std::size_t kMaxManifestBytes = 1 << 20;

struct Asset {
  // Operating system and processor joined by "/", such as "darwin/amd64".
  std::string Platform;
  std::string Name;
  // 64 hexadecimal digits.
  std::string SHA256;
  std::int64_t Size = 0;
};

struct Manifest {
  std::string Version;
  std::vector<Asset> Assets;
  std::vector<Asset> Packages;
};

// Verifies `signature` (raw 64 bytes) over the exact manifest bytes with the base64 public
// key, and only then decodes and checks the manifest.
base::Result<Manifest> ParseAndVerify(std::string_view manifest, std::string_view signature,
                                      std::string_view public_key);

// The first entry whose platform is exactly `platform`.
base::Result<Asset> FindPackage(const Manifest& manifest, std::string_view platform);
base::Result<Asset> FindAsset(const Manifest& manifest, std::string_view platform);

}  // namespace trelm::releasemanifest
