/*
 * Checks link-derived keys, sealed blobs and policy digests against a test-support oracle, so that
 * expected values do not come from the functions under test. Derive is compared with the oracle
 * for several spellings of a link, and a blob from Seal is opened by the oracle given just the
 * link and the blob. Digest is compared with the hash of a literal JSON string instead.
 */
#include "policysync/policy.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/strings.h"
#include "support/fleet_oracle.h"
#include "trelmlink/code.h"

namespace trelm::policysync {
namespace {

const std::string kReality =
    "vless://9a7c1e52-0b3d-4f6e-8a21-5c4d3e2f1a0b@203.0.113.7:443?security=reality&"
    "pbk=Zt7Q%2Bk_PublicKey-Example&sid=6ba85179e30d4fc2&sni=www.example.com&type=tcp#Tokyo";
const std::string kHysteria = "hysteria2://secret@203.0.113.7:8443?sni=www.example.com#Tokyo";

struct OracleKeys {
  std::string blob_id;
  std::string key;
};

// A failed run yields empty fields, so the caller's comparisons fail as well. The key arrives as
// hexadecimal and is decoded to raw bytes, the form Keys::key has.
OracleKeys AskOracle(const testsupport::FleetOracle& oracle, const std::string& link) {
  auto answer = oracle.Run({"policy-keys", link});
  EXPECT_TRUE(answer.ok) << answer.out;
  if (!answer.ok) return {};
  const auto keys = nlohmann::json::parse(answer.out);
  return {keys["blob_id"], base::HexDecode(keys["key"].get<std::string>()).value()};
}

TEST(PolicyDerive, AgreesWithTheOracleOnWhatEachLinkGives) {
  testsupport::FleetOracle oracle;
  const std::string bundle = trelmlink::EncodeMulti({kHysteria, kReality});
  std::string upper = kReality;
  upper.replace(8, 36, "9A7C1E52-0B3D-4F6E-8A21-5C4D3E2F1A0B");
  std::string other_sid = kReality;
  // Adding 4 steps past "sid=", so one digit of the short id changes from 6 to 7.
  other_sid.replace(other_sid.find("sid=6") + 4, 1, "7");
  for (const std::string& link : {kReality, "  " + kReality + "\n", bundle, upper, other_sid}) {
    SCOPED_TRACE(link);
    auto keys = Derive(link);
    ASSERT_TRUE(keys.has_value()) << keys.error().message();
    const OracleKeys want = AskOracle(oracle, link);
    EXPECT_EQ(keys->BlobID, want.blob_id);
    EXPECT_EQ(keys->key, want.key);
    EXPECT_EQ(keys->BlobID.size(), 32u);
    EXPECT_EQ(keys->key.size(), 32u);
  }
  const Keys plain = Derive(kReality).value();
  // The bundle lists the hysteria2 link first, yet gives the same identifier as the bare vless
  // link.
  EXPECT_EQ(Derive(bundle)->BlobID, plain.BlobID);
  // The UUID goes in as written: a change of case alone gives another identifier and another key.
  EXPECT_NE(Derive(upper)->BlobID, plain.BlobID);
  EXPECT_NE(Derive(upper)->key, plain.key);
  EXPECT_NE(Derive(other_sid)->BlobID, plain.BlobID);
}

TEST(PolicyDerive, NeedsARealityLink) {
  const std::string refusal =
      "rules can only be synced through a reality server link (vless://, or a trelm:// link "
      "that contains one)";
  EXPECT_EQ(Derive(kHysteria).error().message(), refusal);
  EXPECT_EQ(Derive(trelmlink::EncodeMulti({kHysteria, "trojan://p@h:443"})).error().message(), refusal);
  EXPECT_FALSE(Derive("trelm://!!").has_value());
  // The first vless:// link decides, even when it is not a REALITY link.
  EXPECT_FALSE(Derive("vless://u@h:443?security=tls").has_value());
}

TEST(PolicySeal, OpensByTheLinkAloneAndNeverWritesNullLists) {
  testsupport::FleetOracle oracle;
  const Keys keys = Derive(kReality).value();
  const Policy policy{.version = 1'797'000'000, .updated_at = "2026-12-12T13:20:00Z", .global = true,
                      .direct = {"intra.example", "<lan>"}};
  const std::string blob = Seal(keys, policy).value();
  EXPECT_EQ(blob.substr(0, 5), "qzps1");
  EXPECT_NE(Seal(keys, policy).value(), blob);
  auto opened = oracle.Run({"open-policy", kReality, oracle.File("blob", blob)});
  ASSERT_TRUE(opened.ok) << opened.out;
  EXPECT_EQ(opened.out,
            R"({"version":1797000000,"updated_at":"2026-12-12T13:20:00Z","global":true,)"
            R"("direct":["intra.example","\u003clan\u003e"],"proxy":[]})");
  EXPECT_EQ(Seal(Keys{.BlobID = keys.BlobID}, policy).error().message(), "no key");
}

TEST(PolicyDigest, IgnoresThePushTimeAndCountsOrder) {
  const Policy a{.version = 1, .updated_at = "x", .direct = {"a", "b"}};
  Policy later = a;
  later.version = 2;
  later.updated_at = "y";
  EXPECT_EQ(Digest(a), Digest(later));
  // The hashed text has capitalised field names, unlike the blob's JSON; renaming or reordering
  // them would change every digest.
  EXPECT_EQ(Digest(a), base::Sha256Hex(R"({"Global":false,"Direct":["a","b"],"Proxy":[]})"));
  Policy reordered = a;
  reordered.direct = {"b", "a"};
  EXPECT_NE(Digest(reordered), Digest(a));
}

}  // namespace
}  // namespace trelm::policysync
