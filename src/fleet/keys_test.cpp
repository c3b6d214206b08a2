/*
 * Holds the derivations to an outside oracle's answers for one fixed key, then checks the form of
 * the results: lengths, lower-case digits, shared prefixes, and values that differ between keys
 * and between labels.
 */
#include "fleet/keys.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "support/fleet_oracle.h"

namespace trelm::fleet {
namespace {

bool LowerHex(const std::string& text) {
  return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

const MemberKey kKey = base::HexDecode(
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f").value();

TEST(MemberKeyDerivation, AgreesWithTheOracle) {
  testsupport::FleetOracle oracle;
  auto answer = oracle.Run({"fleet-keys", base::HexEncode(kKey)});
  // A failed run ends the test before its output is parsed as JSON, and shows that output as the
  // message.
  ASSERT_TRUE(answer.ok) << answer.out;
  const auto want = nlohmann::json::parse(answer.out);
  EXPECT_EQ(BlobID(kKey), want["blob_id"]);
  EXPECT_EQ(StatusPrefix(kKey), want["status_prefix"]);
  EXPECT_EQ(DiagPrefix(kKey), want["diag_prefix"]);
  EXPECT_EQ(base::HexEncode(detail::ManifestKey(kKey)), want["manifest_key"]);
  EXPECT_EQ(base::HexEncode(detail::ReportKey(kKey)), want["report_key"]);
}

TEST(MemberKeyDerivation, StableDistinctAndOfTheStoreForms) {
  const MemberKey other(32, '\x07');
  EXPECT_EQ(BlobID(kKey), BlobID(MemberKey(kKey)));
  EXPECT_NE(BlobID(kKey), BlobID(other));
  EXPECT_NE(StatusPrefix(kKey), StatusPrefix(other));
  // Same key and same length, so only the label can make these two differ.
  EXPECT_NE(StatusPrefix(kKey), DiagPrefix(kKey));
  EXPECT_NE(detail::ManifestKey(kKey), detail::ReportKey(kKey));
  EXPECT_EQ(BlobID(kKey).size(), 32u);
  EXPECT_EQ(StatusPrefix(kKey).size(), 16u);
  EXPECT_EQ(DiagPrefix(kKey).size(), 16u);

  const std::string device = NewDeviceID().value();
  EXPECT_EQ(device.size(), 16u);
  EXPECT_TRUE(LowerHex(device));
  // Two draws of 64 random bits agree by chance once in 2^64, so a match means the bytes are not
  // fresh.
  EXPECT_NE(device, NewDeviceID().value());
  // The caller joins a status identifier itself: 16 digits of prefix and 16 of device.
  const std::string status_id = StatusPrefix(kKey) + device;
  EXPECT_EQ(status_id.size(), 32u);

  const std::string diag = NewDiagBlobID(kKey).value();
  EXPECT_EQ(diag.size(), 32u);
  EXPECT_TRUE(LowerHex(diag));
  EXPECT_TRUE(diag.starts_with(DiagPrefix(kKey)));
  EXPECT_NE(diag, NewDiagBlobID(kKey).value());
}

}  // namespace
}  // namespace trelm::fleet
