// Hashes, MACs, key derivation and randomness. Bytes are std::string.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace trelm::base {

inline constexpr size_t kSha256Size = 32;

// The 32-byte SHA-256 digest.
std::string Sha256(std::string_view data);
// The digest as 64 lower-case hex characters.
std::string Sha256Hex(std::string_view data);

// SHA-256 over data given in pieces (a file read in chunks).
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(Sha256Hasher&&) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&&) noexcept;

  void Update(std::string_view data);
  // The digest of everything given so far; the hasher starts over afterwards.
  std::string Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The 32-byte HMAC-SHA256 of `data` under `key`.
std::string HmacSha256(std::string_view key, std::string_view data);

// HKDF-SHA256 (RFC 5869): the pseudo-random key of `secret` under `salt` (an empty
// salt means 32 zero bytes).
std::string HkdfSha256Extract(std::string_view salt, std::string_view secret);
// `length` bytes of output keyed by `prk`; fails above 255 * 32 bytes.
Result<std::string> HkdfSha256Expand(std::string_view prk, std::string_view info, size_t length);
// Extract then expand.
Result<std::string> HkdfSha256(std::string_view secret, std::string_view salt,
                               std::string_view info, size_t length);

// `n` bytes from the operating system's random source. A failing source is not
// survivable (no key can be made safely), so the process stops with a message.
std::string RandomBytes(size_t n);

inline constexpr size_t kEd25519PublicKeySize = 32;
inline constexpr size_t kEd25519SignatureSize = 64;

// True when `signature` is a valid plain Ed25519 signature (RFC 8032: no context, no
// pre-hashing) of `message` under the raw 32-byte `public_key`. A key or signature of
// another length, or a key that is not a point of the curve, verifies nothing.
bool Ed25519Verify(std::string_view public_key, std::string_view message,
                   std::string_view signature);

// Equal length and contents, in time that depends only on the lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace trelm::base
