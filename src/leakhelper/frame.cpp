/*
 * Turns the raw bytes of a capture read into outbound packet records. WalkRecords cuts a read into
 * frames and hands each to a callback; ParseFrame takes one frame, checks its sender, reads the IP
 * header through IPv4 or IPv6 into a common IPView, and adds ports and, for DNS queries, the name
 * found by FirstQuestion. Nothing is kept between calls. The input may be cut short at any byte,
 * so lengths are checked before the bytes they cover are read.
 */
#include "leakhelper/frame.h"

#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "base/ip_addr.h"
#include "base/strings.h"

namespace trelm::leakhelper {
namespace {

// Enough to cover the two fields WalkRecords reads, the later of which ends at byte 18.
constexpr std::size_t kRecordHeaderMin = 20;
constexpr std::size_t kIPv4HeaderMin = 20;
constexpr std::size_t kIPv6HeaderLen = 40;
constexpr std::size_t kUDPHeaderLen = 8;
constexpr std::size_t kDNSHeaderLen = 12;
constexpr std::size_t kMaxNameLen = 255;

// Does no bounds check: the caller must have made sure that `at`, and for Big16 also `at + 1`,
// lies inside the span.
std::uint8_t Byte(std::span<const std::byte> b, std::size_t at) { return static_cast<std::uint8_t>(b[at]); }
// Network byte order, high byte first: 0x08 0x00 gives 0x0800 on any host.
std::uint16_t Big16(std::span<const std::byte> b, std::size_t at) {
  return static_cast<std::uint16_t>((Byte(b, at) << 8) | Byte(b, at + 1));
}

std::string_view Proto(std::uint8_t number) {
  switch (number) {
    // 1 is ICMP and 58 is ICMPv6; both get the same name.
    case 1:
    case 58:
      return "icmp";
    case 6:
      return "tcp";
    case 17:
      return "udp";
    default:
      return "other";
  }
}

// Where the IP header says the packet goes, and where its transport part begins.
struct IPView {
  base::IPAddr dst;
  std::uint8_t protocol = 0;
  // The packet's length as its header states it, IP header included, which can be more than was
  // captured.
  std::int64_t bytes = 0;
  // A view into the caller's frame, not a copy. It can be shorter than a transport header, or
  // empty.
  std::span<const std::byte> transport;
  bool later_fragment = false;
};

std::optional<IPView> IPv4(std::span<const std::byte> ip) {
  if (ip.size() < kIPv4HeaderMin) return std::nullopt;
  // The low four bits count 32-bit words: 5 means 20 bytes, 6 means 24 with options. Less than 20,
  // or more than was captured, rejects the packet, which also keeps the subspan below in range.
  const std::size_t header = static_cast<std::size_t>(Byte(ip, 0) & 0x0f) * 4;
  if (header < kIPv4HeaderMin || header > ip.size()) return std::nullopt;
  std::array<std::uint8_t, 4> dst{};
  std::memcpy(dst.data(), ip.data() + 16, 4);
  return IPView{.dst = base::IPAddr::From4(dst),
                .protocol = Byte(ip, 9),
                .bytes = Big16(ip, 2),
                .transport = ip.subspan(header),
                .later_fragment = (Big16(ip, 6) & 0x1fff) != 0};
}

// Extension headers are not followed. The protocol is the first next-header value, so a packet
// that starts with a fragment header (44) ends up as "other" without ports. The length field
// leaves out the fixed header, so 40 is added: 32 gives 72.
std::optional<IPView> IPv6(std::span<const std::byte> ip) {
  if (ip.size() < kIPv6HeaderLen) return std::nullopt;
  std::array<std::uint8_t, 16> dst{};
  std::memcpy(dst.data(), ip.data() + 24, 16);
  return IPView{.dst = base::IPAddr::From16(dst),
                .protocol = Byte(ip, 6),
                .bytes = static_cast<std::int64_t>(Big16(ip, 4)) + 40,
                .transport = ip.subspan(kIPv6HeaderLen)};
}

std::string Destination(const base::IPAddr& addr, std::uint16_t port) {
  // The brackets keep the colons of an IPv6 address apart from the one before the port.
  return addr.Is6() ? fmt::format("[{}]:{}", addr.String(), port) : fmt::format("{}:{}", addr.String(), port);
}

}  // namespace

void WalkRecords(std::span<const std::byte> read, const std::function<void(std::span<const std::byte>)>& frame) {
  std::size_t at = 0;
  while (read.size() - at >= kRecordHeaderMin) {
    std::uint32_t caplen = 0;
    std::uint16_t hdrlen = 0;
    // Copied with memcpy because the position need not suit the type's alignment. Unlike the
    // packet fields, these two are in the host's byte order.
    std::memcpy(&caplen, read.data() + at + 8, 4);
    std::memcpy(&hdrlen, read.data() + at + 16, 2);
    const std::size_t start = at + hdrlen;
    // Comparing with what is left, after `start` is known to be in range, avoids a subtraction
    // that would wrap below zero.
    if (start > read.size() || caplen > read.size() - start) return;
    frame(read.subspan(start, caplen));
    // Records start at multiples of four: a 20-byte header with 15 bytes of frame takes 35,
    // rounded up to 36. A step of zero would repeat the same record forever, so it ends the walk.
    const std::size_t next = (static_cast<std::size_t>(hdrlen) + caplen + 3) & ~std::size_t{3};
    if (next == 0) return;
    at += next;
    // The rounding can step past the end when the last record has no padding; without this return
    // the subtraction in the loop condition would wrap.
    if (at > read.size()) return;
  }
}

std::optional<leakcheck::OutPacket> ParseFrame(std::span<const std::byte> frame, std::string_view hardware_address,
                                               std::chrono::nanoseconds since_start) {
  // The size test comes first because the sender's address is read from bytes 6 to 11 and the type
  // from 12 and 13.
  if (frame.size() < kEtherHeaderLen || hardware_address.size() != 6 ||
      std::memcmp(frame.data() + 6, hardware_address.data(), 6) != 0) {
    return std::nullopt;
  }
  const std::uint16_t type = Big16(frame, 12);
  const auto ip_part = frame.subspan(kEtherHeaderLen);
  std::optional<IPView> ip;
  if (type == kEtherTypeIPv4) ip = IPv4(ip_part);
  if (type == kEtherTypeIPv6) ip = IPv6(ip_part);
  if (!ip) return std::nullopt;

  leakcheck::OutPacket packet{.At = since_start.count(), .Proto = std::string(Proto(ip->protocol)), .Bytes = ip->bytes};
  std::uint16_t dst_port = 0;
  // TCP and UDP both begin with source and destination port, so four bytes are enough. A later
  // fragment has payload in that place; its ports stay 0, as they do for other protocols.
  const bool ported = (ip->protocol == 6 || ip->protocol == 17) && !ip->later_fragment && ip->transport.size() >= 4;
  if (ported) {
    packet.SrcPort = Big16(ip->transport, 0);
    dst_port = Big16(ip->transport, 2);
  }
  if (ported && ip->protocol == 17 && dst_port == 53 && ip->transport.size() > kUDPHeaderLen) {
    packet.QName = FirstQuestion(ip->transport.subspan(kUDPHeaderLen));
  }
  packet.Dst = Destination(ip->dst, dst_port);
  return packet;
}

std::string FirstQuestion(std::span<const std::byte> message) {
  // Bytes 4 and 5 hold the number of questions.
  if (message.size() < kDNSHeaderLen || Big16(message, 4) == 0) return {};
  std::string name;
  std::size_t at = kDNSHeaderLen;
  for (;;) {
    if (at >= message.size()) return {};
    const std::uint8_t length = Byte(message, at++);
    if (length == 0) break;
    // A question's name has no earlier name to point to; a pointer or a reserved label type
    // means the message is not one we can read.
    if (length > 63 || message.size() - at < length) return {};
    name.append(reinterpret_cast<const char*>(message.data() + at), length);
    name += '.';
    if (name.size() > kMaxNameLen) return {};
    at += length;
  }
  if (message.size() - at < 4) return {};  // the type and class must have been captured too
  // Each label added a dot, so "example" and "com" gave "example.com." and lose the last one. The
  // root name has no labels and stays empty, the same result as a message that does not parse.
  if (name.ends_with('.')) name.pop_back();
  return base::ToLower(name);
}

}  // namespace trelm::leakhelper
