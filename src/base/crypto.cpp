/*
 * Wraps OpenSSL and the kernel's random source in functions that take and return raw bytes as
 * strings. Failures are split in two: input a caller can get wrong comes back as an error or
 * false, while a failing primitive aborts the process through Check and CryptoFatal. Functions
 * therefore validate sizes before they reach a checked call. Keys, tags and signatures travel as
 * plain concatenations: a sealed text ends with its tag, and an Ed25519 private key is the seed
 * followed by the public key.
 */
#include "base/crypto.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sys/random.h>

#include <fmt/format.h>

#include "base/encoding.h"

namespace trelm::base {
namespace {

const unsigned char* Bytes(std::string_view data) {
  return reinterpret_cast<const unsigned char*>(data.data());
}

// A failure of the hash primitives means OpenSSL itself is broken (out of memory or
// a missing default provider): nothing can be computed safely, so stop.
[[noreturn]] void CryptoFatal(const char* what) {
  std::fprintf(stderr, "fatal: crypto: %s failed\n", what);
  std::abort();
}

// OpenSSL reports success as 1, and anything else, negative values included, ends the process. Use
// it only where the caller's input has already been validated.
void Check(int ok, const char* what) {
  if (ok != 1) CryptoFatal(what);
}

// This and the deleters below let unique_ptr free OpenSSL handles on every return path.
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct KdfDeleter {
  void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
};
struct KdfCtxDeleter {
  void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};

// Runs the HKDF KDF in one mode ("EXTRACT_ONLY", "EXPAND_ONLY") with the given key.
std::string Hkdf(const char* mode, std::string_view key, std::string_view salt,
                 std::string_view info, size_t length) {
  std::unique_ptr<EVP_KDF, KdfDeleter> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) CryptoFatal("HKDF fetch");
  std::unique_ptr<EVP_KDF_CTX, KdfCtxDeleter> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) CryptoFatal("HKDF context");
  char digest[] = "SHA256";
  std::string mode_text = mode;
  // OSSL_PARAM takes non-const pointers and keeps them without copying, so these copies must live
  // until the derive call is done.
  std::string key_copy(key), salt_copy(salt), info_copy(info);
  // Room for mode, digest, key, salt and info, plus the end marker that OpenSSL needs to find the
  // end of the list.
  OSSL_PARAM params[6];
  size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MODE, mode_text.data(), 0);
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, key_copy.data(), key_copy.size());
  // HKDF gives the same result for an absent salt or info as for an empty one, so empty ones are
  // left out.
  if (!salt_copy.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt_copy.data(), salt_copy.size());
  }
  if (!info_copy.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info_copy.data(), info_copy.size());
  }
  params[n] = OSSL_PARAM_construct_end();
  std::string out(length, '\0');
  Check(EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), out.size(), params),
        "HKDF derive");
  return out;
}

}  // namespace

// Defined here so that the OpenSSL types stay inside this source file.
struct Sha256Hasher::State {
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx;
};

Sha256Hasher::Sha256Hasher() : state_(std::make_unique<State>()) {
  state_->ctx.reset(EVP_MD_CTX_new());
  if (!state_->ctx) CryptoFatal("SHA-256 context");
  Check(EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr), "SHA-256 init");
}

// The destructor and moves are defaulted here because destroying a State needs its full
// definition. A moved-from hasher has no State and must be assigned again before use.
Sha256Hasher::~Sha256Hasher() = default;
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;

// Pieces add up to one message: "ab" and then "c" hash like "abc".
void Sha256Hasher::Update(std::string_view data) {
  Check(EVP_DigestUpdate(state_->ctx.get(), data.data(), data.size()), "SHA-256 update");
}

std::string Sha256Hasher::Finish() {
  std::string digest(kSha256Size, '\0');
  unsigned int size = 0;
  Check(EVP_DigestFinal_ex(state_->ctx.get(), reinterpret_cast<unsigned char*>(digest.data()), &size),
        "SHA-256 final");
  // A finished context can't take more data, so it is started afresh and the hasher is ready for a
  // new, unrelated message.
  Check(EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr), "SHA-256 init");
  return digest;
}

std::string Sha256(std::string_view data) {
  std::string digest(kSha256Size, '\0');
  Check(EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(digest.data()), nullptr,
                   EVP_sha256(), nullptr),
        "SHA-256");
  return digest;
}

std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }

std::string HmacSha256(std::string_view key, std::string_view data) {
  std::string mac(kSha256Size, '\0');
  size_t size = 0;
  // EVP_Q_mac needs a non-null key pointer even for an empty key.
  static const unsigned char kEmpty = 0;
  const unsigned char* key_bytes = key.empty() ? &kEmpty : Bytes(key);
  char digest[] = "SHA256";
  // A null return or an unexpected size both count as failure, so a returned MAC always has its
  // full length.
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, digest, nullptr, key_bytes, key.size(), Bytes(data),
                data.size(), reinterpret_cast<unsigned char*>(mac.data()), mac.size(), &size) == nullptr ||
      size != kSha256Size) {
    CryptoFatal("HMAC-SHA256");
  }
  return mac;
}

std::string HkdfSha256Extract(std::string_view salt, std::string_view secret) {
  // The secret goes in as the KDF's key, and the salt comes second, the reverse of this function's
  // own parameter order.
  return Hkdf("EXTRACT_ONLY", secret, salt, {}, kSha256Size);
}

Result<std::string> HkdfSha256Expand(std::string_view prk, std::string_view info, size_t length) {
  // HKDF numbers its output blocks with one byte from 1 to 255, so SHA-256 can give at most 255 *
  // 32 = 8160 bytes. Checked here because Hkdf would abort on a longer request.
  if (length > 255 * kSha256Size) {
    return Fail(Error(fmt::format("hkdf: requested length {} exceeds {}", length, 255 * kSha256Size)));
  }
  if (length == 0) return std::string();
  return Hkdf("EXPAND_ONLY", prk, {}, info, length);
}

Result<std::string> HkdfSha256(std::string_view secret, std::string_view salt, std::string_view info,
                               size_t length) {
  // Extract condenses the secret into a fixed-size key, which expand then stretches to the wanted
  // length; only the length can make this fail.
  return HkdfSha256Expand(HkdfSha256Extract(salt, secret), info, length);
}

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t filled = 0;
  while (filled < n) {
    // getrandom may deliver fewer bytes than asked for, so each round continues where the last one
    // stopped. If 600 bytes are wanted and 256 arrive, the next call asks for 344 at offset 256.
    ssize_t got = getrandom(out.data() + filled, n - filled, 0);
    if (got < 0) {
      // A signal came before any byte was read; filled is unchanged and the same request is
      // repeated.
      if (errno == EINTR) continue;
      std::fprintf(stderr, "fatal: crypto: reading random bytes failed: %s\n", std::strerror(errno));
      std::abort();
    }
    filled += static_cast<size_t>(got);
  }
  return out;
}

bool Ed25519Verify(std::string_view public_key, std::string_view message,
                   std::string_view signature) {
  // A wrong size, an unusable key and a bad signature all give false, so the caller can't tell
  // them apart.
  if (public_key.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) {
    return false;
  }
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, Bytes(public_key), public_key.size()));
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx) CryptoFatal("Ed25519 context");
  // Ed25519 hashes internally: no digest is named, and the message goes in one call.
  if (EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(),
                              nullptr) != 1) {
    return false;
  }
  // The call gives 1 for a valid signature, 0 for a mismatch and possibly a negative value on
  // errors; comparing with 1 keeps an error from passing as valid.
  return EVP_DigestVerify(ctx.get(), Bytes(signature), signature.size(), Bytes(message),
                          message.size()) == 1;
}

namespace {

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

unsigned char* MutableBytes(std::string& data) {
  return reinterpret_cast<unsigned char*>(data.data());
}

// Must pass before GcmContext is called, which would abort on a bad nonce length and, given a
// short key, read past its end.
Status CheckGcmInputs(std::string_view key, std::string_view nonce) {
  if (key.size() != kAesKeySize) {
    return Fail(Error(fmt::format("crypto/aes: invalid key size {}", key.size())));
  }
  if (nonce.size() != kGcmNonceSize) {
    return Fail(Error(fmt::format("cipher: incorrect nonce length given to GCM: {}", nonce.size())));
  }
  return Ok();
}

// A GCM context set up with the key and nonce, for sealing (encrypt) or opening.
CipherCtx GcmContext(std::string_view key, std::string_view nonce, bool encrypt) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) CryptoFatal("AES-GCM context");
  // Only picks the cipher and direction. The nonce length must be set before the nonce itself, so
  // key and nonce follow in a second init, where -1 keeps the direction.
  Check(EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0),
        "AES-GCM init");
  Check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr),
        "AES-GCM nonce length");
  Check(EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, Bytes(key), Bytes(nonce), -1), "AES-GCM key");
  return ctx;
}

// Feeds associated data or text through the context in pieces an int can count.
void GcmUpdate(EVP_CIPHER_CTX* ctx, unsigned char* out, std::string_view in) {
  // OpenSSL takes the length as an int, which ends just below 2^31; pieces of 2^30 bytes fit. An
  // input of 2.5 GiB goes in as 1, 1 and 0.5 GiB.
  constexpr size_t kChunk = size_t{1} << 30;
  for (size_t done = 0; done < in.size(); done += kChunk) {
    const size_t n = std::min(kChunk, in.size() - done);
    int written = 0;
    // A null out marks the input as associated data, which is authenticated but not written. GCM
    // gives one byte out for each byte in, so the output offset equals the input offset and
    // written needs no check.
    Check(EVP_CipherUpdate(ctx, out ? out + done : nullptr, &written, Bytes(in.substr(done, n)),
                           static_cast<int>(n)),
          "AES-GCM update");
  }
}

}  // namespace

// Returns the ciphertext, as long as the plaintext, followed by the tag. The nonce isn't included,
// so the caller must keep it for opening, and must never use it twice with the same key.
Result<std::string> AesGcmSeal(std::string_view key, std::string_view nonce,
                               std::string_view plaintext, std::string_view associated_data) {
  if (auto checked = CheckGcmInputs(key, nonce); !checked) return Fail(checked.error());
  CipherCtx ctx = GcmContext(key, nonce, true);
  std::string sealed(plaintext.size() + kGcmTagSize, '\0');
  // GCM needs all associated data before the first byte of text; AesGcmOpen keeps the same order.
  GcmUpdate(ctx.get(), nullptr, associated_data);
  GcmUpdate(ctx.get(), MutableBytes(sealed), plaintext);
  int written = 0;
  // Writes no text in GCM but completes the tag, which can be fetched only after this call.
  Check(EVP_CipherFinal_ex(ctx.get(), MutableBytes(sealed) + plaintext.size(), &written),
        "AES-GCM final");
  Check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize),
                            MutableBytes(sealed) + plaintext.size()),
        "AES-GCM tag");
  return sealed;
}

Result<std::string> AesGcmOpen(std::string_view key, std::string_view nonce,
                               std::string_view sealed, std::string_view associated_data) {
  if (auto checked = CheckGcmInputs(key, nonce); !checked) return Fail(checked.error());
  // Too short to hold even a tag; reported with the same error as a tag that doesn't match.
  if (sealed.size() < kGcmTagSize) return Fail(ErrMessageAuthentication);
  const std::string_view ciphertext = sealed.substr(0, sealed.size() - kGcmTagSize);
  std::string tag(sealed.substr(ciphertext.size()));
  CipherCtx ctx = GcmContext(key, nonce, false);
  std::string plaintext(ciphertext.size(), '\0');
  GcmUpdate(ctx.get(), nullptr, associated_data);
  GcmUpdate(ctx.get(), MutableBytes(plaintext), ciphertext);
  // The expected tag has to be in place before the final call, which does the comparison.
  Check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize),
                            MutableBytes(tag)),
        "AES-GCM tag");
  int written = 0;
  // Until this succeeds the decrypted text is unverified. On a mismatch, from a wrong key, nonce,
  // associated data or altered bytes alike, it is wiped and never returned.
  if (EVP_CipherFinal_ex(ctx.get(), nullptr, &written) != 1) {
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    return Fail(ErrMessageAuthentication);
  }
  return plaintext;
}

namespace {

// The seed must have exactly kEd25519SeedSize bytes; any other length aborts, so Ed25519Sign
// checks the private key's size before cutting the seed from it.
std::unique_ptr<EVP_PKEY, PkeyDeleter> Ed25519FromSeed(std::string_view seed) {
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, Bytes(seed), seed.size()));
  if (!key) CryptoFatal("Ed25519 key from seed");
  return key;
}

std::string RawPublicKey(EVP_PKEY* key) {
  std::string public_key(kEd25519PublicKeySize, '\0');
  size_t size = public_key.size();
  Check(EVP_PKEY_get_raw_public_key(key, MutableBytes(public_key), &size), "Ed25519 public key");
  return public_key;
}

}  // namespace

std::string Ed25519GenerateKey() {
  std::string seed = RandomBytes(kEd25519SeedSize);
  auto key = Ed25519FromSeed(seed);
  // This seed-then-public-key layout is what Ed25519PublicKey and Ed25519Sign split again at
  // kEd25519SeedSize.
  return seed + RawPublicKey(key.get());
}

std::string Ed25519PublicKey(std::string_view private_key) {
  // Copies the stored half without deriving it from the seed. The min keeps substr from throwing
  // on a short key, which gives an empty result instead.
  return std::string(private_key.substr(std::min(private_key.size(), kEd25519SeedSize)));
}

Result<std::string> Ed25519Sign(std::string_view private_key, std::string_view message) {
  if (private_key.size() != kEd25519PrivateKeySize) {
    return Fail(Error(fmt::format("ed25519: bad private key length: {}", private_key.size())));
  }
  auto key = Ed25519FromSeed(private_key.substr(0, kEd25519SeedSize));
  // Signing uses the public key derived from the seed. If the stored half differed, the signature
  // would fail to verify under the key that Ed25519PublicKey hands out, so such a key is refused.
  if (!ConstantTimeEqual(RawPublicKey(key.get()), private_key.substr(kEd25519SeedSize))) {
    return Fail(Error("ed25519: private key's public half does not match its seed"));
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx) CryptoFatal("Ed25519 context");
  Check(EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr),
        "Ed25519 sign init");
  std::string signature(kEd25519SignatureSize, '\0');
  size_t size = signature.size();
  Check(EVP_DigestSign(ctx.get(), MutableBytes(signature), &size, Bytes(message), message.size()),
        "Ed25519 sign");
  return signature;
}

Result<std::string> Scrypt(std::string_view password, std::string_view salt, std::uint64_t n,
                           std::uint32_t r, std::uint32_t p, size_t length) {
  // A power of two shares no bits with the number below it: 16384 & 16383 is 0, while 6 & 5 is 4
  // and is refused.
  if (n < 2 || (n & (n - 1)) != 0) return Fail(Error("scrypt: N must be > 1 and a power of 2"));
  if (r == 0 || p == 0) return Fail(Error("scrypt: parameters are too large"));
  // Scrypt needs about 128 * N * r bytes. With r = 8, N = 2^19 takes about 512 MiB and passes, but
  // N = 2^20 goes just over this 1 GiB limit and gives the error below.
  constexpr std::uint64_t kMaxMemory = std::uint64_t{1} << 30;
  std::string out(length, '\0');
  // EVP_PBE_scrypt wants a non-null pointer even for empty input.
  static const char kEmpty = 0;
  const char* password_bytes = password.empty() ? &kEmpty : password.data();
  const unsigned char* salt_bytes =
      salt.empty() ? reinterpret_cast<const unsigned char*>(&kEmpty) : Bytes(salt);
  if (EVP_PBE_scrypt(password_bytes, password.size(), salt_bytes, salt.size(), n, r, p, kMaxMemory,
                     MutableBytes(out), out.size()) != 1) {
    return Fail(Error(fmt::format("scrypt: parameters N={} r={} p={} are out of range", n, r, p)));
  }
  return out;
}

// The time taken doesn't show where the contents differ, but unequal lengths return at once, so
// the length itself isn't hidden. Two empty inputs are equal.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace trelm::base
