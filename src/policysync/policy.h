// Policy sync: the Mac's routing rules sealed for the user's phone, under an identifier and
// a key that come from the REALITY link both devices use, so that any device holding the
// link can find and open the blob and nobody else can.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace trelm::policysync {

struct Keys {
  std::string BlobID;  // 32 lower-case hexadecimal digits
  std::string key;     // 32 bytes, AES-256-GCM
};

// The plaintext of a policy blob.
struct Policy {
  std::int64_t version = 0;  // push time, Unix seconds
  std::string updated_at;    // the same time, RFC 3339 UTC with whole seconds
  bool global = false;
  std::vector<std::string> direct;
  std::vector<std::string> proxy;
};

// From the first vless:// link of `link` (a trelm:// link may carry several); the UUID, the
// REALITY public key and the short id exactly as written. Fails for a link without one:
// "rules can only be synced through a reality server link (vless://, or a trelm:// link
// that contains one)", and with the link parser's own failures.
base::Result<Keys> Derive(std::string_view link);

// "qzps" "1", a fresh nonce and the sealed compact JSON, bound to the identifier.
base::Result<std::string> Seal(const Keys& keys, const Policy& policy);

// The compact JSON of the plaintext, lists never null.
std::string EncodePolicy(const Policy& policy);
// The SHA-256 (64 hex digits) of {"Global":…,"Direct":[…],"Proxy":[…]}: what decides whether
// a policy must be pushed again; the push time is not part of it.
std::string Digest(const Policy& policy);

}  // namespace trelm::policysync
