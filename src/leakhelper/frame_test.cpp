/*
 * Tests the frame reader on packets put together byte by byte. Small builders each give one layer
 * (Ethernet, IP, ports, DNS query), Join strings them into a frame, and a table pairs each frame
 * with the packet expected from it, or with none. Separate tests cover DNS names that cannot be
 * read and the walk over capture records. Some builders take deliberately wrong values, so that a
 * length field can disagree with the bytes that follow.
 */
#include "leakhelper/frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace trelm::leakhelper {
namespace {

using Bytes = std::vector<std::byte>;

// The length is given explicitly because the address contains zero bytes, at which a plain C
// string would end.
const std::string kOurs("\x02\x00\x00\x00\x00\x01", 6);
const std::string kTheirs("\x02\x00\x00\x00\x00\x02", 6);

void Put(Bytes& b, std::initializer_list<int> values) {
  for (int v : values) b.push_back(static_cast<std::byte>(v));
}
void Put16(Bytes& b, int v) { Put(b, {(v >> 8) & 0xff, v & 0xff}); }

Bytes Ether(const std::string& src, int type) {
  // The first six bytes are the destination, here broadcast. The source follows at byte 6, where
  // ParseFrame compares it.
  Bytes b(6, std::byte{0xff});
  for (char c : src) b.push_back(static_cast<std::byte>(c));
  Put16(b, type);
  return b;
}

// An IPv4 header of `ihl` words to 203.0.113.7 (options zero-filled), total length 60.
Bytes IPv4(int protocol, int ihl = 5, int fragment = 0) {
  Bytes b;
  // Version 4 in the high half of the byte, the header length in words in the low half.
  Put(b, {0x40 | ihl, 0});
  Put16(b, 60);
  Put(b, {0, 0});
  Put16(b, fragment);
  Put(b, {64, protocol, 0, 0, 192, 0, 2, 10, 203, 0, 113, 7});
  // With `ihl` 4 the field claims 16 bytes, but the 20 written stay. The frame is then refused for
  // its length field, not for being too short.
  b.resize(static_cast<std::size_t>(ihl) * 4 < 20 ? 20 : static_cast<std::size_t>(ihl) * 4);
  return b;
}

Bytes IPv6(int next_header) {
  Bytes b;
  Put(b, {0x60, 0, 0, 0});
  // The payload length. With the 40-byte header it gives the 72 the IPv6 cases expect.
  Put16(b, 32);
  Put(b, {next_header, 64});
  b.resize(8 + 16);  // source left zero
  Put(b, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  return b;
}

// Eight bytes, a whole UDP header, so a Query joined after it starts where the parser looks for
// one. The TCP cases use it as well, since just the first four bytes matter there.
Bytes Ports(int src, int dst) {
  Bytes b;
  Put16(b, src);
  Put16(b, dst);
  Put(b, {0, 40, 0, 0});  // the rest of a UDP header
  return b;
}

// A DNS query for `labels` (type A, class IN).
Bytes Query(std::initializer_list<std::string> labels) {
  Bytes b;
  // The twelve header bytes; the 0, 1 at positions 4 and 5 say that one question follows.
  Put(b, {0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0});
  for (const auto& l : labels) {
    Put(b, {static_cast<int>(l.size())});
    for (char c : l) b.push_back(static_cast<std::byte>(c));
  }
  // A zero length ends the name, then come two bytes each of type and class.
  Put(b, {0, 0, 1, 0, 1});
  return b;
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// `name` becomes the test's name, and an empty `want` means the frame must be dropped.
struct FrameCase {
  std::string name;
  Bytes frame;
  std::optional<leakcheck::OutPacket> want;
};

class ParseFrameTest : public ::testing::TestWithParam<FrameCase> {};

TEST_P(ParseFrameTest, KeepsWhatThisInterfaceSent) {
  const auto& c = GetParam();
  // The 7 nanoseconds must come back unchanged as the packet's At, which Packet sets to 7.
  EXPECT_EQ(ParseFrame(c.frame, kOurs, std::chrono::nanoseconds(7)), c.want);
}

// The default empty name is what each case without a readable DNS query expects.
leakcheck::OutPacket Packet(std::string dst, int src_port, std::string proto, int bytes, std::string qname = "") {
  return {.At = 7, .Dst = std::move(dst), .SrcPort = static_cast<std::uint16_t>(src_port), .Proto = std::move(proto),
          .Bytes = bytes, .QName = std::move(qname)};
}

// The fragment cases differ in one field. 0x00b9 is a nonzero offset, so the port and query bytes
// present are taken as payload and the port is 0. 0x2000 is just the flag for more fragments, with
// offset zero, so ports and name are read. MulticastDNSPort carries a valid query, but to port
// 5353, so it gives no name.
INSTANTIATE_TEST_SUITE_P(
    Frames, ParseFrameTest,
    ::testing::Values(
        FrameCase{"TCP", Join({Ether(kOurs, 0x0800), IPv4(6), Ports(50000, 443)}), Packet("203.0.113.7:443", 50000, "tcp", 60)},
        FrameCase{"Received", Join({Ether(kTheirs, 0x0800), IPv4(6), Ports(50000, 443)}), std::nullopt},
        FrameCase{"ARP", Join({Ether(kOurs, 0x0806), IPv4(6)}), std::nullopt},
        FrameCase{"ShortEthernet", Bytes(13), std::nullopt},
        FrameCase{"HeaderLengthFour", Join({Ether(kOurs, 0x0800), IPv4(17, 4), Ports(1, 2)}), std::nullopt},
        FrameCase{"Options", Join({Ether(kOurs, 0x0800), IPv4(17, 6), Ports(5000, 123)}), Packet("203.0.113.7:123", 5000, "udp", 60)},
        FrameCase{"LaterFragment", Join({Ether(kOurs, 0x0800), IPv4(17, 5, 0x00b9), Ports(5000, 53), Query({"example", "com"})}),
                  Packet("203.0.113.7:0", 0, "udp", 60)},
        FrameCase{"FirstFragment", Join({Ether(kOurs, 0x0800), IPv4(17, 5, 0x2000), Ports(5000, 53), Query({"a"})}),
                  Packet("203.0.113.7:53", 5000, "udp", 60, "a")},
        FrameCase{"DNSName", Join({Ether(kOurs, 0x0800), IPv4(17), Ports(5353, 53), Query({"Example", "COM"})}),
                  Packet("203.0.113.7:53", 5353, "udp", 60, "example.com")},
        FrameCase{"MulticastDNSPort", Join({Ether(kOurs, 0x0800), IPv4(17), Ports(5353, 5353), Query({"Example", "COM"})}),
                  Packet("203.0.113.7:5353", 5353, "udp", 60)},
        FrameCase{"ShortTransport", Join({Ether(kOurs, 0x0800), IPv4(6), Bytes(3)}), Packet("203.0.113.7:0", 0, "tcp", 60)},
        FrameCase{"ICMP", Join({Ether(kOurs, 0x0800), IPv4(1), Bytes(8)}), Packet("203.0.113.7:0", 0, "icmp", 60)},
        FrameCase{"OtherProtocol", Join({Ether(kOurs, 0x0800), IPv4(47), Bytes(8)}), Packet("203.0.113.7:0", 0, "other", 60)},
        FrameCase{"ICMPv6", Join({Ether(kOurs, 0x86DD), IPv6(58), Bytes(8)}), Packet("[2001:db8::1]:0", 0, "icmp", 72)},
        FrameCase{"IPv6UDP", Join({Ether(kOurs, 0x86DD), IPv6(17), Ports(40000, 443)}), Packet("[2001:db8::1]:443", 40000, "udp", 72)},
        FrameCase{"IPv6FragmentHeader", Join({Ether(kOurs, 0x86DD), IPv6(44), Bytes(8)}), Packet("[2001:db8::1]:0", 0, "other", 72)},
        FrameCase{"ShortIPv6", Join({Ether(kOurs, 0x86DD), Bytes(39)}), std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(ParseFrameHardwareTest, AnAddressOfAnotherLengthKeepsNothing) {
  const Bytes frame = Join({Ether(kOurs, 0x0800), IPv4(6), Ports(1, 2)});
  // The five bytes match the start of the frame's source, so a comparison of that prefix alone
  // would accept the frame.
  EXPECT_EQ(ParseFrame(frame, kOurs.substr(0, 5), {}), std::nullopt);
}

TEST(FirstQuestionTest, NamesThatCannotBeReadGiveNothing) {
  EXPECT_EQ(FirstQuestion(Query({"Example", "COM"})), "example.com");
  Bytes cut = Query({"example", "com"});
  // Of the last four bytes one is left. The name itself is complete, but the result must still be
  // empty.
  cut.resize(cut.size() - 3);  // the capture ended inside the question's type
  EXPECT_EQ(FirstQuestion(cut), "");
  Bytes no_questions = Query({"a"});
  // Byte 5 is the low half of the question count, which turns from 1 to 0.
  no_questions[5] = std::byte{0};
  EXPECT_EQ(FirstQuestion(no_questions), "");
  Bytes pointer = Query({"a"});
  // Byte 12 is the length of the first label. 0xc0 is above 63 and marks a pointer.
  pointer[12] = std::byte{0xc0};
  EXPECT_EQ(FirstQuestion(pointer), "");
  // One byte short of the DNS header.
  EXPECT_EQ(FirstQuestion(Bytes(11)), "");
}

// A record as the capture device writes it: 20 header bytes, the frame, padding to 4.
Bytes Record(const Bytes& frame, std::uint32_t caplen_field) {
  // The length field comes from the argument, not from the frame, so a record can claim more bytes
  // than it has.
  Bytes b(20);
  std::uint16_t hdrlen = 20;
  std::memcpy(b.data() + 8, &caplen_field, 4);
  std::memcpy(b.data() + 16, &hdrlen, 2);
  b.insert(b.end(), frame.begin(), frame.end());
  while (b.size() % 4 != 0) b.push_back(std::byte{0});
  return b;
}

TEST(WalkRecordsTest, WalksAlignedRecordsAndStopsAtOneRunningPastTheRead) {
  const Bytes a(15, std::byte{1});
  const Bytes b(18, std::byte{2});
  const Bytes c(4, std::byte{3});
  // The records begin at 0, 36 and 76, since 35 rounds up to 36 and 38 to 40. The third claims
  // 4000 bytes, which ends the walk, so the valid fourth one is not reported.
  Bytes read = Join({Record(a, 15), Record(b, 18), Record(c, 4000), Record(a, 15)});
  std::vector<std::size_t> sizes;
  WalkRecords(read, [&](std::span<const std::byte> frame) {
    sizes.push_back(frame.size());
    // Each frame is filled with a single value, so equal ends show that the slice did not take in
    // header or padding bytes.
    EXPECT_EQ(frame[0], frame[frame.size() - 1]);
  });
  EXPECT_EQ(sizes, (std::vector<std::size_t>{15, 18}));
}

TEST(WalkRecordsTest, AShortTailIsNoRecord) {
  // The first record fills 36 bytes exactly; the 19 left over are one fewer than a record header.
  Bytes read = Join({Record(Bytes(16, std::byte{1}), 16), Bytes(19)});
  int frames = 0;
  WalkRecords(read, [&](std::span<const std::byte>) { ++frames; });
  EXPECT_EQ(frames, 1);
}

}  // namespace
}  // namespace trelm::leakhelper
