#include "guardian/lan/router_identity.h"

#include <time.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <utility>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/openssl_handles.h"
#include "base/file.h"
#include "base/strings.h"
#include "base/system_error.h"

namespace trelm::guardian::lan {
namespace {

using base::openssl::BigNum;
using base::openssl::Bio;
using base::openssl::Certificate;
using base::openssl::Extension;
using base::openssl::Key;

constexpr char kPemType[] = "EC PRIVATE KEY";
constexpr std::size_t kRouterIDBytes = 10;
constexpr int kValidYears = 10;
constexpr auto kValidBefore = std::chrono::hours(1);


base::Result<Key> ParseSEC1(std::string_view der) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* key = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &bytes, static_cast<long>(der.size()));
  if (key == nullptr) return base::Fail(base::Error(base::openssl::Reason("not an EC private key")));
  return Key(key);
}

template <class T, class Encode>
std::string DER(T* object, Encode encode) {
  unsigned char* out = nullptr;
  const int n = encode(object, &out);
  if (n <= 0) return {};
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return der;
}

base::Result<std::string> SPKIOf(EVP_PKEY* key) {
  std::string spki = DER(key, [](EVP_PKEY* k, unsigned char** out) { return i2d_PUBKEY(k, out); });
  if (spki.empty()) return base::Fail(base::Error(base::openssl::Reason("cannot encode the public key")));
  return spki;
}

// The calendar date `years` later at the same time of day, as a calendar normalises it
// (29 February becomes 1 March).
time_t YearsLater(time_t t, int years) {
  tm parts{};
  gmtime_r(&t, &parts);
  parts.tm_year += years;
  return timegm(&parts);
}

bool AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  Extension ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

bool SetSerial(X509* cert, std::uint64_t serial) {
  BigNum bn(BN_new());
  return bn && BN_set_word(bn.get(), serial) == 1 && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) != nullptr;
}

base::Result<std::string> SelfSignedCertificate(EVP_PKEY* key, const std::string& router_id,
                                                base::Clock::TimePoint now) {
  Certificate cert(X509_new());
  if (!cert) return base::Fail(base::Error(base::openssl::Reason("cannot make a certificate")));
  const std::string common_name = "trelm router " + router_id;
  const auto since_epoch = now.time_since_epoch();
  const time_t now_seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  const time_t not_before =
      std::chrono::duration_cast<std::chrono::seconds>(since_epoch - kValidBefore).count();
  X509_NAME* subject = X509_get_subject_name(cert.get());
  const bool made =
      X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
      SetSerial(cert.get(),
                static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count())) &&
      X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0) == 1 &&
      X509_set_issuer_name(cert.get(), subject) == 1 &&
      ASN1_TIME_set(X509_getm_notBefore(cert.get()), not_before) != nullptr &&
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), YearsLater(now_seconds, kValidYears)) != nullptr &&
      X509_set_pubkey(cert.get(), key) == 1 &&
      AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature") &&
      AddExtension(cert.get(), NID_ext_key_usage, "serverAuth") &&
      X509_sign(cert.get(), key, EVP_sha256()) > 0;
  if (!made) return base::Fail(base::Error(base::openssl::Reason("cannot make the certificate")));
  std::string der = DER(cert.get(), [](X509* c, unsigned char** out) { return i2d_X509(c, out); });
  if (der.empty()) return base::Fail(base::Error(base::openssl::Reason("cannot encode the certificate")));
  return der;
}

base::Result<std::string> NewSEC1Key() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) return base::Fail(base::Error(base::openssl::Reason("cannot generate a P-256 key")));
  std::string der = DER(key.get(), [](EVP_PKEY* k, unsigned char** out) { return i2d_PrivateKey(k, out); });
  if (der.empty()) return base::Fail(base::Error(base::openssl::Reason("cannot encode the key")));
  return der;
}

std::string PEMBlock(std::string_view der) {
  Bio out(BIO_new(BIO_s_mem()));
  PEM_write_bio(out.get(), kPemType, "", reinterpret_cast<const unsigned char*>(der.data()),
                static_cast<long>(der.size()));
  char* data = nullptr;
  const long n = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// The type and content of the first PEM block of text, or nothing when it has none.
std::optional<std::pair<std::string, std::string>> FirstPEMBlock(std::string_view text) {
  Bio in(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long n = 0;
  if (PEM_read_bio(in.get(), &name, &header, &data, &n) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  std::pair<std::string, std::string> block{name, std::string(reinterpret_cast<char*>(data), static_cast<std::size_t>(n))};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return block;
}

}  // namespace

std::string RouterIDFromSPKIHash(std::string_view sha256_digest) {
  return base::ToLower(base::kBase32RawStd.Encode(sha256_digest.substr(0, kRouterIDBytes)));
}

base::Result<std::string> PublicKeySPKI(std::string_view sec1_der) {
  auto key = ParseSEC1(sec1_der);
  if (!key) return base::Fail(key.error());
  return SPKIOf(key->get());
}

base::Result<RouterIdentity> NewRouterIdentity(std::string_view sec1_der, base::Clock::TimePoint now) {
  auto key = ParseSEC1(sec1_der);
  if (!key) return base::Fail(key.error());
  auto spki = SPKIOf(key->get());
  if (!spki) return base::Fail(spki.error());
  RouterIdentity identity{.RouterID = RouterIDFromSPKIHash(base::Sha256(*spki)),
                          .PrivateKeyDER = std::string(sec1_der)};
  auto cert = SelfSignedCertificate(key->get(), identity.RouterID, now);
  if (!cert) return base::Fail(cert.error());
  identity.CertificateDER = std::move(*cert);
  return identity;
}

base::Status WriteFileAtomically(const std::string& path, std::string_view data, std::uint32_t mode) {
  return base::WriteFileAtomic(path, data,
                               {.mode = mode, .sync_file = true, .sync_dir = false,
                                .temp_prefix = ".router-identity-", .temp_suffix = ""});
}

// One PEM key of a few hundred bytes; a larger file is refused unread.
constexpr std::size_t kMaxIdentityFileBytes = 64 * 1024;

base::Result<RouterIdentity> LoadOrCreateRouterIdentity(const std::string& path, base::Clock& clock) {
  auto text = base::ReadFileLimited(path, kMaxIdentityFileBytes);
  if (!text) {
    if (!base::IsErrno(text.error(), ENOENT)) return base::Fail(base::Errorf("read router identity: {}", text.error()));
    auto der = NewSEC1Key();
    if (!der) return base::Fail(base::Errorf("write router identity: {}", der.error()));
    if (auto written = WriteFileAtomically(path, PEMBlock(*der), 0600); !written) {
      return base::Fail(base::Errorf("write router identity: {}", written.error()));
    }
    return NewRouterIdentity(*der, clock.Now());
  }
  auto block = FirstPEMBlock(*text);
  if (!block || block->first != kPemType) {
    return base::Fail(base::Errorf("router identity {} is not an EC private key", path));
  }
  auto identity = NewRouterIdentity(block->second, clock.Now());
  if (!identity) return base::Fail(base::Errorf("parse router identity: {}", identity.error()));
  return identity;
}

}  // namespace trelm::guardian::lan
