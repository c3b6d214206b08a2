/*
 * Builds a version-4 UUID from 16 random bytes, setting the version and variant bits before the
 * hex digits are cut into groups.
 */
#include "srvgen/uuid.h"

#include "base/crypto.h"
#include "base/encoding.h"

namespace trelm::srvgen {

std::string uuidV4() {
  std::string bytes = base::RandomBytes(16);
  bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0f) | 0x40);
  // The top two bits become 10, so the fourth group starts with 8, 9, a or b: 0xff turns into
  // 0xbf.
  bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3f) | 0x80);
  const std::string hex = base::HexEncode(bytes);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

}  // namespace trelm::srvgen
