// The member key and everything derived from it: the identifiers under which a member's
// blobs are stored and the keys that seal them. Each derivation is HKDF-SHA256 of the key
// (empty salt) under a label of its own; the labels are the same in every build, so that
// blobs made by one build open in another.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace trelm::fleet {

// Exactly 32 random bytes, one per fleet member.
using MemberKey = std::string;
inline constexpr std::size_t kMemberKeySize = 32;

// 32 lower-case hexadecimal digits: the member's manifest blob on every fleet server.
std::string BlobID(const MemberKey& key);
// 16 digits; a device's status blob is this followed by its device identifier.
std::string StatusPrefix(const MemberKey& key);
// 16 digits shared by the member's diagnostic reports.
std::string DiagPrefix(const MemberKey& key);
// The diagnostic prefix and 16 digits of fresh random bytes.
base::Result<std::string> NewDiagBlobID(const MemberKey& key);
// 16 lower-case hexadecimal digits of fresh random bytes.
base::Result<std::string> NewDeviceID();

namespace detail {
// The AES-256-GCM keys of the manifest blob and of the status and diagnostic blobs.
std::string ManifestKey(const MemberKey& key);
std::string ReportKey(const MemberKey& key);
}  // namespace detail

}  // namespace trelm::fleet
