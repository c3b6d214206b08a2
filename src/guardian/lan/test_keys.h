// Test-only P-256 keys: a phone's key as the trust file holds it, and its signatures.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/encoding.h"

namespace trelm::guardian::lan::testing {

class PhoneKey {
 public:
  explicit PhoneKey(const char* curve = "P-256") : key_(EVP_EC_gen(curve), EVP_PKEY_free) {}

  std::string SPKI() const {
    unsigned char* out = nullptr;
    const int n = i2d_PUBKEY(key_.get(), &out);
    std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
    OPENSSL_free(out);
    return der;
  }
  std::string KeyText() const { return base::kBase64Std.Encode(SPKI()); }

  // Standard base64 of the DER ECDSA signature over SHA-256 of text.
  std::string Sign(std::string_view text) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::size_t length = 0;
    EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key_.get());
    const auto* data = reinterpret_cast<const unsigned char*>(text.data());
    EVP_DigestSign(md.get(), nullptr, &length, data, text.size());
    std::string sig(length, '\0');
    EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &length, data, text.size());
    sig.resize(length);
    return base::kBase64Std.Encode(sig);
  }

 private:
  std::shared_ptr<EVP_PKEY> key_;
};

}  // namespace trelm::guardian::lan::testing
