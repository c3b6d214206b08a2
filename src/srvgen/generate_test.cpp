#include "srvgen/generate.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "srvgen/self_signed_cert.h"
#include "srvgen/server_doc.h"

namespace trelm::srvgen {
namespace {

TEST(GenerateServer, PortAndHostChecksOfBothGenerators) {
  struct Case {
    std::string host;
    int port;
    int want_port;  // 0: fails with want_error
    std::string want_error;
  };
  const std::vector<Case> cases = {
      {"203.0.113.7", 0, 443, ""},
      {"203.0.113.7", -5, 443, ""},
      {"203.0.113.7", 65535, 65535, ""},
      {"203.0.113.7", 65536, 0, "端口非法: 65536"},
      {"", 65536, 0, "host 不能为空"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + std::to_string(c.port));
    auto reality = GenerateReality(c.host, "", c.port);
    auto hysteria = GenerateHysteria2(c.host, "", c.port);
    if (c.want_port == 0) {
      ASSERT_FALSE(reality);
      ASSERT_FALSE(hysteria);
      EXPECT_EQ(reality.error().message(), c.want_error);
      EXPECT_EQ(hysteria.error().message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(reality) << reality.error().message();
    ASSERT_TRUE(hysteria) << hysteria.error().message();
    EXPECT_EQ(reality->Port, c.want_port);
    EXPECT_EQ(hysteria->Port, c.want_port);
    EXPECT_EQ(reality->SNI, kDefaultHandshakeSite);
    EXPECT_TRUE(reality->ClientLink().find(":" + std::to_string(c.want_port) + "?") != std::string::npos);
    auto listeners = Listeners(*CombinedServerConfig(*reality, *hysteria));
    ASSERT_TRUE(listeners);
    EXPECT_EQ(*listeners, (std::vector<Listener>{{"tcp", c.want_port}, {"udp", c.want_port}}));
  }
}

TEST(GenerateServer, FreshCredentialsEachTime) {
  auto a = GenerateReality("h.example", "", 0);
  auto b = GenerateReality("h.example", "", 0);
  auto x = GenerateHysteria2("h.example", "", 0);
  auto y = GenerateHysteria2("h.example", "", 0);
  ASSERT_TRUE(a && b && x && y);
  EXPECT_NE(a->UUID, b->UUID);
  EXPECT_NE(a->ShortID, b->ShortID);
  EXPECT_NE(a->PrivateKey, b->PrivateKey);
  EXPECT_NE(x->Password, y->Password);
  EXPECT_NE(x->ObfsPassword, y->ObfsPassword);
  for (const auto& uuid : {a->UUID, b->UUID}) {
    ASSERT_EQ(uuid.size(), 36u);
    EXPECT_EQ(uuid[14], '4');
    EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos) << uuid;
  }
  EXPECT_EQ(a->ShortID.size(), 8u);
  EXPECT_EQ(a->PrivateKey.size(), 43u);
  EXPECT_EQ(x->Password.size(), 22u);
}

// The public key handed to clients must be the private key's own, or no client can connect.
TEST(GenerateServer, RealityPublicKeyBelongsToThePrivateKey) {
  auto keys = realityKeypair();
  ASSERT_TRUE(keys);
  const std::string priv = *base::kBase64RawURL.Decode(keys->private_key);
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(priv.data()), priv.size());
  ASSERT_NE(key, nullptr);
  std::string pub(32, '\0');
  std::size_t n = pub.size();
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(pub.data()), &n), 1);
  EVP_PKEY_free(key);
  EXPECT_EQ(base::kBase64RawURL.Encode(pub), keys->public_key);
}

RealityParams fixedReality() {
  return {.Host = "2001:db8::1", .Port = 8443, .SNI = "a b&c.example", .UUID = "u-1", .ShortID = "0a0b0c0d",
          .PrivateKey = "PRIV", .PublicKey = "PUB"};
}

HysteriaParams fixedHysteria() {
  return {.Host = "h.example", .Port = 443, .SNI = "h.example", .Password = "pw", .ObfsPassword = "ob+",
          .CertPEM = "C\n", .KeyPEM = "<K>\n"};
}

TEST(GenerateServer, LinksEscapeTheQueryOnly) {
  EXPECT_EQ(fixedReality().ClientLink(),
            "vless://u-1@2001:db8::1:8443?flow=xtls-rprx-vision&fp=chrome&pbk=PUB&security=reality&sid=0a0b0c0d"
            "&sni=a+b%26c.example");
  EXPECT_EQ(fixedHysteria().ClientLink(),
            "hysteria2://pw@h.example:443?insecure=1&obfs=salamander&obfs-password=ob%2B&sni=h.example");
}

TEST(GenerateServer, CombinedDocumentByteForByte) {
  auto doc = CombinedServerConfig(fixedReality(), fixedHysteria());
  ASSERT_TRUE(doc) << doc.error().message();
  const std::string want = R"({
  "inbounds": [
    {
      "listen": "::",
      "listen_port": 8443,
      "tag": "reality-in",
      "tls": {
        "enabled": true,
        "reality": {
          "enabled": true,
          "handshake": {
            "server": "a b\u0026c.example",
            "server_port": 443
          },
          "private_key": "PRIV",
          "short_id": [
            "0a0b0c0d"
          ]
        },
        "server_name": "a b\u0026c.example"
      },
      "type": "vless",
      "users": [
        {
          "flow": "xtls-rprx-vision",
          "uuid": "u-1"
        }
      ]
    },
    {
      "listen": "::",
      "listen_port": 443,
      "obfs": {
        "password": "ob+",
        "type": "salamander"
      },
      "tag": "hy2-in",
      "tls": {
        "certificate": "C\n",
        "enabled": true,
        "key": "\u003cK\u003e\n",
        "server_name": "h.example"
      },
      "type": "hysteria2",
      "users": [
        {
          "password": "pw"
        }
      ]
    }
  ],
  "log": {
    "level": "warn",
    "timestamp": false
  },
  "outbounds": [
    {
      "tag": "direct",
      "type": "direct"
    }
  ],
  "route": )";
  ASSERT_TRUE(doc->starts_with(want)) << *doc;
  EXPECT_FALSE(doc->ends_with("\n"));
  EXPECT_EQ(*HardenState(*doc), "hardened");
  EXPECT_EQ(*Listeners(*fixedReality().ServerConfig()), (std::vector<Listener>{{"tcp", 8443}}));
  EXPECT_EQ(*Listeners(*fixedHysteria().ServerConfig()), (std::vector<Listener>{{"udp", 443}}));
}

TEST(GenerateServer, SelfSignedCertificateForTheName) {
  const auto now = std::chrono::system_clock::from_time_t(1'700'000'000);
  auto pem = selfSignedCert("hy.example", now);
  ASSERT_TRUE(pem) << pem.error().message();
  EXPECT_TRUE(pem->key.starts_with("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_TRUE(pem->cert.ends_with("-----END CERTIFICATE-----\n"));
  BIO* bio = BIO_new_mem_buf(pem->cert.data(), static_cast<int>(pem->cert.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(X509_check_host(cert, "hy.example", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_host(cert, "other.example", 0, 0, nullptr), 0);
  EXPECT_EQ(X509_check_ca(cert), 0);
  int days = 0, seconds = 0;
  ASN1_TIME* start = ASN1_TIME_set(nullptr, 1'700'000'000 - 3600);
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, start, X509_get0_notBefore(cert)), 1);
  EXPECT_EQ(days * 86400 + seconds, 0);
  ASN1_TIME* end = ASN1_TIME_set(nullptr, 2'015'619'200);  // 2033-11-14 22:13:20, ten years on
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, end, X509_get0_notAfter(cert)), 1);
  EXPECT_EQ(days * 86400 + seconds, 0);
  ASN1_TIME_free(start);
  ASN1_TIME_free(end);
  EVP_PKEY* key = X509_get0_pubkey(cert);
  EXPECT_EQ(X509_verify(cert, key), 1);
  X509_free(cert);
}

// What openssl itself reads in the certificate and the key.
TEST(GenerateServer, TheCertificateAsOpenSSLReadsIt) {
  auto pem = selfSignedCert("hy.example", std::chrono::system_clock::from_time_t(1'700'000'000));
  ASSERT_TRUE(pem) << pem.error().message();
  base::TempDir dir;
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("cert.pem"), pem->cert, {.mode = 0600}));
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("key.pem"), pem->key, {.mode = 0600}));
  auto text = base::RunProcess(base::Context::Background(),
                               {.path = "openssl", .args = {"x509", "-noout", "-text", "-in", dir.Join("cert.pem")}});
  ASSERT_TRUE(text && text->Success());
  for (const char* part : {"Subject: CN = hy.example", "Issuer: CN = hy.example", "DNS:hy.example",
                           "X509v3 Key Usage: \n                Digital Signature, Key Encipherment",
                           "X509v3 Extended Key Usage: \n                TLS Web Server Authentication",
                           "Not Before: Nov 14 21:13:20 2023 GMT", "Not After : Nov 14 22:13:20 2033 GMT",
                           "Signature Algorithm: ecdsa-with-SHA256", "ASN1 OID: prime256v1"}) {
    EXPECT_NE(text->output.find(part), std::string::npos) << part << "\n" << text->output;
  }
  EXPECT_EQ(text->output.find("Basic Constraints"), std::string::npos) << text->output;
  auto key = base::RunProcess(base::Context::Background(),
                              {.path = "openssl", .args = {"pkey", "-in", dir.Join("key.pem"), "-noout", "-text"}});
  ASSERT_TRUE(key && key->Success());
  EXPECT_TRUE(pem->key.starts_with("-----BEGIN PRIVATE KEY-----\n"));  // PKCS #8, not "EC PRIVATE KEY"
  EXPECT_NE(key->output.find("Private-Key: (256 bit)"), std::string::npos) << key->output;
}

}  // namespace
}  // namespace trelm::srvgen
