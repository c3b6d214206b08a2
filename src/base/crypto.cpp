#include "base/crypto.h"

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

void Check(int ok, const char* what) {
  if (ok != 1) CryptoFatal(what);
}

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
  std::string key_copy(key), salt_copy(salt), info_copy(info);
  OSSL_PARAM params[6];
  size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MODE, mode_text.data(), 0);
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, key_copy.data(), key_copy.size());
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

struct Sha256Hasher::State {
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx;
};

Sha256Hasher::Sha256Hasher() : state_(std::make_unique<State>()) {
  state_->ctx.reset(EVP_MD_CTX_new());
  if (!state_->ctx) CryptoFatal("SHA-256 context");
  Check(EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr), "SHA-256 init");
}

Sha256Hasher::~Sha256Hasher() = default;
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;

void Sha256Hasher::Update(std::string_view data) {
  Check(EVP_DigestUpdate(state_->ctx.get(), data.data(), data.size()), "SHA-256 update");
}

std::string Sha256Hasher::Finish() {
  std::string digest(kSha256Size, '\0');
  unsigned int size = 0;
  Check(EVP_DigestFinal_ex(state_->ctx.get(), reinterpret_cast<unsigned char*>(digest.data()), &size),
        "SHA-256 final");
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
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, digest, nullptr, key_bytes, key.size(), Bytes(data),
                data.size(), reinterpret_cast<unsigned char*>(mac.data()), mac.size(), &size) == nullptr ||
      size != kSha256Size) {
    CryptoFatal("HMAC-SHA256");
  }
  return mac;
}

std::string HkdfSha256Extract(std::string_view salt, std::string_view secret) {
  return Hkdf("EXTRACT_ONLY", secret, salt, {}, kSha256Size);
}

Result<std::string> HkdfSha256Expand(std::string_view prk, std::string_view info, size_t length) {
  if (length > 255 * kSha256Size) {
    return Fail(Error(fmt::format("hkdf: requested length {} exceeds {}", length, 255 * kSha256Size)));
  }
  if (length == 0) return std::string();
  return Hkdf("EXPAND_ONLY", prk, {}, info, length);
}

Result<std::string> HkdfSha256(std::string_view secret, std::string_view salt, std::string_view info,
                               size_t length) {
  return HkdfSha256Expand(HkdfSha256Extract(salt, secret), info, length);
}

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t filled = 0;
  while (filled < n) {
    ssize_t got = getrandom(out.data() + filled, n - filled, 0);
    if (got < 0) {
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
  return EVP_DigestVerify(ctx.get(), Bytes(signature), signature.size(), Bytes(message),
                          message.size()) == 1;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace trelm::base
