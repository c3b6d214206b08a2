/*
 * Turns one member key into store identifiers and sealing keys by asking HKDF for a few bytes
 * under a different label each time, and adds random digits where a device or a report needs its
 * own. Derived values need no storage, since the same key gives them again; the random ones must
 * be kept by the caller.
 */
#include "fleet/keys.h"

#include <string_view>

#include "base/crypto.h"
#include "base/encoding.h"

namespace trelm::fleet {
namespace {

constexpr std::string_view kManifestIDLabel = "trelm-fleet-manifest";    // 20 bytes
constexpr std::string_view kManifestKeyLabel = "trelm-fleet-mfst-seal";  // 21 bytes
constexpr std::string_view kStatusLabel = "trelm-fleet-status";          // 18 bytes
constexpr std::string_view kDiagLabel = "trelm-fleet-diag";              // 16 bytes
constexpr std::string_view kReportKeyLabel = "trelm-fleet-rpt-key";      // 19 bytes

// Stops the build when an edit changes a label's length; a swapped letter would still pass, yet
// give other identifiers or keys for every member.
static_assert(kManifestIDLabel.size() == 20 && kManifestKeyLabel.size() == 21 &&
              kStatusLabel.size() == 18 && kDiagLabel.size() == 16 && kReportKeyLabel.size() == 19);

constexpr std::size_t kRandomIDBytes = 8;

// Lengths this short are far inside HKDF's limit, so the derivation cannot fail.
std::string Derive(const MemberKey& key, std::string_view label, std::size_t length) {
  return base::HkdfSha256(key, "", label, length).value();
}

}  // namespace

std::string BlobID(const MemberKey& key) { return base::HexEncode(Derive(key, kManifestIDLabel, 16)); }

std::string StatusPrefix(const MemberKey& key) { return base::HexEncode(Derive(key, kStatusLabel, 8)); }

std::string DiagPrefix(const MemberKey& key) { return base::HexEncode(Derive(key, kDiagLabel, 8)); }

base::Result<std::string> NewDiagBlobID(const MemberKey& key) {
  // 8 derived bytes make 16 digits and 8 random ones 16 more, so the identifier has 32, as many as
  // a manifest's.
  return DiagPrefix(key) + base::HexEncode(base::RandomBytes(kRandomIDBytes));
}

base::Result<std::string> NewDeviceID() { return base::HexEncode(base::RandomBytes(kRandomIDBytes)); }

namespace detail {

std::string ManifestKey(const MemberKey& key) { return Derive(key, kManifestKeyLabel, 32); }

std::string ReportKey(const MemberKey& key) { return Derive(key, kReportKeyLabel, 32); }

}  // namespace detail
}  // namespace trelm::fleet
