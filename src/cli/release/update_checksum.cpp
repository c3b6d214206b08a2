/*
 * Compares the SHA-256 of a download with the expected text, and treats a missing or blank
 * expectation as a failure, so an absent checksum cannot pass as a match.
 */
#include "base/crypto.h"
#include "base/strings.h"
#include "cli/release/update.h"

namespace trelm::cli {

base::Status verifyChecksum(std::string_view data, std::string_view want_hex) {
  const std::string_view want = base::TrimSpace(want_hex);
  if (want.empty()) return base::Fail(base::Error("there is no checksum, so this refuses to install an unverified download"));
  const std::string got = base::Sha256Hex(data);
  if (!base::EqualFold(want, got)) {
    return base::Fail(base::Errorf("the checksum does not match: expected {}, got {}", want_hex, got));
  }
  return base::Ok();
}

}  // namespace trelm::cli
