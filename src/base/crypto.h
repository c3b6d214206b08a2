// Hashes, MACs, key derivation, ciphers, signatures and randomness. Bytes are std::string.
#pragma once

#include <cstddef>
#include <cstdint>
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

inline constexpr size_t kEd25519PrivateKeySize = 64;
inline constexpr size_t kEd25519SeedSize = 32;

// A fresh key pair in the 64-byte private form: the 32-byte seed followed by the 32-byte
// public key.
std::string Ed25519GenerateKey();
// The plain Ed25519 signature (RFC 8032) of `message` under a 64-byte private key (seed then
// public key). Fails for another length ("ed25519: bad private key length: N") and for a
// key whose public half is not the seed's ("ed25519: private key's public half does not
// match its seed"), which would sign nothing anyone can verify.
Result<std::string> Ed25519Sign(std::string_view private_key, std::string_view message);
// The public half of a 64-byte private key (its last 32 bytes).
std::string Ed25519PublicKey(std::string_view private_key);

inline constexpr size_t kAesKeySize = 32;
inline constexpr size_t kGcmNonceSize = 12;
inline constexpr size_t kGcmTagSize = 16;

// A ciphertext, nonce, tag or associated data that does not match its key.
inline const Sentinel ErrMessageAuthentication{"cipher: message authentication failed"};

// AES-256-GCM with a 12-byte nonce: the ciphertext (as long as the plaintext) followed by the
// 16-byte tag. Fails only for a key or nonce of another length.
Result<std::string> AesGcmSeal(std::string_view key, std::string_view nonce,
                               std::string_view plaintext, std::string_view associated_data);
// The plaintext of AesGcmSeal's output; ErrMessageAuthentication when the tag does not verify
// (also for input shorter than a tag).
Result<std::string> AesGcmOpen(std::string_view key, std::string_view nonce,
                               std::string_view sealed, std::string_view associated_data);

// scrypt (RFC 7914) with cost n (a power of two above 1), block size r and parallelism p.
// The memory it takes (128 * n * r bytes and more) is allowed up to 1 GiB; larger settings
// fail as bad parameters do ("scrypt: ...").
Result<std::string> Scrypt(std::string_view password, std::string_view salt, std::uint64_t n,
                           std::uint32_t r, std::uint32_t p, size_t length);

// Equal length and contents, in time that depends only on the lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace trelm::base
