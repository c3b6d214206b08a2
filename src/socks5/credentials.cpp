/*
 * Hex doubles the length, giving 32 and 64 characters, both within the 255-byte limit.
 */
#include "socks5/credentials.h"

#include "base/crypto.h"
#include "base/encoding.h"

namespace trelm::socks5 {

Credentials RandomCredentials() {
  return {.username = base::HexEncode(base::RandomBytes(16)),
          .password = base::HexEncode(base::RandomBytes(32))};
}

}  // namespace trelm::socks5
