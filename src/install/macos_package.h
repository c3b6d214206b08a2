// The macOS update package: a gzip-compressed tar archive carrying the whole Trelm.app, with
// the main program and the launcher inside it. It is read into memory whole, within a fixed
// bound, and its two programs are checked against the release record the bundle carries.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "release/release.h"

namespace trelm::install {

// The sum of all regular files of a package, inside the bundle and outside it.
inline constexpr std::uint64_t kMaxMacOSPackageBytes = 134'217'728;
// What the archive's headers, padding and end blocks may add to that when it is inflated;
// room for about 130,000 entries of one header block each beyond what their files fill.
inline constexpr std::uint64_t kMacOSPackageHeaderRoom = 64ull * 1024 * 1024;

struct MacOSPackage {
  std::string CLI;
  std::string Bridge;
  release::Info Release;
  // Bundle-relative path ("Contents/Info.plist") to contents.
  std::map<std::string, std::string> App;
};

base::Result<MacOSPackage> ExtractMacOSPackage(std::string_view data, std::string_view arch);
// The release record names goos/goarch and carries the digests of CLI and Bridge.
base::Status VerifyAssets(const MacOSPackage& package, std::string_view goos, std::string_view goarch);
// 0755 for the bundle's three executables, 0644 for every other path.
mode_t MacOSAppFileMode(std::string_view path);
// "macOS package contains unsafe path %q" unless the name, without one trailing "/", is a
// clean relative path; "." passes.
base::Status validateMacOSPackagePath(std::string_view name);

namespace detail {

struct packageLimits {
  std::uint64_t files = kMaxMacOSPackageBytes;
  std::uint64_t header_room = kMacOSPackageHeaderRoom;
};
// ExtractMacOSPackage with other bounds, so tests reach them with small archives.
base::Result<MacOSPackage> extractMacOSPackage(std::string_view data, std::string_view arch,
                                               const packageLimits& limits);

}  // namespace detail
}  // namespace trelm::install
