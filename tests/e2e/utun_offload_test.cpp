// The offloaded utun device in a namespace of the test's own. Writing: a 64 KiB TCP segment
// with no checksum goes into one device and the system forwards it out of a plain one, where
// it must arrive cut at the MTU with every checksum right and every byte in order. Reading:
// the system's own TCP sends through the device, which yields segments beyond the MTU.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "platform/utun.h"
#include "support/netns.h"

namespace trelm {
namespace {

using testsupport::NetNamespace;
using Bytes = std::vector<std::uint8_t>;

// Both devices are opened with this MTU. A packet leaving the plain device may not exceed it, and
// a segment read from the offloaded one must.
constexpr int kMtu = 1500;
constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kSyn = 0x02;
constexpr std::uint8_t kAck = 0x10;
// Bounds each wait for a single packet, and separately the loop that queues the first data.
constexpr auto kWait = std::chrono::seconds(5);

// Adds the bytes up as big-endian 16-bit words and leaves the carries in the upper half for Fold.
// An odd last byte counts as the high half of a word: 01 02 03 gives 0x0102 + 0x0300 = 0x0402. A
// 64 KiB packet has 32768 words, so 32 bits cannot overflow.
std::uint32_t SumWords(const std::uint8_t* bytes, std::size_t size) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < size; i += 2) {
    sum += std::uint32_t{bytes[i]} << 8 | (i + 1 < size ? bytes[i + 1] : 0);
  }
  return sum;
}

// Adding the carries back can carry once more, hence the loop: 0x1ffff becomes 0x10000 and then 1.
std::uint16_t Fold(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

// Writes the low 16 bits in network byte order and drops whatever lies above them. The buffer must
// already reach past at + 1.
void Put16(Bytes& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}

void Put32(Bytes& b, std::size_t at, std::uint32_t v) {
  Put16(b, at, v >> 16);
  Put16(b, at + 2, v & 0xffff);
}

// Reads back what Put32 writes; the caller makes sure that four bytes are there.
std::uint32_t Get32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 |
         std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// What Build needs to make a packet. An IPv4 address takes the first four bytes of its array. The
// size of options must be a multiple of 4, since the TCP header gives its own length in 4-byte
// words.
struct Segment {
  bool v6 = false;
  std::array<std::uint8_t, 16> src{}, dst{};
  std::uint16_t sport = 0, dport = 0;
  std::uint32_t seq = 0, ack = 0;
  std::uint8_t flags = kAck;
  Bytes options;
  Bytes payload;
};

// Holds for the packets built here, which have neither IPv4 options nor IPv6 extension headers.
std::size_t IpHeaderSize(bool v6) { return v6 ? 40 : 20; }

// The pseudo-header and segment sum of a TCP packet: 0xffff (folded) when its checksum is right.
std::uint16_t TcpSum(std::span<const std::uint8_t> packet) {
  const bool v6 = packet[0] >> 4 == 6;
  const std::size_t ip = v6 ? 40 : (packet[0] & 0x0f) * 4u;
  const std::uint32_t length = static_cast<std::uint32_t>(packet.size() - ip);
  // The length goes in as two 16-bit halves because the IPv6 pseudo-header has a 32-bit length.
  // For IPv4 the upper half is zero, so one formula serves both.
  std::uint32_t sum = kTcp + (length >> 16) + (length & 0xffff);
  // Source and destination lie side by side: 32 bytes from offset 8 in IPv6, 8 bytes from offset
  // 12 in IPv4.
  sum += v6 ? SumWords(packet.data() + 8, 32) : SumWords(packet.data() + 12, 8);
  return Fold(sum + SumWords(packet.data() + ip, packet.size() - ip));
}

// A whole IP packet; the TCP checksum is left 0 (the offloaded device fills it in).
Bytes Build(const Segment& s) {
  const std::size_t ip = IpHeaderSize(s.v6);
  const std::size_t tcp = 20 + s.options.size();
  // The buffer starts as zeros, so every field that is not set below, the TCP checksum among them,
  // stays 0.
  Bytes p(ip + tcp + s.payload.size());
  if (s.v6) {
    p[0] = 0x60;
    // IPv6 counts only what follows its 40-byte header, while the IPv4 total length below includes
    // the header.
    Put16(p, 4, static_cast<std::uint32_t>(tcp + s.payload.size()));
    p[6] = kTcp;
    p[7] = 64;
    std::memcpy(&p[8], s.src.data(), 16);
    std::memcpy(&p[24], s.dst.data(), 16);
  } else {
    p[0] = 0x45;
    Put16(p, 2, static_cast<std::uint32_t>(p.size()));
    p[8] = 64;
    p[9] = kTcp;
    std::memcpy(&p[12], s.src.data(), 4);
    std::memcpy(&p[16], s.dst.data(), 4);
    // Must come after the other header fields are set and while bytes 10 and 11 are still zero.
    // With the complement stored there, the whole header sums to 0xffff, which is what the
    // forwarding test checks.
    Put16(p, 10, static_cast<std::uint16_t>(~Fold(SumWords(p.data(), 20))));
  }
  Put16(p, ip, s.sport);
  Put16(p, ip + 2, s.dport);
  Put32(p, ip + 4, s.seq);
  Put32(p, ip + 8, s.ack);
  // The header length in 4-byte words goes into the upper four bits: 24 bytes with options give 6,
  // stored as 0x60.
  p[ip + 12] = static_cast<std::uint8_t>(tcp / 4 << 4);
  p[ip + 13] = s.flags;
  Put16(p, ip + 14, 65535);
  std::copy(s.options.begin(), s.options.end(), p.begin() + ip + 20);
  std::copy(s.payload.begin(), s.payload.end(), p.begin() + ip + tcp);
  return p;
}

// Puts the family header that utun expects in front of the packet. The family is a big-endian
// number small enough for the last byte, so the bytes before it stay zero.
Bytes Framed(const Bytes& packet) {
  Bytes frame(platform::kUtunHeaderSize);
  frame[3] = static_cast<std::uint8_t>(platform::UtunFamilyFor(packet));
  frame.insert(frame.end(), packet.begin(), packet.end());
  return frame;
}

// Tries the text as IPv6 and then as IPv4. An IPv4 address fills the first four bytes, the ones
// Build copies.
std::array<std::uint8_t, 16> Addr(const char* text) {
  std::array<std::uint8_t, 16> out{};
  if (::inet_pton(AF_INET6, text, out.data()) != 1) ::inet_pton(AF_INET, text, out.data());
  return out;
}

// Reads the next packet (without the family header), waiting at most kWait.
std::optional<Bytes> NextPacket(platform::Utun& utun) {
  Bytes frame(platform::kUtunHeaderSize + utun.max_packet());
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < until) {
    // Waiting in slices of 200 ms lets the loop look at its deadline again. A read that fails is
    // tried again until then.
    if (!utun.WaitReadable(std::chrono::milliseconds(200))) continue;
    auto got = utun.Read(frame);
    if (!got) continue;
    // The count that Read gives includes the family header, so the packet ends at that count from
    // the start of the frame.
    return Bytes(frame.begin() + platform::kUtunHeaderSize, frame.begin() + *got);
  }
  return std::nullopt;
}

// The next IPv4 TCP packet (the system also sends IPv6 router solicitations and the like).
std::optional<Bytes> NextTcp4(platform::Utun& utun) {
  // The limit keeps a steady stream of other packets from holding the test here.
  for (int i = 0; i < 16; ++i) {
    auto packet = NextPacket(utun);
    if (!packet) return std::nullopt;
    // 0x45 means IPv4 with a header of exactly 20 bytes, and 40 bytes hold both headers. Callers
    // rely on this when they read TCP fields at fixed offsets from 20.
    if (packet->size() >= 40 && (*packet)[0] == 0x45 && (*packet)[9] == kTcp) return packet;
  }
  return std::nullopt;
}

class UtunOffloadTest : public testing::Test {
 protected:
  void SetUp() override {
    testsupport::SkipUnlessRoot();
    if (IsSkipped()) return;
    auto ns = NetNamespace::Create();
    ASSERT_TRUE(ns) << ns.error().message();
    ns_ = std::move(*ns);
    // The devices are opened inside the namespace so that they belong to it. An assertion in the
    // lambda leaves only the lambda, which is why both pointers are checked again afterwards.
    ASSERT_TRUE(ns_->RunInside([&] {
      auto offloaded = platform::Utun::Open({.mtu = kMtu, .offload = true});
      ASSERT_TRUE(offloaded) << offloaded.error().message();
      offloaded_ = std::move(*offloaded);
      auto plain = platform::Utun::Open({.mtu = kMtu});
      ASSERT_TRUE(plain) << plain.error().message();
      plain_ = std::move(*plain);
    }));
    ASSERT_TRUE(offloaded_ && plain_);
    ASSERT_TRUE(offloaded_->offloaded()) << "this system has no TUN offloads";
    EXPECT_FALSE(plain_->offloaded());
    EXPECT_EQ(offloaded_->max_packet(), platform::kUtunMaxPacket);
    EXPECT_EQ(plain_->max_packet(), static_cast<std::size_t>(kMtu));
  }

  void Exec(std::vector<std::string> argv) {
    auto done = ns_->Exec(argv);
    ASSERT_TRUE(done) << done.error().message();
  }

  std::unique_ptr<NetNamespace> ns_;
  std::unique_ptr<platform::Utun> offloaded_;
  std::unique_ptr<platform::Utun> plain_;
};

TEST_F(UtunOffloadTest, WrittenSegmentsLeaveCutAtTheMtuWithTheirChecksumsFilled) {
  const std::string in = offloaded_->name();
  const std::string out = plain_->name();
  Exec({"sysctl", "-qw", "net.ipv4.ip_forward=1"});
  Exec({"sysctl", "-qw", "net.ipv6.conf.all.forwarding=1"});
  Exec({"ip", "addr", "add", "10.79.0.1/32", "dev", in});
  // The segments claim to come from this net. Routing it back to the device they enter by lets
  // them pass a reverse-path check.
  Exec({"ip", "route", "add", "10.79.9.0/24", "dev", in});
  Exec({"ip", "route", "add", "10.79.2.0/24", "dev", out});
  // Without duplicate address detection the address can be used at once.
  Exec({"ip", "-6", "addr", "add", "fd79::1/128", "dev", in, "nodad"});
  Exec({"ip", "-6", "route", "add", "fd79:9::/64", "dev", in});
  Exec({"ip", "-6", "route", "add", "fd79:2::/64", "dev", out});

  const struct {
    bool v6;
    // 60000 bytes must be cut into many packets. 1000 bytes fit into one, so there only the
    // checksum is left to fill in.
    std::size_t payload;
  } cases[] = {{false, 60000}, {true, 60000}, {false, 1000}, {true, 1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.v6 ? "IPv6 " : "IPv4 ") << c.payload);
    Segment s{.v6 = c.v6,
              .src = Addr(c.v6 ? "fd79:9::9" : "10.79.9.9"),
              .dst = Addr(c.v6 ? "fd79:2::5" : "10.79.2.5"),
              .sport = 4321,
              .dport = 80,
              .seq = 7000};
    // With i * 7 alone the bytes would repeat every 256. The second term shifts them, so byte 0 is
    // 0 and byte 256 is 1, and a piece out of place shows.
    for (std::size_t i = 0; i < c.payload; ++i) s.payload.push_back(static_cast<std::uint8_t>(i * 7 + i / 251));
    ASSERT_TRUE(offloaded_->Write(Framed(Build(s))));

    Bytes joined;
    std::uint32_t next_seq = s.seq;
    while (joined.size() < s.payload.size()) {
      auto packet = NextPacket(*plain_);
      ASSERT_TRUE(packet) << "after " << joined.size() << " bytes";
      ASSERT_LE(packet->size(), static_cast<std::size_t>(kMtu));
      const std::size_t ip = IpHeaderSize(c.v6);
      // The system sends packets of its own on this device; those of another protocol or family
      // are passed over. The protocol is byte 6 in IPv6 and byte 9 in IPv4.
      if ((*packet)[0] >> 4 != (c.v6 ? 6 : 4) || (*packet)[c.v6 ? 6 : 9] != kTcp) continue;
      if (!c.v6) {
        EXPECT_EQ(Fold(SumWords(packet->data(), 20)), 0xffff) << "IP checksum";
      }
      EXPECT_EQ(TcpSum(*packet), 0xffff) << "TCP checksum";
      // Each packet must begin where the one before ended. If the first carries 1460 bytes from
      // 7000, the next must start at 8460, so a gap, a repeat or a swap fails here.
      EXPECT_EQ(Get32(*packet, ip + 4), next_seq);
      const std::size_t tcp = ((*packet)[ip + 12] >> 4) * 4u;
      joined.insert(joined.end(), packet->begin() + ip + tcp, packet->end());
      next_seq = s.seq + static_cast<std::uint32_t>(joined.size());
    }
    // Compared as a bool, so a failure does not print tens of thousands of bytes.
    EXPECT_TRUE(joined == s.payload);
  }
}

TEST_F(UtunOffloadTest, PacketsTheDeviceCannotCarryAreRefused) {
  Segment s{.src = Addr("10.79.9.9"), .dst = Addr("10.79.2.5"), .sport = 1, .dport = 2};
  // With both headers the packet is 4040 bytes long, well over the plain device's 1500.
  s.payload.assign(4000, 0x5a);
  EXPECT_FALSE(plain_->Write(Framed(Build(s)))) << "larger than the MTU without offloads";
  Bytes udp = Build(s);
  udp[9] = 17;
  EXPECT_FALSE(offloaded_->Write(Framed(udp))) << "only TCP is cut at the MTU";
  // The payload alone reaches the limit, so the 40 bytes of headers take the packet over it.
  s.payload.assign(platform::kUtunMaxPacket, 0x5a);
  EXPECT_FALSE(offloaded_->Write(Framed(Build(s))));
}

TEST_F(UtunOffloadTest, ReadsYieldTheSystemsSegmentsBeyondTheMtu) {
  const std::string name = offloaded_->name();
  Exec({"ip", "addr", "add", "10.79.0.1/32", "dev", name});
  // No host answers at 10.79.3.5. The route brings its packets to the device, where the test plays
  // the far end.
  Exec({"ip", "route", "add", "10.79.3.0/24", "dev", name});

  Bytes sent(200000);
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i % 253);
  int fd = -1;
  // A socket belongs to the namespace it is created in, so the calls after this one can run
  // outside. It does not block because the test itself must answer the handshake: a blocking
  // connect would wait for a reply that the same thread has yet to write.
  ASSERT_TRUE(ns_->RunInside([&] { fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0); }));
  ASSERT_GE(fd, 0);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(80);
  ::inet_pton(AF_INET, "10.79.3.5", &peer.sin_addr);
  ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer);

  // The far end of the handshake, written by hand: SYN-ACK with an MSS of 1460.
  auto syn = NextTcp4(*offloaded_);
  ASSERT_TRUE(syn);
  ASSERT_EQ((*syn)[20 + 13] & kSyn, kSyn);
  // The ports are swapped from the SYN, whose source port is at bytes 20 and 21. A SYN takes up
  // one sequence number, so the ACK is its number plus one. The option bytes 05 b4 are 1460, the
  // MTU less 40 bytes of headers.
  Segment reply{.src = Addr("10.79.3.5"), .dst = Addr("10.79.0.1"), .sport = 80,
                .dport = static_cast<std::uint16_t>((*syn)[20] << 8 | (*syn)[21]),
                .seq = 1000, .ack = Get32(*syn, 24) + 1, .flags = kSyn | kAck,
                .options = {2, 4, 0x05, 0xb4}};
  ASSERT_TRUE(offloaded_->Write(Framed(Build(reply))));

  std::size_t queued = 0;
  const auto until = std::chrono::steady_clock::now() + kWait;
  // Until the system has taken in the SYN-ACK, send fails with EAGAIN or ENOTCONN and is tried
  // again. The loop ends with the first bytes accepted, which may be fewer than the whole buffer.
  while (queued == 0 && std::chrono::steady_clock::now() < until) {
    const ssize_t n = ::send(fd, sent.data() + queued, sent.size() - queued, MSG_NOSIGNAL);
    if (n > 0) queued += static_cast<std::size_t>(n);
    if (n < 0 && errno != EAGAIN && errno != ENOTCONN) break;
  }
  ASSERT_GT(queued, 0u);

  // The first flight: the ACK of the handshake may come first, then data.
  std::optional<Bytes> data;
  for (int i = 0; i < 4 && !data; ++i) {
    auto packet = NextTcp4(*offloaded_);
    ASSERT_TRUE(packet);
    const std::size_t tcp = ((*packet)[20 + 12] >> 4) * 4u;
    // A bare ACK ends with its TCP header; only a longer packet carries data.
    if (packet->size() > 20 + tcp) data = packet;
  }
  ::close(fd);
  ASSERT_TRUE(data);
  EXPECT_GT(data->size(), static_cast<std::size_t>(kMtu)) << "one segment of the system's";
  EXPECT_EQ((std::size_t{(*data)[2]} << 8 | (*data)[3]), data->size()) << "IP length";
  const std::size_t tcp = ((*data)[20 + 12] >> 4) * 4u;
  // The first data byte has the number after the SYN's, so this segment is the start of the stream
  // and can be compared with the start of sent.
  EXPECT_EQ(Get32(*data, 24), Get32(*syn, 24) + 1);
  EXPECT_TRUE(std::equal(data->begin() + 20 + tcp, data->end(), sent.begin()));
}

}  // namespace
}  // namespace trelm
