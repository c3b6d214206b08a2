/*
 * Builds routing messages byte by byte and checks both the relevance answer and the list of
 * decoded types. Small builders give each kind its header size plus filler, and `Join` and `Cut`
 * shape them into whole or damaged reads. The filler shows that nothing beyond the first four
 * bytes affects the result.
 */
#include "guardian/underlay/darwin_route_messages.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace trelm::guardian::underlay {
namespace {

using Bytes = std::vector<std::byte>;

// One message as the routing socket writes it: the length (little-endian), the version, the
// type, then the rest of the header and its addresses as filler.
Bytes Message(std::uint8_t type, std::size_t length, std::uint8_t version = kRTMVersion) {
  Bytes out(length, std::byte{0x5a});
  // Each header byte is written only if it fits, so lengths under four can be built without
  // writing past the end.
  if (length >= 1) out[0] = std::byte(length & 0xff);
  if (length >= 2) out[1] = std::byte(length >> 8);
  if (length >= 3) out[2] = std::byte(version);
  if (length >= 4) out[3] = std::byte(type);
  return out;
}

Bytes Join(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// A route message with the addresses a real one carries (destination, gateway, mask).
Bytes Route(std::uint8_t type) { return Message(type, kRtMsghdrSize + 3 * 16); }
Bytes Address(std::uint8_t type) { return Message(type, kIfaMsghdrSize + 3 * 16); }
Bytes Interface(std::uint8_t type) { return Message(type, kIfMsghdrSize + 20); }
Bytes Multicast(std::uint8_t type) { return Message(type, kIfmaMsghdrSize + 2 * 16); }
// The length field keeps its old value, so a route message of 92 + 48 = 140 bytes cut to 139
// claims one byte more than the read holds.
Bytes Cut(Bytes bytes, std::size_t keep) {
  bytes.resize(keep);
  return bytes;
}

TEST(DarwinRouteMessagesTest, RelevanceOfEachKind) {
  struct Case {
    std::string name;
    Bytes bytes;
    bool relevant;
  };
  // The damaged cases put a relevant type where it must not count. A length of 40 is under the
  // route header's 92, and an address message of 19 bytes is one short of 20, so the route added
  // after it is not reached. With a length of 2 the walk stops at once, although a sound message
  // follows. Unknown types differ: they are stepped over by their length, so the route after the
  // 8-byte one is found.
  const std::vector<Case> cases = {
      {"RTM_ADD", Route(kRTMAdd), true},
      {"RTM_DELETE", Route(kRTMDelete), true},
      {"RTM_CHANGE", Route(kRTMChange), true},
      {"RTM_LOSING", Route(kRTMLosing), true},
      {"RTM_REDIRECT", Route(kRTMRedirect), true},
      {"RTM_GET", Route(kRTMGet), false},
      {"RTM_GET2", Route(kRTMGet2), false},
      {"RTM_MISS", Route(kRTMMiss), false},
      {"RTM_LOCK", Route(kRTMLock), false},
      {"RTM_RESOLVE", Route(kRTMResolve), false},
      {"RTM_NEWADDR", Address(kRTMNewAddr), true},
      {"RTM_DELADDR", Address(kRTMDelAddr), true},
      {"RTM_IFINFO", Interface(kRTMIfInfo), true},
      {"RTM_IFINFO2", Message(kRTMIfInfo2, kIfMsghdr2Size), false},
      {"RTM_NEWMADDR", Multicast(kRTMNewMAddr), false},
      {"RTM_DELMADDR", Multicast(kRTMDelMAddr), false},
      {"RTM_NEWMADDR2", Message(kRTMNewMAddr2, kIfmaMsghdr2Size), false},
      {"unknown type", Message(0x42, 64), false},
      {"empty read", {}, false},
      {"get replies and multicast only",
       Join({Route(kRTMGet), Multicast(kRTMNewMAddr), Route(kRTMGet)}), false},
      {"one new address among get replies",
       Join({Route(kRTMGet), Multicast(kRTMNewMAddr), Address(kRTMNewAddr), Route(kRTMGet)}),
       true},
      {"a relevant message after an unknown one", Join({Message(0x42, 8), Route(kRTMAdd)}), true},
      {"a relevant message of another version", Message(kRTMAdd, kRtMsghdrSize, 4), false},
      {"length beyond the read", Cut(Route(kRTMAdd), kRtMsghdrSize + 3 * 16 - 1), false},
      {"length below the route header", Message(kRTMAdd, 40), false},
      {"length below four", Join({Message(kRTMAdd, 2), Route(kRTMAdd)}), false},
      {"decoding stops at a cut message",
       Join({Route(kRTMGet), Message(kRTMNewAddr, kIfaMsghdrSize - 1), Route(kRTMAdd)}), false},
      {"header of three bytes", Bytes{std::byte{3}, std::byte{0}, std::byte{5}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RelevantDarwinRouteEvent(c.bytes), c.relevant) << c.name;
  }
}

TEST(DarwinRouteMessagesTest, DecodesEveryMessageOfARead) {
  // Five messages go in and three types come out: the unknown type 0x42 and the route message of
  // version 3 are skipped by their lengths, 12 and 92. The get reply is listed although it is not
  // relevant, since decoding does not filter by relevance.
  const Bytes read = Join({Route(kRTMGet), Message(0x42, 12), Address(kRTMNewAddr),
                           Message(kRTMAdd, kRtMsghdrSize, 3), Interface(kRTMIfInfo)});
  EXPECT_EQ(DecodeDarwinRouteMessages(read),
            (std::vector<std::uint8_t>{kRTMGet, kRTMNewAddr, kRTMIfInfo}));
}

}  // namespace
}  // namespace trelm::guardian::underlay
