#include "srvgen/self_signed_cert.h"

#include <time.h>

#include <memory>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/openssl_handles.h"

namespace trelm::srvgen {
namespace {

using base::openssl::BigNum;
using base::openssl::Bio;
using base::openssl::Certificate;
using base::openssl::Extension;
using base::openssl::Key;

constexpr int kValidYears = 10;
constexpr auto kValidBefore = std::chrono::hours(1);
constexpr std::size_t kSerialBytes = 16;

base::Error openSSLError(std::string_view fallback) { return base::Error(base::openssl::Reason(fallback)); }

// The calendar date `years` later at the same time of day.
time_t yearsLater(time_t t, int years) {
  tm parts{};
  gmtime_r(&t, &parts);
  parts.tm_year += years;
  return timegm(&parts);
}

bool addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  Extension ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// Uniform in [0, 2^128): sixteen random bytes read as one unsigned number.
bool setRandomSerial(X509* cert) {
  const std::string bytes = base::RandomBytes(kSerialBytes);
  BigNum bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()),
                      static_cast<int>(bytes.size()), nullptr));
  return bn && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) != nullptr;
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

bool fillCertificate(X509* cert, EVP_PKEY* key, const std::string& name, time_t now) {
  X509_NAME* subject = X509_get_subject_name(cert);
  const std::string san = "DNS:" + name;
  return X509_set_version(cert, X509_VERSION_3) == 1 && setRandomSerial(cert) &&
         X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1,
                                    0) == 1 &&
         X509_set_issuer_name(cert, subject) == 1 &&
         ASN1_TIME_set(X509_getm_notBefore(cert),
                       now - std::chrono::duration_cast<std::chrono::seconds>(kValidBefore)
                                 .count()) != nullptr &&
         ASN1_TIME_set(X509_getm_notAfter(cert), yearsLater(now, kValidYears)) != nullptr &&
         X509_set_pubkey(cert, key) == 1 &&
         addExtension(cert, NID_key_usage, "digitalSignature,keyEncipherment") &&
         addExtension(cert, NID_ext_key_usage, "serverAuth") &&
         addExtension(cert, NID_subject_alt_name, san.c_str()) &&
         X509_sign(cert, key, EVP_sha256()) > 0;
}

}  // namespace

base::Result<pemPair> selfSignedCert(std::string_view name,
                                     std::chrono::system_clock::time_point now) {
  Key key(EVP_EC_gen("P-256"));
  if (!key) return base::Fail(openSSLError("cannot generate a P-256 key"));
  Certificate cert(X509_new());
  if (!cert) return base::Fail(openSSLError("cannot make a certificate"));
  if (!fillCertificate(cert.get(), key.get(), std::string(name),
                       std::chrono::system_clock::to_time_t(now))) {
    return base::Fail(openSSLError("cannot make the certificate"));
  }
  Bio cert_out(BIO_new(BIO_s_mem()));
  Bio key_out(BIO_new(BIO_s_mem()));
  if (!cert_out || !key_out || PEM_write_bio_X509(cert_out.get(), cert.get()) != 1 ||
      PEM_write_bio_PKCS8PrivateKey(key_out.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                    nullptr) != 1) {
    return base::Fail(openSSLError("cannot encode the certificate"));
  }
  return pemPair{.cert = bioText(cert_out.get()), .key = bioText(key_out.get())};
}

base::Result<x25519Pair> realityKeypair() {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  if (!key) return base::Fail(base::Wrap(openSSLError("no key"), "生成 x25519"));
  std::string priv(32, '\0');
  std::string pub(32, '\0');
  std::size_t priv_len = priv.size();
  std::size_t pub_len = pub.size();
  if (EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(priv.data()),
                                   &priv_len) != 1 ||
      EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pub.data()),
                                  &pub_len) != 1) {
    return base::Fail(base::Wrap(openSSLError("no raw key"), "生成 x25519"));
  }
  return x25519Pair{.private_key = base::kBase64RawURL.Encode(priv),
                    .public_key = base::kBase64RawURL.Encode(pub)};
}

}  // namespace trelm::srvgen
