/*
 * Lets OpenSSL decode the key and then judges the decoded object, so the type and curve tests
 * never read raw DER.
 */
#include "guardian/pairing/phone_key.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include <array>


namespace trelm::guardian {

bool IsP256SPKI(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (key == nullptr) return false;
  // d2i_PUBKEY moves p past what it consumed; if p stops short of the end, bytes follow the key
  // and the input is refused.
  bool ok = p == reinterpret_cast<const unsigned char*>(der.data()) + der.size() &&
            EVP_PKEY_get_base_id(key) == EVP_PKEY_EC;
  if (ok) {
    std::array<char, 64> group{};
    size_t len = 0;
    ok = EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group.data(),
                                        group.size(), &len) == 1 &&
         std::string_view(group.data(), len) == SN_X9_62_prime256v1;
  }
  EVP_PKEY_free(key);
  return ok;
}

}  // namespace trelm::guardian
