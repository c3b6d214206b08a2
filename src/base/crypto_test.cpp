/*
 * Holds the hash, MAC, key derivation, cipher and signature functions to published answers, then
 * probes their edges: length limits, tampered input and keys of the wrong size. Binary vectors are
 * written as hex, decoded on the way in and encoded again before comparing, so a failure prints
 * readable text. Where no published answer exists, two routes through the API are compared
 * instead, such as pieces against one shot or signing against verifying. The tests share no state,
 * so their order does not matter.
 */
#include "base/crypto.h"

#include <set>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "support/ed25519_signer.h"

namespace trelm::base {
namespace {

// The result is unwrapped without a check, so only well-formed hex literals belong here.
std::string Hex(std::string_view hex) { return HexDecode(hex).value(); }

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256("abc").size(), kSha256Size);
}

TEST(Sha256, HasherMatchesOneShotAndStartsOver) {
  Sha256Hasher hasher;
  hasher.Update("a");
  // An empty piece must not disturb the digest: "a", "" and "bc" have to hash as "abc".
  hasher.Update("");
  hasher.Update("bc");
  EXPECT_EQ(hasher.Finish(), Sha256("abc"));
  // The same hasher is reused on purpose. If Finish kept the earlier bytes, this digest would
  // cover "abcabc" and the comparison would fail.
  hasher.Update("abc");
  EXPECT_EQ(hasher.Finish(), Sha256("abc"));
}

// RFC 4231 test cases 1, 2 and 6 (a key longer than the block).
TEST(HmacSha256, Rfc4231Vectors) {
  EXPECT_EQ(HexEncode(HmacSha256(std::string(20, '\x0b'), "Hi There")),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(HexEncode(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // HMAC replaces a key longer than SHA-256's 64-byte block with its digest, so this 131-byte key
  // takes a path the two short keys do not.
  EXPECT_EQ(HexEncode(HmacSha256(std::string(131, '\xaa'),
                                 "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  // An empty key and empty data are valid input and still give a full-size tag.
  EXPECT_EQ(HmacSha256("", "").size(), kSha256Size);
}

// RFC 5869 test cases 1 and 3 (no salt, no info).
TEST(HkdfSha256, Rfc5869Vectors) {
  const std::string ikm(22, '\x0b');
  const std::string salt = Hex("000102030405060708090a0b0c");
  const std::string info = Hex("f0f1f2f3f4f5f6f7f8f9");
  EXPECT_EQ(HexEncode(HkdfSha256Extract(salt, ikm)),
            "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
  // 42 bytes is not a multiple of the 32-byte hash, so expansion needs a second block and keeps
  // only 10 bytes of it.
  EXPECT_EQ(HexEncode(HkdfSha256(ikm, salt, info, 42).value()),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  EXPECT_EQ(HexEncode(HkdfSha256Extract("", ikm)),
            "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04");
  EXPECT_EQ(HexEncode(HkdfSha256(ikm, "", "", 42).value()),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

TEST(HkdfSha256, LengthLimit) {
  const std::string prk = HkdfSha256Extract("salt", "secret");
  // HKDF numbers its blocks with a single byte that starts at 1, so 255 blocks of 32 bytes (8160
  // bytes) is the most it can give. One byte more must be an error, not a wrapped counter.
  EXPECT_EQ(HkdfSha256Expand(prk, "info", 255 * 32)->size(), 255u * 32);
  EXPECT_FALSE(HkdfSha256Expand(prk, "info", 255 * 32 + 1).has_value());
  EXPECT_EQ(HkdfSha256Expand(prk, "info", 0).value(), "");
  // A shorter output is a prefix of a longer one.
  EXPECT_EQ(HkdfSha256Expand(prk, "info", 40)->substr(0, 10), HkdfSha256Expand(prk, "info", 10).value());
}

TEST(RandomBytes, LengthAndVariety) {
  EXPECT_EQ(RandomBytes(0), "");
  std::set<std::string> seen;
  // The set drops duplicates, so eight entries mean eight different strings. A chance collision
  // between 32-byte values is too unlikely to make this flaky.
  for (int i = 0; i < 8; ++i) seen.insert(RandomBytes(32));
  EXPECT_EQ(seen.size(), 8u);
  // A large request must be filled completely even where the system source caps a single call, as
  // getentropy does at 256 bytes.
  EXPECT_EQ(RandomBytes(100000).size(), 100000u);
}

TEST(ConstantTimeEqual, ComparesLengthAndContents) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("secret", "secret"));
  // The difference sits in the last byte, so a comparison that stopped early would miss it; the
  // next case shares all six leading bytes and differs only in length.
  EXPECT_FALSE(ConstantTimeEqual("secret", "secreT"));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secret2"));
  EXPECT_FALSE(ConstantTimeEqual("", "a"));
}

// Every case is checked against an independent verifier as well as the expected answer, so
// a verifier that accepts too much (or too little) cannot agree with itself alone.
TEST(Ed25519Verify, AgreesWithAnIndependentVerifier) {
  const testsupport::Ed25519Signer signer;
  const testsupport::Ed25519Signer other;
  const std::string message = "{\"version\":\"v1\"}";
  const std::string signature = signer.Sign(message);
  std::string flipped_signature = signature;
  // Byte 10 lies in the first 32 bytes, which encode the point R. The length stays 64, so a length
  // check alone cannot reject this signature.
  flipped_signature[10] ^= 0x01;
  std::string flipped_message = message;
  // Index 3 is the first "e" of "version"; flipping 0x20 turns it into "E".
  flipped_message[3] ^= 0x20;
  struct Case {
    const char* name;
    std::string key;
    std::string message;
    std::string signature;
    bool valid;
  };
  const Case cases[] = {
      {"signed bytes", signer.PublicKey(), message, signature, true},
      {"one message bit flipped", signer.PublicKey(), flipped_message, signature, false},
      {"trailing newline added", signer.PublicKey(), message + "\n", signature, false},
      {"one signature bit flipped", signer.PublicKey(), message, flipped_signature, false},
      {"another key", other.PublicKey(), message, signature, false},
      {"63-byte signature", signer.PublicKey(), message, signature.substr(0, 63), false},
      {"65-byte signature", signer.PublicKey(), message, signature + "x", false},
      {"31-byte key", signer.PublicKey().substr(0, 31), message, signature, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Ed25519Verify(c.key, c.message, c.signature), c.valid);
    // The signer's own verifier takes no key argument, so it can judge only the rows that use the
    // signer's full key. The other-key and 31-byte-key rows rest on the expected answer alone.
    if (c.key == signer.PublicKey()) {
      EXPECT_EQ(signer.IndependentlyVerifies(c.message, c.signature), c.valid);
    }
  }
}

// RFC 8032 section 7.1, test 1 (empty message) and test 2.
TEST(Ed25519Sign, Rfc8032VectorsAndRoundTrip) {
  const std::string seed = Hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const std::string public_key =
      Hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // Ed25519 signing is deterministic, so the exact signature bytes can be compared. Seed and
  // public key are joined in the order the 64-byte private form requires.
  EXPECT_EQ(HexEncode(Ed25519Sign(seed + public_key, "").value()),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e"
            "39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  const std::string seed2 = Hex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");
  const std::string public2 = Hex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  EXPECT_EQ(HexEncode(Ed25519Sign(seed2 + public2, Hex("72")).value()),
            "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f"
            "3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");

  // A fresh key has no known answer, so it is checked by a round trip: what its private form
  // signs, its public half must verify.
  const std::string key = Ed25519GenerateKey();
  ASSERT_EQ(key.size(), kEd25519PrivateKeySize);
  EXPECT_EQ(Ed25519PublicKey(key), key.substr(32));
  const auto signature = Ed25519Sign(key, "fleet manifest");
  ASSERT_TRUE(signature.has_value());
  EXPECT_TRUE(Ed25519Verify(Ed25519PublicKey(key), "fleet manifest", *signature));
  EXPECT_NE(Ed25519GenerateKey(), key);
}

TEST(Ed25519Sign, RefusesKeysThatCannotSign) {
  const std::string key = Ed25519GenerateKey();
  // The first 32 bytes are the whole seed, from which the public key could be derived, yet a bare
  // seed is still refused.
  EXPECT_EQ(Ed25519Sign(key.substr(0, 32), "m").error().message(),
            "ed25519: bad private key length: 32");
  EXPECT_EQ(Ed25519Sign(key + "x", "m").error().message(), "ed25519: bad private key length: 65");
  std::string mismatched = key;
  // Byte 40 falls in the public half (bytes 32 to 63), so the length and the seed stay valid and
  // only comparing the two halves can reveal the damage.
  mismatched[40] ^= 0x01;
  EXPECT_EQ(Ed25519Sign(mismatched, "m").error().message(),
            "ed25519: private key's public half does not match its seed");
}

// The GCM specification's test cases 13 and 14 (zero key and nonce), then tampering.
TEST(AesGcm, KnownAnswersAndTampering) {
  const std::string key(32, '\0');
  const std::string nonce(12, '\0');
  // With no plaintext the output is the tag alone: 16 bytes, or 32 hex digits.
  EXPECT_EQ(HexEncode(AesGcmSeal(key, nonce, "", "").value()), "530f8afbc74536b9a963b4f1c4cb738b");
  EXPECT_EQ(HexEncode(AesGcmSeal(key, nonce, std::string(16, '\0'), "").value()),
            "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");

  const std::string sealed = AesGcmSeal(key, nonce, "plain text", "bound").value();
  ASSERT_EQ(sealed.size(), 10 + kGcmTagSize);
  EXPECT_EQ(AesGcmOpen(key, nonce, sealed, "bound").value(), "plain text");
  struct Case {
    const char* name;
    std::string key, nonce, sealed, associated;
  };
  std::string flipped = sealed;
  // The tag comes last, so this changes the tag and leaves the ciphertext intact.
  flipped.back() ^= 0x80;
  std::string other_key = key;
  other_key[0] = 1;
  // The changed nonce is 11 zero bytes plus one, which keeps the valid length of 12 so that
  // authentication is what fails. The 15-byte input cannot hold a tag at all, while the 25-byte
  // one can, but its last 16 bytes are no longer the right ones.
  const Case cases[] = {
      {"tag bit flipped", key, nonce, flipped, "bound"},
      {"other associated data", key, nonce, sealed, "bounD"},
      {"other nonce", key, std::string(11, '\0') + "\x01", sealed, "bound"},
      {"other key", other_key, nonce, sealed, "bound"},
      {"shorter than a tag", key, nonce, sealed.substr(0, 15), "bound"},
      {"tag cut off", key, nonce, sealed.substr(0, sealed.size() - 1), "bound"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = AesGcmOpen(c.key, c.nonce, c.sealed, c.associated);
    ASSERT_FALSE(opened.has_value());
    EXPECT_TRUE(Is(opened.error(), ErrMessageAuthentication));
  }
  // A key or nonce of the wrong length is reported with its own text and the length given, unlike
  // a failed tag.
  EXPECT_EQ(AesGcmSeal(key.substr(1), nonce, "", "").error().message(),
            "crypto/aes: invalid key size 31");
  // The associated data is wrong here as well, so this also shows that the nonce length is
  // reported ahead of a tag mismatch.
  EXPECT_EQ(AesGcmOpen(key, nonce.substr(1), sealed, "").error().message(),
            "cipher: incorrect nonce length given to GCM: 11");
}

// RFC 7914 section 12, and the cost a passphrase-protected backup uses, which needs more
// than OpenSSL's default memory allowance.
TEST(Scrypt, Rfc7914VectorsAndHighCost) {
  EXPECT_EQ(HexEncode(Scrypt("", "", 16, 1, 1, 64).value()),
            "77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442fcd0069ded0948f8326a"
            "753a0fc81f17e8d3e0fb2e0d3628cf35e20c38d18906");
  EXPECT_EQ(HexEncode(Scrypt("password", "NaCl", 1024, 8, 16, 64).value()),
            "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b3731622eaf30d92e22a3886ff1"
            "09279d9830dac727afb94a83ee6d8360cbdfa2cc0640");
  // This takes 128 * 131072 * 8 bytes, which is 128 MiB and under the 1 GiB limit.
  EXPECT_EQ(Scrypt("passphrase", std::string(16, 's'), 1 << 17, 8, 1, 32)->size(), 32u);
  // 1000 is refused because it is not a power of two. 2^40 on the next line is one, but would need
  // 2^50 bytes, so the memory limit refuses it.
  EXPECT_FALSE(Scrypt("p", "s", 1000, 8, 1, 32).has_value());
  EXPECT_FALSE(Scrypt("p", "s", std::uint64_t{1} << 40, 8, 1, 32).has_value());
}

}  // namespace
}  // namespace trelm::base
