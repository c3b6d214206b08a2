/*
 * Checks the answer line in both directions: ResponseLine turns a Response into text, and
 * ParseResponse turns text back into a Response or an error. One test sends a full answer through
 * both, one pins the written bytes, one pins what is read and the exact refusal texts, and the
 * last goes past the size limit. The tests share no state and need no socket.
 */
#include "leakhelper/protocol.h"

#include <gtest/gtest.h>

namespace trelm::leakhelper {
namespace {

using leakcheck::OutPacket;

// Err stays empty and the first packet has no QName, so the round trip also covers keys that are
// left out of the line and must come back as empty strings.
TEST(ProtocolTest, AnAnswerRoundTrips) {
  const Response full{.ID = 7,
                      .OK = true,
                      .Packets = {{.At = 5, .Dst = "203.0.113.7:443", .SrcPort = 40000,
                                   .Proto = "tcp", .Bytes = 60},
                                  {.At = 6, .Dst = "[2001:db8::1]:53", .SrcPort = 5353,
                                   .Proto = "udp", .Bytes = 80, .QName = "example.com"}},
                      .Complete = true,
                      .Restore = RestoreReport{.OK = false, .Commands = {"pfctl -d"}}};
  std::string line = ResponseLine(full);
  ASSERT_TRUE(line.ends_with("\n"));
  // ParseResponse takes a line as LineReader hands it over, without the line feed that
  // ResponseLine puts at its end.
  line.pop_back();
  auto back = ParseResponse(line);
  ASSERT_TRUE(back) << back.error().message();
  // Compares member by member. A field added to Response is covered only once `full` gives it a
  // value other than its default: two defaults are equal even when neither the writer nor the
  // reader knows the field.
  EXPECT_EQ(*back, full);
}

// The answer's line byte for byte, each field in its place whichever of them are left out.
TEST(ProtocolTest, AnAnswerIsWrittenAsOneCompactLine) {
  struct Case {
    Response response;
    std::string line;
  };
  const OutPacket dns{.At = 6, .Dst = "[2001:db8::1]:53", .SrcPort = 5353, .Proto = "udp", .Bytes = 80,
                      .QName = "a<b>\"c"};
  // ResponseLine joins head, packets and tail by hand, and the cases vary which of them are there
  // to catch a comma too many or too few. For the default Response the head loses its closing
  // brace and the tail encodes to the two bytes {}, so no comma is added and only the brace
  // follows. With id 6 both packets and tail are there, and the tail's comma comes after the
  // closing bracket.
  const std::vector<Case> cases = {
      {{}, "{\"id\":0,\"ok\":false}\n"},
      {{.ID = 3, .Err = "busy"}, "{\"id\":3,\"ok\":false,\"err\":\"busy\"}\n"},
      {{.ID = 4, .OK = true, .Complete = true}, "{\"id\":4,\"ok\":true,\"complete\":true}\n"},
      {{.ID = 5, .OK = true, .Packets = {{.At = 1, .Dst = "203.0.113.7:443", .SrcPort = 40000, .Proto = "tcp", .Bytes = 60},
                                         dns}},
       "{\"id\":5,\"ok\":true,\"packets\":[{\"at\":1,\"dst\":\"203.0.113.7:443\",\"src_port\":40000,\"proto\":\"tcp\","
       "\"bytes\":60},{\"at\":6,\"dst\":\"[2001:db8::1]:53\",\"src_port\":5353,\"proto\":\"udp\",\"bytes\":80,"
       "\"qname\":\"a\\u003cb\\u003e\\\"c\"}]}\n"},
      {{.ID = 6, .OK = true, .Packets = {dns}, .Complete = true, .Restore = RestoreReport{.OK = true}},
       "{\"id\":6,\"ok\":true,\"packets\":[{\"at\":6,\"dst\":\"[2001:db8::1]:53\",\"src_port\":5353,\"proto\":\"udp\","
       "\"bytes\":80,\"qname\":\"a\\u003cb\\u003e\\\"c\"}],\"complete\":true,\"restore\":{\"ok\":true}}\n"},
      {{.ID = 7, .OK = true, .Restore = RestoreReport{.OK = false, .Commands = {"pfctl -d"}}},
       "{\"id\":7,\"ok\":true,\"restore\":{\"ok\":false,\"commands\":[\"pfctl -d\"]}}\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResponseLine(c.response), c.line);
  }
}

// Each answer the reader takes or refuses, the refusals word for word.
TEST(ProtocolTest, AnswersAreReadOrRefusedAsTheirTreeWouldBe) {
  struct Case {
    std::string line;
    std::string error;  // empty: read as `want`
    Response want;
  };
  // Text that is not valid JSON, or a number beyond a double such as 1e400, fails in the parser
  // and names no field; a field's value of the wrong kind names the field, as 1.5 for bytes does.
  // Null is no mismatch: in place of the packet list it gives no packets, in the list it gives a
  // default packet, and an "at" read as 7 and then as null ends as 0.
  const std::vector<Case> cases = {
      {"", "unexpected end of JSON input", {}},
      {"null", "", {}},
      {"[]", "json: cannot unmarshal array into Go value of type Response", {}},
      {R"({"id":1,"ok":true,"packets":[{"at":5,"dst":"d","src_port":40000,"proto":"tcp",)"
       R"("bytes":60,"qname":"q"},null],"complete":true})",
       "",
       {.ID = 1,
        .OK = true,
        .Packets = {{.At = 5, .Dst = "d", .SrcPort = 40000, .Proto = "tcp", .Bytes = 60,
                     .QName = "q"},
                    {}},
        .Complete = true}},
      {R"({"packets":null,"id":2})", "", {.ID = 2}},
      {R"({"packets":[]})", "", {}},
      {R"({"packets":{"at":1}})",
       "json: cannot unmarshal object into Go struct field Response.packets of type "
       "[]leakcheck.OutPacket",
       {}},
      {R"({"packets":"x"})",
       "json: cannot unmarshal string into Go struct field Response.packets of type "
       "[]leakcheck.OutPacket",
       {}},
      {R"({"packets":[{},1]})",
       "json: cannot unmarshal number into Go struct field Response.packets of type "
       "leakcheck.OutPacket",
       {}},
      {R"({"packets":[[{"at":1}]]})",
       "json: cannot unmarshal array into Go struct field Response.packets of type "
       "leakcheck.OutPacket",
       {}},
      // Mismatches are reported by field name, whatever order the fields came in.
      {R"({"packets":[{"src_port":70000,"at":"x"}]})",
       "json: cannot unmarshal string into Go struct field OutPacket.at of type int64", {}},
      {R"({"packets":[{"src_port":70000}]})",
       "json: cannot unmarshal number 70000 into Go struct field OutPacket.src_port of type "
       "uint16",
       {}},
      {R"({"packets":[{"bytes":1.5}]})",
       "json: cannot unmarshal number 1.5 into Go struct field OutPacket.bytes of type int64", {}},
      {R"({"packets":[{"qname":"a","proto":5}]})",
       "json: cannot unmarshal number into Go struct field OutPacket.proto of type string", {}},
      {R"({"packets":[{"dst":{"a":[1,{"b":2}]}}]})",
       "json: cannot unmarshal object into Go struct field OutPacket.dst of type string", {}},
      {R"({"packets":[{"at":[]}]})",
       "json: cannot unmarshal array into Go struct field OutPacket.at of type int64", {}},
      // The fields before the packets are reported first, wherever they stand in the line.
      {R"({"packets":[{"at":"x"}],"id":"y"})",
       "json: cannot unmarshal string into Go struct field Response.id of type int64", {}},
      {R"({"complete":"no","packets":[{"at":"x"}]})",
       "json: cannot unmarshal string into Go struct field OutPacket.at of type int64", {}},
      // The last of a repeated key counts, and nothing of an earlier one stays.
      {R"({"packets":[{"at":"x"}],"packets":[{"at":7,"at":null,"bytes":"x","bytes":3,)"
       R"("dst":"d","dst":"e"}]})",
       "",
       {.Packets = {{.Dst = "e", .Bytes = 3}}}},
      {R"({"packets":[{"at":1}],"packets":null})", "", {}},
      {R"({"id":1,"id":2,"packets":[{"at":1}],"packets":"x"})",
       "json: cannot unmarshal string into Go struct field Response.packets of type "
       "[]leakcheck.OutPacket",
       {}},
      // Unknown keys are passed over, however deep their values.
      {R"({"x":{"packets":"no"},"packets":[{"extra":{"deep":[1,{"at":"no"}]},"at":4}],)"
       R"("complete":true})",
       "",
       {.Packets = {{.At = 4}}, .Complete = true}},
      {R"({"restore":{"ok":true,"commands":["pfctl -d"],"packets":"x"}})", "",
       {.Restore = RestoreReport{.OK = true, .Commands = {"pfctl -d"}}}},
      {R"({"restore":5})",
       "json: cannot unmarshal number into Go struct field Response.restore of type "
       "RestoreReport",
       {}},
      {R"({"packets":[{"at":1e400}]})",
       "json: cannot unmarshal number 1e400 into Go value of type float64", {}},
      {R"({"packets":[{"dst":"\ud800"}]})",
       "json: invalid UTF-8 or surrogate escape in string near offset 27", {}},
      {R"({"packets":[{"at":1}]} x)", "invalid character 'x' after top-level value", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto read = ParseResponse(c.line);
    // An empty error text marks a line that must be read. `want` is compared only then; the empty
    // braces in the refused cases merely fill the member.
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error().message();
      EXPECT_EQ(*read, c.want);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message(), c.error);
    }
  }
}

// The limit holds for the whole text, not for a value in it: the err value alone has 33554432
// bytes, and the key, quotes, colon and braces add 10, so the line has 33554442. The expected text
// spells the limit out and has to change along with kMaxResponseLine.
TEST(ProtocolTest, AnAnswerOverTheLimitIsRefusedUnread) {
  const std::string line = R"({"err":")" + std::string(kMaxResponseLine, 'x') + R"("})";
  auto read = ParseResponse(line);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "json: text of " + std::to_string(line.size()) +
                                        " bytes is over the limit of 33554432 bytes");
}

}  // namespace
}  // namespace trelm::leakhelper
