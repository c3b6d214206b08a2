/*
 * Pins the written JSON byte for byte, then the readers' tolerance and their error messages.
 * Expected texts are spelled out in full, so a moved, renamed or newly written key fails the
 * comparison.
 */
#include "fleet/records.h"

#include <gtest/gtest.h>

namespace trelm::fleet {
namespace {

TEST(FleetRecords, WriteKeysInOrderAndLeaveOutEmptyOptionalOnes) {
  EXPECT_EQ(EncodeManifest(Manifest{}),
            R"({"fleet_id":"","member":"","version":0,"issued_at":0,"servers":[],"default":"",)"
            R"("rules":{"global":false,"direct":[],"proxy":[]}})");
  EXPECT_EQ(EncodeDeviceStatus(DeviceStatus{.cred_id = "c1"}),
            R"({"device":"","member":"","name":"","platform":"","version":"","healthy":false,)"
            R"("server":"","applied":0,"cred_id":"c1","at":0})");
  // The spaces in explain are gone from the result, where its key comes before record; dests_more
  // is written although dests is empty.
  const Diagnostic diagnostic{.id = "i", .explain = "{ \"path\" : \"tunnel\" }",
                              .record = {{.app = "a", .dests_more = 2}}, .truncated = 1};
  EXPECT_EQ(EncodeDiagnostic(diagnostic).value(),
            R"({"id":"i","device":"","member":"","device_name":"","version":"","at":0,)"
            R"("explain":{"path":"tunnel"},"record":[{"app":"a","path":"","dests":[],"dests_more":2,)"
            R"("bytes_up":0,"bytes_down":0}],"truncated":1})");
  // A lone brace is no JSON value, so the whole encoding fails rather than leaving doctor out.
  EXPECT_FALSE(EncodeDiagnostic(Diagnostic{.doctor = "{"}).has_value());
}

TEST(FleetRecords, ReadersIgnoreUnknownKeysAndKeepEmbeddedReportsAsWritten) {
  auto manifest = DecodeManifest(
      R"({"fleet_id":"f","future":{"x":1},"servers":[{"id":"s","name":"n","link":"l"}],)"
      R"("default":"s","rules":{"global":true,"proxy":["p"]},"revoked_devices":["d"]})");
  ASSERT_TRUE(manifest.has_value()) << manifest.error().message();
  EXPECT_EQ(manifest->servers[0].link, "l");
  EXPECT_EQ(manifest->default_id, "s");
  EXPECT_TRUE(manifest->rules.global);
  EXPECT_EQ(manifest->revoked_devices, std::vector<std::string>{"d"});
  // null has no members to read, so the defaults of the struct remain.
  EXPECT_EQ(DecodeManifest("null").value(), Manifest{});

  auto diagnostic = DecodeDiagnostic(R"({"id":"i","doctor":{"b":1, "a":[2]},"record":[{"app":"x"}]})");
  ASSERT_TRUE(diagnostic.has_value());
  // The space after the comma is kept, which a tree printed again in compact form would lose.
  EXPECT_EQ(diagnostic->doctor, R"({"b":1, "a":[2]})");
  EXPECT_EQ(diagnostic->explain, "");
  EXPECT_EQ(diagnostic->record[0].app, "x");
}

TEST(FleetRecords, ReadersNameTheFieldOfAWrongType) {
  EXPECT_EQ(DecodeManifest(R"({"version":"7"})").error().message(),
            "json: cannot unmarshal string into Go struct field Manifest.version of type int64");
  EXPECT_EQ(DecodeDeviceStatus(R"({"healthy":1})").error().message(),
            "json: cannot unmarshal number into Go struct field DeviceStatus.healthy of type bool");
  // An array is valid JSON but cannot fill a struct.
  EXPECT_FALSE(DecodeRules("[]").has_value());
  // The object is complete, yet the text after it makes the input more than one value.
  EXPECT_FALSE(DecodeDiagnostic(R"({"id":"i"} x)").has_value());
}

}  // namespace
}  // namespace trelm::fleet
