/*
 * Checks the manifest and report blobs by round trip, by tampering and against an outside oracle.
 * The tests make fresh random keys, seal a sample and compare what opening gives: the decoded
 * record, or the exact error, which shows how far the checks got. For blobs that Seal does not
 * produce, such as a valid seal around a bad signature, a test builds the frame itself with
 * SealFrame under the member's manifest key. The oracle tests send blobs both ways, with keys and
 * sealed output in hex.
 */
#include "fleet/seal.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/strings.h"
#include "fleet/frame.h"
#include "support/fleet_oracle.h"

namespace trelm::fleet {
namespace {

// The member's name holds "<", ">" and "&", which some JSON encoders escape; the oracle test
// compares the encoded text exactly, so both sides must write them alike.
Manifest SampleManifest() {
  return Manifest{
      .fleet_id = "f00dfeedf00dfeedf00dfeedf00dfeed",
      .member = "Ana <ops> & co",
      .version = 7,
      .issued_at = 1'797'000'000,
      .servers = {{.id = "a1b2c3d4e5f60718", .name = "tokyo", .link = "vless://h:443?pbk=x",
                   .udp = "hysteria2://h:8443"}},
      .default_id = "a1b2c3d4e5f60718",
      .rules = {.global = true, .direct = {"intra.example"}, .proxy = {"chat.example"}},
      .revoked_devices = {"0011223344556677"},
  };
}

// Members are initialized in the order they are declared, so `signing` must stay above
// `public_key`, which is derived from it. Each Keys object is a new random set.
struct Keys {
  std::string signing = base::Ed25519GenerateKey();
  std::string public_key = base::Ed25519PublicKey(signing);
  MemberKey member = base::RandomBytes(32);
};

TEST(ManifestBlob, OpensOnlyWithTheRightMemberAndAdministrator) {
  const Keys keys;
  const Manifest manifest = SampleManifest();
  const std::string blob = Seal(keys.signing, manifest, keys.member).value();
  const std::string again = Seal(keys.signing, manifest, keys.member).value();
  // A new nonce goes into each seal, so one manifest gives two different blobs, and both must
  // open.
  EXPECT_NE(blob, again);
  EXPECT_EQ(blob.substr(0, 5), "qzfl1");
  EXPECT_EQ(Open(keys.public_key, blob, keys.member).value(), manifest);
  EXPECT_EQ(Open(keys.public_key, again, keys.member).value(), manifest);

  const Keys other;
  // The wrong member key fails at decryption. In the next check decryption succeeds and the
  // signature fails under the other administrator's key.
  EXPECT_TRUE(base::Is(Open(keys.public_key, blob, other.member).error(), ErrWrongKey));
  EXPECT_TRUE(base::Is(Open(other.public_key, blob, keys.member).error(), ErrBadSignature));
}

TEST(ManifestBlob, EveryAlteredByteIsRefused) {
  const Keys keys;
  const std::string blob = Seal(keys.signing, SampleManifest(), keys.member).value();
  for (std::size_t i = 0; i < blob.size(); ++i) {
    SCOPED_TRACE(i);
    std::string altered = blob;
    // Flipping the lowest bit always changes the byte: "q" becomes "p", and the version "1"
    // becomes "0".
    altered[i] ^= 0x01;
    auto opened = Open(keys.public_key, altered, keys.member);
    ASSERT_FALSE(opened.has_value());
    // Bytes 0 to 4 are the magic and the version, refused before decryption. From byte 5 on, the
    // change hits the nonce, the ciphertext or the tag, so authentication fails.
    if (i < 5) {
      EXPECT_EQ(opened.error().message(), "not a trelm fleet blob");
    } else {
      EXPECT_TRUE(base::Is(opened.error(), ErrWrongKey));
    }
  }
}

TEST(ManifestBlob, RefusesBadKeysAndShortBlobsInOrder) {
  const Keys keys;
  // 5 + 28 = 33 bytes: the prefix, a 12-byte nonce and a 16-byte tag around an empty ciphertext.
  // This is the shortest blob that gets as far as decryption.
  const std::string header_only = "qzfl1" + std::string(28, '\0');
  struct Case {
    const char* name;
    std::string public_key;
    std::string blob;
    std::string error;
  };
  // The first two cases pair a bad public key with a junk blob, so their error also proves that
  // the key's length is checked before the blob.
  const Case cases[] = {
      {"31-byte public key", keys.public_key.substr(1), "junk", "bad fleet public key"},
      {"33-byte public key", keys.public_key + "x", "junk", "bad fleet public key"},
      {"32 bytes", keys.public_key, header_only.substr(1), "not a trelm fleet blob"},
      {"33 bytes", keys.public_key, header_only, ErrWrongKey.text()},
      {"version 2", keys.public_key, "qzfl2" + std::string(40, 'x'), "not a trelm fleet blob"},
      {"report magic", keys.public_key, "qzfr1" + std::string(40, 'x'), "not a trelm fleet blob"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = Open(c.public_key, c.blob, keys.member);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().message(), c.error);
  }
  // The first 32 bytes are the seed alone; Seal wants the public key after it.
  EXPECT_EQ(Seal(keys.signing.substr(0, 32), SampleManifest(), keys.member).error().message(),
            "bad signing key");
}

TEST(ManifestBlob, SignatureCoversTheExactText) {
  const Keys keys;
  const std::string blob = Seal(keys.signing, SampleManifest(), keys.member).value();
  const std::string key = detail::ManifestKey(keys.member);
  const std::string envelope =
      OpenFrame("qzfl", key, BlobID(keys.member), blob, "foreign", ErrWrongKey).value();
  const std::string m = EncodeManifest(SampleManifest());
  ASSERT_TRUE(envelope.starts_with("{\"m\":" + m + ",\"sig\":\""));
  // The text before `m` takes 5 characters and the text between `m` and the signature 8, so the
  // signature starts at m.size() + 13. The closing quote and brace take 2 more, hence the 15. A
  // 64-byte signature is 88 characters of base64, ending in "==".
  const std::string sig = envelope.substr(m.size() + 13, envelope.size() - m.size() - 15);
  EXPECT_EQ(sig.size(), 88u);
  EXPECT_TRUE(sig.ends_with("=="));

  // The same manifest, written with a space after the first colon.
  std::string respaced = m;
  // The JSON value stays the same and only its text changes. A check that encoded the parsed
  // manifest again before verifying would wrongly accept it.
  respaced.insert(respaced.find(':') + 1, " ");
  // Sealed under the right key and identifier, the forged envelope decrypts, so the refusal can
  // come only from the signature.
  const std::string forged = SealFrame("qzfl", key, BlobID(keys.member),
                                       "{\"m\":" + respaced + ",\"sig\":\"" + sig + "\"}");
  EXPECT_TRUE(base::Is(Open(keys.public_key, forged, keys.member).error(), ErrBadSignature));
  // A signature that is not base64 gives ErrBadSignature too, not a decoding error of its own.
  const std::string bad_base64 =
      SealFrame("qzfl", key, BlobID(keys.member), "{\"m\":" + m + ",\"sig\":\"!!\"}");
  EXPECT_TRUE(base::Is(Open(keys.public_key, bad_base64, keys.member).error(), ErrBadSignature));
  // A cut-off envelope is reported with the JSON parser's own message, before any signature is
  // looked at.
  const std::string not_json = SealFrame("qzfl", key, BlobID(keys.member), "{\"m\":");
  EXPECT_EQ(Open(keys.public_key, not_json, keys.member).error().message(),
            "unexpected end of JSON input");
}

TEST(ManifestBlob, AgreesWithTheOracleBothWays) {
  const Keys keys;
  testsupport::FleetOracle oracle;
  const std::string blob = Seal(keys.signing, SampleManifest(), keys.member).value();
  auto opened = oracle.Run({"open-manifest", base::HexEncode(keys.public_key),
                            base::HexEncode(keys.member), oracle.File("blob", blob)});
  ASSERT_TRUE(opened.ok) << opened.out;
  EXPECT_EQ(opened.out, EncodeManifest(SampleManifest()));

  const std::string python_m =
      R"({"fleet_id":"f1","member":"Bo","version":3,"issued_at":5,"servers":[],"default":"",)"
      R"("rules":{"global":false,"direct":[],"proxy":["p.example"]},"revoked":true})";
  // The oracle takes the 32-byte seed, where Seal takes the whole 64-byte key.
  auto sealed = oracle.Run({"seal-manifest", base::HexEncode(keys.signing.substr(0, 32)),
                            base::HexEncode(keys.member), oracle.File("m.json", python_m)});
  ASSERT_TRUE(sealed.ok) << sealed.out;
  auto manifest = Open(keys.public_key, base::HexDecode(base::TrimSpace(sealed.out)).value(), keys.member);
  ASSERT_TRUE(manifest.has_value()) << manifest.error().message();
  EXPECT_EQ(manifest->fleet_id, "f1");
  EXPECT_EQ(manifest->version, 3);
  EXPECT_TRUE(manifest->revoked);
  EXPECT_EQ(manifest->rules.proxy, std::vector<std::string>{"p.example"});
}

TEST(ReportBlob, BoundToItsIdentifierAndMemberKey) {
  const Keys keys;
  const DeviceStatus status{.device = "0011223344556677", .member = "Ana", .platform = "darwin",
                            .healthy = true, .applied = 7, .at = 42};
  const std::string id = StatusPrefix(keys.member) + status.device;
  const std::string blob = SealReport(id, status, keys.member).value();
  EXPECT_EQ(blob.substr(0, 5), "qzfr1");
  DeviceStatus read;
  ASSERT_TRUE(OpenReport(id, blob, read, keys.member).has_value());
  EXPECT_EQ(read, status);

  // One record goes through all four refused openings below, so the final check on its name covers
  // each of them.
  DeviceStatus untouched{.name = "kept"};
  const std::string other_device = StatusPrefix(keys.member) + "8899aabbccddeeff";
  // The key is right here and only the identifier differs, which still has to fail as ErrWrongKey.
  EXPECT_TRUE(base::Is(OpenReport(other_device, blob, untouched, keys.member).error(), ErrWrongKey));
  EXPECT_TRUE(base::Is(OpenReport(id, blob, untouched, Keys().member).error(), ErrWrongKey));
  EXPECT_EQ(OpenReport(id, "qzfl1" + blob.substr(5), untouched, keys.member).error().message(),
            "not a trelm fleet report blob");
  // The prefix is intact, but 32 bytes are one short of prefix, nonce and tag (5 + 12 + 16 = 33).
  EXPECT_EQ(OpenReport(id, blob.substr(0, 32), untouched, keys.member).error().message(),
            "not a trelm fleet report blob");
  EXPECT_EQ(untouched.name, "kept");
}

TEST(ReportBlob, AgreesWithTheOracleBothWays) {
  const Keys keys;
  testsupport::FleetOracle oracle;
  const std::string id = NewDiagBlobID(keys.member).value();
  // The note mixes non-ASCII text with angle brackets, and `doctor` is itself JSON text, so the
  // comparison below also covers how these are written out.
  const Diagnostic diagnostic{.id = id, .device = "0011223344556677", .note = "断线 <again>",
                              .doctor = R"({"ok":false,"checks":[{"name":"dns"}]})",
                              .record = {{.app = "Safari", .path = "tunnel", .dests = {"a.example"}}}};
  const std::string blob = SealReport(id, diagnostic, keys.member).value();
  auto opened = oracle.Run({"open-report", base::HexEncode(keys.member), id, oracle.File("r", blob)});
  ASSERT_TRUE(opened.ok) << opened.out;
  EXPECT_EQ(opened.out, EncodeDiagnostic(diagnostic).value());

  const std::string python_status =
      R"({"device":"8899aabbccddeeff","member":"Bo","name":"Bo's Mac","platform":"darwin",)"
      R"("version":"1.2.0","healthy":false,"server":"tokyo","applied":4,"last_code":"x","at":9})";
  const std::string status_id = StatusPrefix(keys.member) + "8899aabbccddeeff";
  auto sealed = oracle.Run({"seal-report", base::HexEncode(keys.member), status_id,
                            oracle.File("s.json", python_status)});
  ASSERT_TRUE(sealed.ok) << sealed.out;
  DeviceStatus status;
  ASSERT_TRUE(OpenReport(status_id, base::HexDecode(base::TrimSpace(sealed.out)).value(), status,
                         keys.member)
                  .has_value());
  EXPECT_EQ(status.name, "Bo's Mac");
  EXPECT_EQ(status.last_code, "x");
  // Encoding the decoded status must give back the oracle's text byte for byte, which also pins
  // the order of the keys.
  EXPECT_EQ(EncodeDeviceStatus(status), python_status);
}

}  // namespace
}  // namespace trelm::fleet
