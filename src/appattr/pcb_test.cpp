/*
 * Tests the socket-list parser on byte lists built in memory, then the choice of owner and the
 * path taken from an argument record. ListBuilder appends records one after another at fixed
 * offsets, written here as plain numbers, so the tests do not share the parser's constants. Its
 * methods return the builder, so a list reads in the order in which the parser meets its records.
 */
#include "appattr/pcb.h"

#include <cstring>

#include <gtest/gtest.h>

namespace trelm::appattr {
namespace {

// Socket-list bytes in the macOS layout, record by record.
class ListBuilder {
 public:
  // The header's first four bytes hold its own length, which is where the parser starts its walk.
  explicit ListBuilder(std::uint32_t header = 24) {
    bytes_.resize(header);
    Put32(0, header);
  }
  ListBuilder& Inpcb(std::uint32_t length, std::uint16_t local, std::uint16_t remote,
                     std::uint8_t vflag = 0x1, std::uint32_t flags = 0,
                     std::array<std::uint8_t, 4> laddr = {192, 0, 2, 7},
                     std::array<std::uint8_t, 4> raddr = {203, 0, 113, 9}) {
    const std::size_t at = Record(length, 0x10);
    // The ports end at byte 20, so a shorter record has no room for them and keeps only its header
    // and zeros.
    if (length >= 20) {
      // Ports are written high byte first, as the parser reads them: 443 is 0x01bb and becomes 01,
      // bb. The remote port comes before the local one.
      bytes_[at + 16] = remote >> 8;
      bytes_[at + 17] = remote & 0xff;
      bytes_[at + 18] = local >> 8;
      bytes_[at + 19] = local & 0xff;
    }
    // The local address takes bytes 76 to 79, which makes 80 the shortest length that holds every
    // field written here.
    if (length >= 80) {
      Put32(at + 36, flags);
      bytes_[at + 44] = vflag;
      std::memcpy(&bytes_[at + 60], raddr.data(), 4);
      std::memcpy(&bytes_[at + 76], laddr.data(), 4);
    }
    return *this;
  }
  ListBuilder& Socket(std::uint32_t length, std::int32_t last, std::int32_t epid) {
    const std::size_t at = Record(length, 0x1);
    // The second id takes bytes 72 to 75. A record of 72 bytes therefore carries no ids, which one
    // case below relies on.
    if (length >= 76) {
      Put32(at + 68, static_cast<std::uint32_t>(last));
      Put32(at + 72, static_cast<std::uint32_t>(epid));
    }
    return *this;
  }
  ListBuilder& Other(std::uint32_t length, std::uint32_t kind) {
    Record(length, kind);
    return *this;
  }
  // A record header claiming `length` with only what is actually written.
  ListBuilder& Raw(std::uint32_t length, std::uint32_t kind) {
    // Unlike Record, this adds only the 8 header bytes whatever length they claim, so a list can
    // contain a false length.
    const std::size_t at = bytes_.size();
    bytes_.resize(at + 8);
    Put32(at, length);
    Put32(at + 4, kind);
    return *this;
  }
  std::vector<std::uint8_t> bytes() const { return bytes_; }

 private:
  std::size_t Record(std::uint32_t length, std::uint32_t kind) {
    const std::size_t at = bytes_.size();
    // The space is rounded up to 8 bytes, as in the parser's step, while the length field keeps
    // the exact value: 20 takes 24 bytes. New bytes are zero.
    bytes_.resize(at + ((length + 7) & ~7u));
    Put32(at, length);
    Put32(at + 4, kind);
    // An offset rather than a pointer, because a later resize may move the buffer.
    return at;
  }
  void Put32(std::size_t at, std::uint32_t v) { std::memcpy(&bytes_[at], &v, 4); }
  std::vector<std::uint8_t> bytes_;
};

base::IPAddr V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return base::IPAddr::From4({a, b, c, d});
}

TEST(ParsePcbList, HeaderErrors) {
  // One byte under the minimum of 24.
  EXPECT_EQ(ParsePcbList(std::vector<std::uint8_t>(23)).error().message(), "pcblist too short");
  EXPECT_TRUE(base::Is(ParsePcbList(std::vector<std::uint8_t>(23)).error(), ErrShortPcbList));
  // The header fills the whole list, so the walk finds no record and the result is an empty list,
  // not an error.
  auto exact = ParsePcbList(ListBuilder(24).bytes());
  ASSERT_TRUE(exact);
  EXPECT_TRUE(exact->empty());
  auto four = ListBuilder(24).bytes();
  // Changes the low byte of a little-endian length, turning 24 into 4, which is below the 8 bytes
  // of a record header.
  four[0] = 4;
  EXPECT_EQ(ParsePcbList(four).error().message(), "pcblist header length 4 out of range");
  auto over = ListBuilder(24).bytes();
  // One more than the 24 bytes present, so the records would start past the end.
  over[0] = 25;
  EXPECT_EQ(ParsePcbList(over).error().message(), "pcblist header length 25 out of range");
}

TEST(ParsePcbList, TcpListWithSkippedKindsAndBoundFlag) {
  // The skipped kinds stand after a complete pair, and so must neither add a socket nor disturb
  // the next pair. The flag 0x4000 on the first record has to come back as BoundToInterface; the
  // second has no flag, no peer and a last process id of 0.
  const auto list = ListBuilder()
                        .Inpcb(104, 50123, 443, 0x1, 0x4000)
                        .Socket(88, 700, 701)
                        .Other(16, 0x8)
                        .Other(40, 0x20)
                        .Inpcb(104, 5353, 0, 0x1, 0, {0, 0, 0, 0}, {0, 0, 0, 0})
                        .Socket(88, 0, 900)
                        .Other(24, 0x3)  // the trailing generation record
                        .bytes();
  auto got = ParsePcbList(list);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  // The fields are positional: local port, remote port, last process, effective process, local
  // address, remote address, bound flag.
  EXPECT_EQ((*got)[0], (PCB{50123, 443, 700, 701, V4(192, 0, 2, 7), V4(203, 0, 113, 9), true}));
  EXPECT_EQ((*got)[1], (PCB{5353, 0, 0, 900, V4(0, 0, 0, 0), V4(0, 0, 0, 0), false}));
}

// The UDP list has no TCP control blocks; its buffer and statistics records are skipped.
TEST(ParsePcbList, UdpListWithBufferAndStatsRecords) {
  const auto list = ListBuilder()
                        .Inpcb(104, 5353, 0, 0x1, 0, {0, 0, 0, 0}, {0, 0, 0, 0})
                        .Socket(88, 310, 311)
                        .Other(32, 0x2)
                        .Other(32, 0x4)
                        .Other(48, 0x8)
                        .Inpcb(104, 40000, 53, 0x1, 0x4000)
                        .Socket(88, 0, 320)
                        .Other(32, 0x2)
                        .Other(32, 0x4)
                        .Other(48, 0x8)
                        .Other(24, 0x3)
                        .bytes();
  auto got = ParsePcbList(list);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0], (PCB{5353, 0, 310, 311, V4(0, 0, 0, 0), V4(0, 0, 0, 0), false}));
  // The last process id of 0 is kept as it is; passing over it is left to ChooseOwner.
  EXPECT_EQ((*got)[1], (PCB{40000, 53, 0, 320, V4(192, 0, 2, 7), V4(203, 0, 113, 9), true}));
}

TEST(ParsePcbList, ShortAndForeignRecords) {
  struct Case {
    const char* name;
    ListBuilder list;
    std::vector<PCB> want;
  };
  // The bound flag is read before the IP version is checked, so a socket that is not IPv4 keeps it
  // and loses only its addresses.
  const PCB v6{8080, 55000, 12, 13, {}, {}, true};
  // A 40-byte record ends before the addresses, so ReadInpcb stops after the ports and the rest
  // keeps its defaults.
  const PCB short_inp{1000, 2000, 3, 4, {}, {}, false};
  const PCB second{2, 1, 5, 6, V4(192, 0, 2, 7), V4(203, 0, 113, 9), false};
  // The ports come from Inpcb(104, 1, 9) and the ids from a socket record with 7 and 8. Several
  // cases expect exactly this one socket, to show that a bad record beside it changes nothing.
  const PCB completed{1, 9, 7, 8, V4(192, 0, 2, 7), V4(203, 0, 113, 9), false};
  // In the short socket case the 72-byte record is passed over and the pending ports wait for the
  // 80-byte one. In the last case the record claims 104 bytes with only 8 left, which ends the
  // walk but keeps the socket already found.
  Case cases[] = {
      {"inpcb without socket", ListBuilder().Inpcb(104, 1, 2), {}},
      {"two inpcbs in a row keep the second",
       ListBuilder().Inpcb(104, 1, 2).Inpcb(104, 2, 1).Socket(88, 5, 6), {second}},
      {"short socket record leaves the pcb pending",
       ListBuilder().Inpcb(104, 1, 9).Socket(72, 1, 1).Socket(80, 7, 8), {completed}},
      {"socket without pcb", ListBuilder().Socket(88, 1, 1), {}},
      {"IPv6 socket has no addresses",
       ListBuilder().Inpcb(104, 8080, 55000, 0x2, 0x4000).Socket(88, 12, 13), {v6}},
      {"inpcb of 20 to 79 bytes gives ports and pids",
       ListBuilder().Inpcb(40, 1000, 2000).Socket(88, 3, 4), {short_inp}},
      {"inpcb under 20 bytes changes nothing",
       ListBuilder().Inpcb(104, 1, 9).Inpcb(16, 5, 5).Socket(80, 7, 8), {completed}},
      {"record length below 8 ends the list",
       ListBuilder().Inpcb(104, 1, 9).Socket(80, 7, 8).Raw(4, 0x10).Inpcb(104, 1, 2), {completed}},
      {"record running past the end ends the list",
       ListBuilder().Inpcb(104, 1, 9).Socket(80, 7, 8).Raw(104, 0x10), {completed}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParsePcbList(c.list.bytes());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ChooseOwner, EffectiveOwnerFirstThenLastUser) {
  // Only 10 and 20 are alive, so 30 and 40 stand for processes that have ended.
  const auto alive = [](std::int32_t pid) { return pid == 10 || pid == 20; };
  struct Case {
    // {30, 20, 20} falls back to the last user because the effective owner is gone, and {-1, 0, 0}
    // has no positive id to try.
    std::int32_t epid, last, want;
  } cases[] = {{10, 20, 10}, {0, 20, 20}, {30, 20, 20}, {30, 40, 0}, {-1, 0, 0}};
  for (const Case& c : cases) {
    PCB pcb;
    pcb.EPID = c.epid;
    pcb.LastPID = c.last;
    EXPECT_EQ(ChooseOwner(pcb, alive), c.want) << c.epid << "/" << c.last;
  }
}

TEST(ExecPathFromProcArgs, PathUpToItsNul) {
  using namespace std::string_literals;
  // The s suffix keeps the embedded NUL bytes; a string made from a plain literal would end at the
  // first one. The arguments after the path are ignored.
  EXPECT_EQ(ExecPathFromProcArgs("\3\0\0\0/usr/bin/tool\0\0\0tool\0-x\0"s), "/usr/bin/tool");
  // Just the count, with nothing after it in which to find a NUL.
  EXPECT_EQ(ExecPathFromProcArgs("\1\0\0\0"s), "");
  // Too short even for the 4-byte count.
  EXPECT_EQ(ExecPathFromProcArgs("\1\0\0"s), "");
  // The NUL directly after the count makes the path empty, and the text behind it is not taken
  // instead.
  EXPECT_EQ(ExecPathFromProcArgs("\1\0\0\0\0/x\0"s), "");
  // Without a NUL the path may have been cut off, so no part of it is returned.
  EXPECT_EQ(ExecPathFromProcArgs("\1\0\0\0/no/terminator"s), "");
}

}  // namespace
}  // namespace trelm::appattr
