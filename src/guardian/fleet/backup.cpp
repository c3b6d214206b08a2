/*
 * Seals the administrator's record into one self-contained blob and opens it again. Both
 * directions derive the key from the passphrase and the blob's own salt, and both pass the header
 * as associated data, so the layout written by one must be the one cut up by the other.
 */
#include "guardian/fleet/backup.h"

#include <mutex>

#include "base/crypto.h"
#include "base/json_writer.h"

namespace trelm::guardian {
namespace {

constexpr std::string_view kHeader = "qzfb1";
constexpr std::size_t kSaltSize = 16;
// The blob does not store these values, so changing one makes existing backups fail as if the
// passphrase were wrong. Memory is 128 * N * r = 128 * 131072 * 8 bytes, or 128 MiB.
constexpr std::uint64_t kScryptN = 131072;
constexpr std::uint32_t kScryptR = 8;
constexpr std::uint32_t kScryptP = 1;

// Each derivation takes 128 MiB; one at a time keeps the Guardian at one.
std::mutex& DerivationMu() {
  static std::mutex mu;
  return mu;
}

base::Result<std::string> backupKey(std::string_view passphrase, std::string_view salt) {
  std::lock_guard hold(DerivationMu());
  return base::Scrypt(passphrase, salt, kScryptN, kScryptR, kScryptP, base::kAesKeySize);
}

}  // namespace

base::Result<std::string> sealAdminBackup(std::string_view passphrase, const adminState& state) {
  auto plaintext = base::json::Encode(adminStateJSON(state));
  if (!plaintext) return base::Fail(plaintext.error());
  const std::string salt = base::RandomBytes(kSaltSize);
  auto key = backupKey(passphrase, salt);
  if (!key) return base::Fail(key.error());
  const std::string nonce = base::RandomBytes(base::kGcmNonceSize);
  auto sealed = base::AesGcmSeal(*key, nonce, *plaintext, kHeader);
  if (!sealed) return base::Fail(sealed.error());
  return std::string(kHeader) + salt + nonce + *sealed;
}

base::Result<adminState> openAdminBackup(std::string_view blob, std::string_view passphrase) {
  // 49 is 5 + 16 + 12 plus the 16-byte tag, so the cuts below stay within the blob. Checking first
  // also spares a foreign file the costly derivation.
  if (blob.size() < kMinBackupBytes || !blob.starts_with(kHeader)) return base::Fail(errNotABackup);
  const std::string_view salt = blob.substr(kHeader.size(), kSaltSize);
  const std::string_view nonce = blob.substr(kHeader.size() + kSaltSize, base::kGcmNonceSize);
  const std::string_view sealed = blob.substr(kHeader.size() + kSaltSize + base::kGcmNonceSize);
  auto key = backupKey(passphrase, salt);
  if (!key) return base::Fail(key.error());
  auto plaintext = base::AesGcmOpen(*key, nonce, sealed, kHeader);
  if (!plaintext) return base::Fail(errWrongPassphrase);
  auto state = decodeAdminState(*plaintext);
  // The blob authenticated, so the passphrase was right and the content is at fault.
  if (!state) return base::Fail(errNotABackup);
  return state;
}

}  // namespace trelm::guardian
