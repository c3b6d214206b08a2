/*
 * Builds manifests as text, signs them with a key pair made for the suite and compares the message
 * ParseAndVerify returns. Entry, kAssets and kManifest supply the JSON, the signer supplies the
 * signature and the public key, and Outcome reduces the result to one string, empty for success. A
 * case about the format or the fields has to be signed as it stands, or the signature error hides
 * the message it is about.
 */
#include "releasemanifest/releasemanifest.h"

#include <string>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "support/ed25519_signer.h"

namespace trelm::releasemanifest {
namespace {

// These constants are initialised in the order written, and kAssets already calls Entry, whose
// default argument is kDigest, so this one has to stay above it.
const std::string kDigest = base::Sha256Hex("package bytes");

// Texts are pasted in unescaped, so a backslash and "t" reach the JSON as an escape and are read
// as a tab. The extra text goes before the closing brace and brings its own comma.
std::string Entry(std::string_view platform, std::string_view name = "trelm.pkg",
                  std::string_view digest = kDigest, std::string_view extra = "") {
  return R"({"platform": ")" + std::string(platform) + R"(", "name": ")" + std::string(name) +
         R"(", "sha256": ")" + std::string(digest) + R"(", "size": 42)" + std::string(extra) +
         "}";
}

const std::string kAssets = R"("assets": [)" + Entry("darwin/amd64", "trelm") + "]";
const std::string kManifest = R"({"version": "v1.2.3", )" + kAssets + "}";

class ReleaseManifest : public testing::Test {
 protected:
  static void SetUpTestSuite() { signer_ = new testsupport::Ed25519Signer(); }
  static void TearDownTestSuite() {
    delete signer_;
    signer_ = nullptr;
  }

  // The bytes signed and passed as they are.
  static std::string Outcome(const std::string& manifest) {
    // A matching signature gets the manifest past CheckSignature, so a message comes from the size
    // limit, decoding or the field checks.
    return Outcome(manifest, signer_->Sign(manifest), signer_->PublicKeyBase64());
  }
  static std::string Outcome(const std::string& manifest, const std::string& signature,
                             const std::string& key) {
    auto parsed = ParseAndVerify(manifest, signature, key);
    return parsed ? "" : parsed.error().message();
  }

  static testsupport::Ed25519Signer* signer_;
};

testsupport::Ed25519Signer* ReleaseManifest::signer_ = nullptr;

TEST_F(ReleaseManifest, RefusesSignaturesOurVerifierAndAnIndependentOneRefuse) {
  const std::string signature = signer_->Sign(kManifest);
  std::string changed = kManifest;
  // v1.2.3 becomes v7.2.3: same length and still a good manifest, so nothing but the signature can
  // refuse it.
  changed[changed.find("1.2.3")] = '7';
  struct Case {
    const char* name;
    std::string manifest;
    std::string signature;
    bool valid;
  };
  // A newline at the end is white space that decoding would accept, but the signature covers the
  // exact bytes, so it fails. The 1 MiB case starts with the good 64 bytes and is filled up to
  // 1048576; a good beginning must not be enough.
  const Case cases[] = {
      {"as signed", kManifest, signature, true},
      {"63-byte signature", kManifest, signature.substr(0, 63), false},
      {"65-byte signature", kManifest, signature + '\0', false},
      {"1 MiB signature", kManifest, signature + std::string((1 << 20) - 64, 'x'), false},
      {"one byte changed", changed, signature, false},
      {"trailing newline added", kManifest + "\n", signature, false},
      {"empty signature", kManifest, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second verifier confirms the label of each row apart from the code under test.
    EXPECT_EQ(signer_->IndependentlyVerifies(c.manifest, c.signature), c.valid);
    EXPECT_EQ(Outcome(c.manifest, c.signature, signer_->PublicKeyBase64()),
              c.valid ? "" : "invalid update manifest signature");
  }
}

TEST_F(ReleaseManifest, ChecksThePublicKeyFirst) {
  const std::string signature = signer_->Sign(kManifest);
  const std::string key = signer_->PublicKeyBase64();
  struct Case {
    const char* name;
    std::string key;
    std::string message;
  };
  // 32 key bytes make 44 base64 characters, the last one padding. Cutting to 43 leaves the last
  // group of four incomplete, and the error names where that group starts, 10 * 4 = 40. "-" and
  // "_" do not belong to the standard alphabet, so that key fails at byte 0. Another signer's key
  // is well formed and gets as far as the signature.
  const Case cases[] = {
      {"followed by a newline", key + "\n", ""},
      {"surrounded by spaces", "  " + key + " \t", ""},
      {"31 bytes", base::kBase64Std.Encode(signer_->PublicKey().substr(0, 31)),
       "invalid update public key length"},
      {"URL alphabet", "-_" + key.substr(2),
       "decode update public key: illegal base64 data at input byte 0"},
      {"without padding", key.substr(0, 43),
       "decode update public key: illegal base64 data at input byte 40"},
      {"another key", testsupport::Ed25519Signer().PublicKeyBase64(),
       "invalid update manifest signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Outcome(kManifest, signature, c.key), c.message);
  }
}

// Bytes that would fail decoding fail on the signature first, so nothing of an unsigned
// manifest reaches the JSON reader.
TEST_F(ReleaseManifest, DecodesNothingBeforeTheSignatureVerified) {
  const std::string key = signer_->PublicKeyBase64();
  // A real signature, but over other bytes than those passed below.
  const std::string bogus = signer_->Sign(kManifest);
  for (const std::string& manifest :
       {std::string("{\"version\": "), std::string(20000, '['), std::string("{\"\xff\": 1}"),
        kManifest + "{}"}) {
    EXPECT_EQ(Outcome(manifest, bogus, key), "invalid update manifest signature");
  }
  // The signature is wrong here too, so the size message shows that the limit is tested before the
  // signature.
  const std::string oversized = kManifest + std::string(10 << 20, ' ');
  EXPECT_EQ(Outcome(oversized, bogus, key),
            "update manifest of " + std::to_string(oversized.size()) +
                " bytes is over the limit of 1048576 bytes");
}

TEST_F(ReleaseManifest, RefusesSignedManifestsThatBreakTheFormat) {
  const std::string amd = Entry("darwin/amd64");
  struct Case {
    const char* name;
    std::string manifest;
    std::string message;
  };
  // Decoding ends before the field checks begin: the entry with size "42" lacks platform, name and
  // digest, yet the type error is reported. The 63-character digest fails on its length, while "x"
  // in place of the first digit keeps 64 characters and reaches the hexadecimal decoder. For
  // invalid UTF-8, 14 bytes stand before the 0xff, which gives offset 15. A platform may appear in
  // both lists but not twice in one.
  const Case cases[] = {
      {"unknown top-level key", R"({"version": "v1", "channel": "beta", )" + kAssets + "}",
       R"(decode update manifest: json: unknown field "channel")"},
      {"unknown asset key",
       R"({"version": "v1", "assets": [)" + Entry("darwin/amd64", "t", kDigest, R"(, "url": "x")") +
           "]}",
       R"(decode update manifest: json: unknown field "url")"},
      {"second object", kManifest + "\n{}", "decode update manifest: trailing JSON"},
      {"trailing spaces and newlines", kManifest + "  \n\r\n\t ", ""},
      {"size as text", R"({"version": "v1", "assets": [{"size": "42"}]})",
       "decode update manifest: json: cannot unmarshal string into Go struct field "
       "Manifest.assets.size of type int64"},
      {"not an object", "[]",
       "decode update manifest: json: cannot unmarshal array into Go value of type Manifest"},
      {"nested deeply", std::string(20000, '['),
       "decode update manifest: invalid character '[' exceeded max depth"},
      {"NUL in a string", "{\"version\": \"v" + std::string(1, '\0') + "\"}",
       "decode update manifest: invalid character '\\x00' in string literal"},
      {"invalid UTF-8", "{\"version\": \"v\xff\", " + kAssets + "}",
       "decode update manifest: json: invalid UTF-8 or surrogate escape in string near offset 15"},
      {"version of spaces", R"({"version": "   ", )" + kAssets + "}",
       "update manifest missing version"},
      {"no assets beside packages",
       R"({"version": "v1", "assets": [], "packages": [)" + amd + "]}",
       "update manifest has no assets"},
      {"assets absent", R"({"version": "v1"})", "update manifest has no assets"},
      {"blank platform", R"({"version": "v1", "assets": [)" + Entry(" ") + "]}",
       "update manifest asset missing platform or name"},
      {"blank name", R"({"version": "v1", "assets": [)" + Entry("darwin/amd64", "\\t") + "]}",
       "update manifest asset missing platform or name"},
      {"63-character SHA256",
       R"({"version": "v1", "assets": [)" + Entry("darwin/amd64", "t", kDigest.substr(1)) + "]}",
       R"(update manifest asset "t" has invalid SHA256)"},
      {"64 characters, one not hex",
       R"({"version": "v1", "assets": [)" + Entry("darwin/amd64", "t", "x" + kDigest.substr(1)) +
           "]}",
       R"(update manifest asset "t" has invalid SHA256: encoding/hex: invalid byte: U+0078 'x')"},
      {"size zero",
       R"({"version": "v1", "assets": [{"platform": "p", "name": "t", "sha256": ")" + kDigest +
           R"(", "size": 0}]})",
       R"(update manifest asset "t" has invalid size)"},
      {"same platform in both lists", R"({"version": "v1", "assets": [)" + amd +
                                          R"(], "packages": [)" + amd + "]}",
       ""},
      {"same platform twice in packages",
       R"({"version": "v1", )" + kAssets + R"(, "packages": [)" + amd + ", " + amd + "]}",
       R"(update manifest has duplicate platform "darwin/amd64")"},
      {"leading space is another platform",
       R"({"version": "v1", )" + kAssets + R"(, "packages": [)" + Entry(" darwin/amd64") + ", " +
           amd + "]}",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Outcome(c.manifest), c.message);
  }
}

TEST_F(ReleaseManifest, FindsEntriesByTheirExactPlatform) {
  // The spaced entry comes first among the packages, so a lookup that trimmed would return
  // spaced.pkg in place of trelm.pkg.
  const std::string manifest = R"({"version": "v1", "assets": [)" +
                               Entry("linux/amd64", "trelm-linux") + "], " + R"("packages": [)" +
                               Entry(" darwin/amd64", "spaced.pkg") + ", " +
                               Entry("darwin/amd64", "trelm.pkg") + "]}";
  auto parsed = ParseAndVerify(manifest, signer_->Sign(manifest), signer_->PublicKeyBase64());
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->Version, "v1");

  auto package = FindPackage(*parsed, "darwin/amd64");
  ASSERT_TRUE(package);
  EXPECT_EQ(package->Name, "trelm.pkg");
  EXPECT_EQ(package->SHA256, kDigest);
  EXPECT_EQ(package->Size, 42);
  auto asset = FindAsset(*parsed, "linux/amd64");
  ASSERT_TRUE(asset);
  EXPECT_EQ(asset->Name, "trelm-linux");

  // This platform stands among the packages only, and FindAsset must not look there.
  auto missing_asset = FindAsset(*parsed, "darwin/amd64");
  ASSERT_FALSE(missing_asset);
  EXPECT_EQ(missing_asset.error().message(), R"(update manifest has no asset for "darwin/amd64")");

  // kManifest has no packages key, which is valid, so the failure comes with the lookup and not
  // before.
  auto without_packages = ParseAndVerify(kManifest, signer_->Sign(kManifest),
                                         signer_->PublicKeyBase64());
  ASSERT_TRUE(without_packages);
  auto none = FindPackage(*without_packages, "darwin/amd64");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), R"(update manifest has no package for "darwin/amd64")");
}

}  // namespace
}  // namespace trelm::releasemanifest
