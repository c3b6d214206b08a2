// The update manifest's decoder behind a valid signature: every input is signed here with a
// key made at start-up, so the fuzzer reaches the JSON checks instead of stopping at the
// signature.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "base/encoding.h"
#include "releasemanifest/releasemanifest.h"

namespace {

struct Signer {
  // Initialized before the constructor body runs, which checks it for null and derives the public
  // text from it.
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  std::string public_key_text;

  Signer() {
    unsigned char raw[32];
    // Holds the buffer's size going in and the number of bytes written coming out. A raw Ed25519
    // public key fills all 32.
    std::size_t length = sizeof raw;
    if (key == nullptr || EVP_PKEY_get_raw_public_key(key, raw, &length) != 1) std::abort();
    public_key_text = trelm::base::kBase64Std.Encode(
        std::string_view(reinterpret_cast<const char*>(raw), length));
  }

  std::string Sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                 EVP_MD_CTX_free);
    unsigned char signature[64];
    std::size_t length = sizeof signature;
    // No digest is named because Ed25519 hashes the message itself, and it signs in one call
    // rather than in updates. Its signature is always 64 bytes.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1 ||
        EVP_DigestSign(ctx.get(), signature, &length,
                       reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1) {
      std::abort();
    }
    return std::string(reinterpret_cast<const char*>(signature), length);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace releasemanifest = trelm::releasemanifest;
  // Made on the first input and kept for the process, so later inputs skip key generation and
  // share one key.
  static const Signer signer;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The signature is passed as raw bytes, the public key as Base64 text.
  auto manifest = releasemanifest::ParseAndVerify(bytes, signer.Sign(bytes),
                                                  signer.public_key_text);
  if (!manifest) {
    // The signature was just made over these very bytes with the matching key, so this error would
    // mean that the verifier refuses valid signatures. Other errors are normal for arbitrary
    // input.
    if (manifest.error().message() == "invalid update manifest signature") std::abort();
    return 0;
  }
  if (manifest->Assets.empty()) std::abort();
  (void)releasemanifest::FindPackage(*manifest, "darwin/amd64");
  return 0;
}
