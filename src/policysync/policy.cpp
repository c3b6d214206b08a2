/*
 * Derives a blob name and an encryption key from a server link, and packs a rule policy for
 * syncing under them. Whoever holds the same link derives the same Keys, so none need to be
 * exchanged. Seal encodes a policy as JSON and frames it with those keys; Digest serves to compare
 * policies by content.
 */
#include "policysync/policy.h"

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json_value.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "fleet/frame.h"
#include "linkkind/kind.h"
#include "trelmlink/code.h"
#include "tunnel/link.h"

namespace trelm::policysync {
namespace {

// Fixed for every version: a reader on the phone uses the same four.
constexpr std::string_view kSaltLabel = "trelm-rulesync";  // 14 bytes
constexpr std::string_view kVersionLabel = "v1";           // 2 bytes
constexpr std::string_view kIDLabel = "blob-id";           // 7 bytes
constexpr std::string_view kKeyLabel = "key";              // 3 bytes
// The labels feed the derivation, so changing a single byte gives other keys for the same link.
// The lengths are checked at compile time to catch a slip.
static_assert(kSaltLabel.size() == 14 && kVersionLabel.size() == 2 && kIDLabel.size() == 7 &&
              kKeyLabel.size() == 3);

constexpr std::string_view kMagic = "qzps";

// A trelm link can hold several server links; any other text is its own single candidate.
base::Result<std::vector<std::string>> Candidates(std::string_view link) {
  if (link.starts_with(trelmlink::kScheme) || link.starts_with(trelmlink::kLegacyScheme)) {
    return trelmlink::DecodeAll(link);
  }
  return std::vector<std::string>{std::string(link)};
}

}  // namespace

base::Result<Keys> Derive(std::string_view link) {
  auto candidates = Candidates(base::TrimSpace(link));
  if (!candidates) return base::Fail(candidates.error());
  // The first reality link decides. If it does not parse, its error is returned and later
  // candidates are not tried.
  for (const auto& candidate : *candidates) {
    if (linkkind::Kind(candidate) != linkkind::kReality) continue;
    auto vless = tunnel::ParseVless(candidate);
    if (!vless) return base::Fail(vless.error());
    std::string material = vless->UUID;
    // The zero bytes mark where each field ends; without them "ab" with "c" and "a" with "bc"
    // would give the same material.
    material.append(1, '\0').append(vless->PublicKey).append(1, '\0').append(vless->ShortID);
    const std::string root = base::HkdfSha256(material, kSaltLabel, kVersionLabel, 32).value();
    // Separate labels give the name and the key different values from one root. The name is 16
    // bytes of the HMAC, written as 32 hex digits.
    return Keys{.BlobID = base::HexEncode(base::HmacSha256(root, kIDLabel).substr(0, 16)),
                .key = base::HmacSha256(root, kKeyLabel)};
  }
  return base::Fail(base::Error(
      "rules can only be synced through a reality server link (vless://, or a trelm:// link "
      "that contains one)"));
}

std::string EncodePolicy(const Policy& policy) {
  return base::json::Encode(base::json::Object()
                                .Add("version", policy.version)
                                .Add("updated_at", policy.updated_at)
                                .Add("global", policy.global)
                                .Add("direct", base::json::ArrayOf(policy.direct))
                                .Add("proxy", base::json::ArrayOf(policy.proxy)))
      .value();
}

// Leaves out version and updated_at, so a policy saved again with the same rules keeps its digest.
// The order within the lists counts. The capitalised names are part of the hashed text.
std::string Digest(const Policy& policy) {
  return base::Sha256Hex(base::json::Encode(base::json::Object()
                                                .Add("Global", policy.global)
                                                .Add("Direct", base::json::ArrayOf(policy.direct))
                                                .Add("Proxy", base::json::ArrayOf(policy.proxy)))
                             .value());
}

base::Result<std::string> Seal(const Keys& keys, const Policy& policy) {
  // Keys not filled by Derive are refused before any encryption; Derive itself yields a 32-byte
  // key.
  if (keys.key.empty()) return base::Fail(base::Error("no key"));
  if (keys.key.size() != base::kAesKeySize) {
    return base::Fail(base::Errorf("crypto/aes: invalid key size {}", keys.key.size()));
  }
  return fleet::SealFrame(kMagic, keys.key, keys.BlobID, EncodePolicy(policy));
}

}  // namespace trelm::policysync
