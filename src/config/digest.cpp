/*
 * Reduces a pair of links to one fingerprint, after giving both the same trimming and unwrapping.
 */
#include "config/digest.h"

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/strings.h"
#include "config/config.h"

namespace trelm::config {
namespace {

std::string DigestForm(std::string_view link) {
  std::string_view trimmed = base::TrimSpace(link);
  auto unwrapped = UnwrapLink(trimmed);
  // A link that cannot be unwrapped is hashed as its trimmed text, so bad input still yields a
  // digest.
  if (!unwrapped) return std::string(trimmed);
  return std::string(base::TrimSpace(*unwrapped));
}

}  // namespace

std::string TransportDigest(std::string_view main_link, std::string_view udp_link) {
  std::string main = DigestForm(main_link);
  std::string udp = DigestForm(udp_link);
  if (udp == main) udp.clear();
  return base::HexEncode(base::Sha256(main + "\n" + udp).substr(0, 16));
}

}  // namespace trelm::config
