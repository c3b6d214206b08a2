#include "guardian/lan/router_identity.h"

#include <sys/stat.h>

#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/crypto.h"
#include "base/file.h"
#include "base/time_text.h"

namespace trelm::guardian::lan {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(RouterIDTest, IsTheFirstTenDigestBytesInLowerCaseBase32) {
  const struct {
    std::string digest;
    std::string id;
  } cases[] = {
      {std::string(32, '\0'), "aaaaaaaaaaaaaaaa"},
      {std::string(32, '\xff'), "7777777777777777"},
      {base::Sha256("abc"), "xj4bnp4pahh6uqkb"},
      // Only the first 10 bytes count.
      {std::string(10, '\0') + std::string(22, '\xff'), "aaaaaaaaaaaaaaaa"},
  };
  for (const auto& c : cases) {
    const std::string id = RouterIDFromSPKIHash(c.digest);
    EXPECT_EQ(id, c.id);
    EXPECT_EQ(id.size(), 16u);
  }
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

std::unique_ptr<X509, X509Free> ParseCertificate(const std::string& der) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
  return std::unique_ptr<X509, X509Free>(d2i_X509(nullptr, &bytes, static_cast<long>(der.size())));
}

std::string NameText(X509_NAME* name) {
  char text[256] = {};
  X509_NAME_oneline(name, text, sizeof(text));
  return text;
}

time_t TimeOf(const ASN1_TIME* t) {
  tm parts{};
  ASN1_TIME_to_tm(t, &parts);
  return timegm(&parts);
}

time_t Seconds(base::TimePoint t) { return std::chrono::system_clock::to_time_t(t); }

class RouterIdentityTest : public ::testing::Test {
 protected:
  // A fresh key as the Guardian writes it.
  std::string NewKey() {
    auto identity = LoadOrCreateRouterIdentity(dir_.Join("k.pem"));
    EXPECT_TRUE(identity) << identity.error().message();
    std::remove(dir_.Join("k.pem").c_str());
    return identity ? identity->PrivateKeyDER : "";
  }
  base::TempDir dir_;
};

TEST_F(RouterIdentityTest, TheCertificateIsSelfSignedForServersOnlyAndNamesTheRouterID) {
  const std::string key = NewKey();
  for (const std::string now_text : {"2026-12-16T01:02:03.123456789Z", "2028-02-29T12:00:00Z"}) {
    const auto now = base::ParseRFC3339(now_text)->time;
    auto identity = NewRouterIdentity(key, now);
    ASSERT_TRUE(identity) << identity.error().message();
    auto cert = ParseCertificate(identity->CertificateDER);
    ASSERT_TRUE(cert);

    // The router id is the digest of the key every handshake shows.
    unsigned char* spki = nullptr;
    const int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &spki);
    const std::string spki_der(reinterpret_cast<char*>(spki), static_cast<std::size_t>(n));
    OPENSSL_free(spki);
    EXPECT_EQ(identity->RouterID, RouterIDFromSPKIHash(base::Sha256(spki_der)));
    EXPECT_EQ(PublicKeySPKI(key).value_or(""), spki_der);

    EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
    EXPECT_EQ(NameText(X509_get_subject_name(cert.get())), "/CN=trelm router " + identity->RouterID);
    EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(cert.get())), 1);
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())), 0);
    EXPECT_EQ(X509_verify(cert.get(), X509_get0_pubkey(cert.get())), 1);
    EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);

    BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr);
    char* serial_text = BN_bn2dec(serial);
    EXPECT_EQ(serial_text, std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count()));
    OPENSSL_free(serial_text);
    BN_free(serial);

    EXPECT_EQ(TimeOf(X509_get0_notBefore(cert.get())), Seconds(now - 1h));
    tm later{};
    const time_t now_seconds = Seconds(now);
    gmtime_r(&now_seconds, &later);
    later.tm_year += 10;
    EXPECT_EQ(TimeOf(X509_get0_notAfter(cert.get())), timegm(&later)) << now_text;

    EXPECT_EQ(X509_get_key_usage(cert.get()), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
    EXPECT_EQ(X509_get_extended_key_usage(cert.get()), static_cast<uint32_t>(XKU_SSL_SERVER));
    EXPECT_EQ(X509_get_ext_by_NID(cert.get(), NID_subject_alt_name, -1), -1);
    EXPECT_EQ(X509_get_ext_by_NID(cert.get(), NID_basic_constraints, -1), -1);
    EXPECT_EQ(X509_get_ext_count(cert.get()), 2);
    EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(cert.get(), X509_get_ext_by_NID(cert.get(), NID_key_usage, -1))), 1);
  }
  // 29 February ten years on is 1 March.
  auto leap = NewRouterIdentity(key, base::ParseRFC3339("2028-02-29T12:00:00Z")->time);
  ASSERT_TRUE(leap);
  EXPECT_EQ(TimeOf(X509_get0_notAfter(ParseCertificate(leap->CertificateDER).get())),
            Seconds(base::ParseRFC3339("2038-03-01T12:00:00Z")->time));
}

TEST_F(RouterIdentityTest, TheKeyFileIsMadeOnceAndKeepsTheRouterID) {
  const std::string path = dir_.Join("router-identity.pem");
  base::ManualClock clock;
  auto first = LoadOrCreateRouterIdentity(path, clock);
  ASSERT_TRUE(first) << first.error().message();
  auto text = base::ReadFile(path);
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, ::testing::StartsWith("-----BEGIN EC PRIVATE KEY-----\n"));
  EXPECT_THAT(*text, ::testing::EndsWith("-----END EC PRIVATE KEY-----\n"));
  EXPECT_THAT(*text, Not(HasSubstr("Proc-Type")));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  clock.Advance(1s);
  auto second = LoadOrCreateRouterIdentity(path, clock);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->RouterID, first->RouterID);
  EXPECT_EQ(base::ReadFile(path).value_or(""), *text);
  EXPECT_NE(second->CertificateDER, first->CertificateDER);
  EXPECT_NE(X509_cmp(ParseCertificate(first->CertificateDER).get(), ParseCertificate(second->CertificateDER).get()), 0);
}

TEST_F(RouterIdentityTest, AnUnusableKeyFileIsAnErrorAndStaysAsItIs) {
  const struct {
    std::string content;
    std::string error;
  } cases[] = {
      {"", "is not an EC private key"},
      {"-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", "is not an EC private key"},
      {"-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n", "parse router identity: "},
  };
  const std::string path = dir_.Join("router-identity.pem");
  for (const auto& c : cases) {
    ASSERT_TRUE(base::WriteFileAtomic(path, c.content));
    auto identity = LoadOrCreateRouterIdentity(path);
    ASSERT_FALSE(identity) << c.content;
    EXPECT_THAT(identity.error().message(), HasSubstr(c.error));
    EXPECT_EQ(base::ReadFile(path).value_or("?"), c.content);
  }
}

}  // namespace
}  // namespace trelm::guardian::lan
