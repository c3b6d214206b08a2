/*
 * Pins the JSON form of the fleet records, first as exact text and then by round trip. Replies go
 * through ToJson and the encoder and are compared character by character, so key order and
 * left-out keys count. A filled request and reply are then parsed back and compared with the
 * records' own equality. The report draft has a case of its own because it is parsed through a
 * separate entry point.
 */
#include "guardianapi/fleet.h"
#include "guardianapi/fleet_draft.h"

#include <gtest/gtest.h>

#include "base/json_writer.h"

namespace trelm::guardianapi {
namespace {

std::string Encoded(const FleetResponse& response) { return base::json::Encode(ToJson(response)).value(); }

TEST(FleetRecords, EmptyKeysAreLeftOutButTheAlwaysWrittenOnesStay) {
  EXPECT_EQ(Encoded({}), "{\"initialized\":false}");
  // A push that reached nobody must still say so with "pushed":0, while its empty name, code and
  // missing list disappear.
  FleetResponse pushes{.Pushes = {{.ServerID = "a"}}};
  EXPECT_EQ(Encoded(pushes), "{\"initialized\":false,\"pushes\":[{\"server_id\":\"a\",\"pushed\":0}]}");
  // The blank device shows the nine keys that stay when empty; last_code, cred_id and removed are
  // gone. Bo has no devices and still gets an empty list.
  FleetResponse devices{.MemberViews = {{.Name = "Ana", .Devices = {{}}}, {.Name = "Bo"}}};
  EXPECT_EQ(Encoded(devices),
            "{\"initialized\":false,\"member_views\":[{\"name\":\"Ana\",\"devices\":[{\"device\":\"\",\"name\":\"\","
            "\"platform\":\"\",\"version\":\"\",\"outdated\":false,\"state\":\"\",\"server\":\"\",\"healthy\":false,"
            "\"last_seen\":0}]},{\"name\":\"Bo\",\"devices\":[]}]}");
  // 32 bytes are ten groups of three plus two left over: 40 slashes, then "//8=", 44 characters in
  // all.
  FleetResponse bytes{.Initialized = true, .PublicKey = std::string(32, '\xff'), .Blob = "ab"};
  EXPECT_EQ(Encoded(bytes),
            "{\"initialized\":true,\"public_key\":\"//////////////////////////////////////////8=\",\"blob\":\"YWI=\"}");
}

TEST(FleetRecords, RequestsAndRepliesReadBackAsWritten) {
  // The blob starts with a zero byte, so its length is given; without the 3 the string would end
  // up empty.
  const FleetRequest request{.Action = "restore", .Name = "Zoë", .Blob = std::string("\0\x01\x02", 3),
                             .Passphrase = "pw", .Force = true,
                             .Report = {.Note = "slow", .Record = {{.App = "Safari", .Dests = {"a"}}}},
                             .Device = "shared", .DeviceName = "mac",
                             .Creds = {{.Member = "Ana"}, {.Member = "Bo", .Device = "d1"}}};
  const std::string text = base::json::Encode(ToJson(request)).value();
  EXPECT_EQ(ParseFleetRequest(text).value(), request);
  EXPECT_EQ(ParseFleetRequest(text + "{\"action\":\"init\"}").value(), request) << "what follows is not read";
  EXPECT_EQ(ParseFleetRequest("{\"action\":\"init\",\"unknown\":[1]}").value().Action, "init");
  EXPECT_FALSE(ParseFleetRequest("[]"));
  EXPECT_FALSE(ParseFleetRequest(""));
  EXPECT_FALSE(ParseFleetRequest("{\"blob\":\"not base64!\"}"));
  EXPECT_FALSE(ParseFleetRequest("{\"action\":\"creds_ready\",\"creds\":[{\"member\":1}]}"));

  // Two default values compare equal, so a key that is written but not read back shows up just for
  // the fields filled in here.
  const FleetResponse response{
      .Initialized = true,
      .FleetID = "f",
      .PublicKey = "pk",
      .Version = 7,
      .Servers = {{.ID = "s", .Name = "tokyo", .Pending = true, .PendingCode = "fleet_push_core_busy"}},
      .Members = {{.Name = "Ana", .Ready = {"s"}, .Slots = {{.Device = "d", .State = "issued", .IssuedAt = 9}}}},
      .Creds = {{.Member = "Ana", .UUID = "u"}},
      .Code = "trelm://x",
      .MemberViews = {{.Name = "Ana", .Devices = {{.Device = "d", .LastSeen = 3}}, .StillOn = {"tokyo"}}},
      .Reports = {{.ID = "r", .At = 4, .HasRecord = true}},
      .Report = "{\"id\":\"r\"}",
      .Self = "Ana",
  };
  EXPECT_EQ(ParseFleetResponse(Encoded(response)).value(), response);
  EXPECT_EQ(FleetActions.size(), 23u);
  EXPECT_TRUE(IsFleetAction("device_rename"));
  EXPECT_FALSE(IsFleetAction("Init"));
}

TEST(FleetRecords, ADraftReadsOnItsOwnIgnoringUnknownMembers) {
  EXPECT_EQ(ParseFleetReportDraft("{\"note\":\"slow\",\"extra\":1,\"record\":[{\"app\":\"Mail\",\"path\":\"direct\"}],"
                                  "\"record_seconds\":30}")
                .value(),
            (FleetReportDraft{.Note = "slow", .Record = {{.App = "Mail", .Path = "direct"}}, .RecordSeconds = 30}));
  // A number in quotes is not taken for a number, nor an object for a list.
  EXPECT_FALSE(ParseFleetReportDraft("{\"record_seconds\":\"30\"}"));
  EXPECT_FALSE(ParseFleetReportDraft("{\"record\":{}}"));
  EXPECT_FALSE(ParseFleetReportDraft("[]"));
}

}  // namespace
}  // namespace trelm::guardianapi
