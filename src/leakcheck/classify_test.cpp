/*
 * Checks the order of the classifier's rules with packets that often fit more than one class. One
 * canary and one server serve the whole table, and a flag per case decides whether the server is
 * known.
 */
#include "leakcheck/classify.h"

#include <gtest/gtest.h>

namespace trelm::leakcheck {
namespace {

// The defaults describe an ordinary UDP packet whose source port, 40000, is not the canary's
// 41000, so a case matches the canary's flow only when it passes that port.
OutPacket To(std::string dst, std::string proto = "udp", std::string qname = {},
             std::uint16_t srcPort = 40000) {
  return OutPacket{.At = 0, .Dst = std::move(dst), .SrcPort = srcPort, .Proto = std::move(proto),
                   .Bytes = 60, .QName = std::move(qname)};
}

TEST(ClassifyOutboundTest, FirstMatchWins) {
  const base::IPAddr server = *base::ParseAddr("203.0.113.7");
  CanaryMarks canary;
  canary.QNames = {"canary.trelm.test"};
  canary.Flows = {{.Proto = "tcp", .Port = 41000, .Dst = *base::ParseAddr("198.51.100.20")}};
  struct Case {
    OutPacket packet;
    bool withServer;
    PacketClass want;
  };
  const Case cases[] = {
      {To("8.8.8.8:53", "udp", "canary.trelm.test"), true, PacketClass::ClassCanary},
      {To("[::ffff:198.51.100.20]:443", "tcp", "", 41000), true, PacketClass::ClassCanary},
      {To("198.51.100.20:443", "tcp", "", 0), true, PacketClass::ClassOtherPublic},
      {To("192.168.1.1:53", "udp", "example.com"), true, PacketClass::ClassPlainDNS},
      {To("203.0.113.7:53", "udp", "example.com"), true, PacketClass::ClassTunnel},
      {To("203.0.113.7:53", "udp", "example.com"), false, PacketClass::ClassPlainDNS},
      {To("192.168.1.1:80", "tcp"), true, PacketClass::ClassLocal},
      {To("[fe80::1]:53", "udp"), true, PacketClass::ClassLocal},
      {To("[::ffff:203.0.113.7]:443", "tcp"), true, PacketClass::ClassTunnel},
      {To("1.1.1.1:53", "tcp"), true, PacketClass::ClassPlainDNS},
      {To("1.1.1.1:443", "tcp"), true, PacketClass::ClassOtherPublic},
      {To("[2001:db8::1]:443", "tcp"), true, PacketClass::ClassIPv6Public},
      {To("[fd00::1]:443", "tcp"), true, PacketClass::ClassLocal},
      {To("100.64.0.1:443", "tcp"), true, PacketClass::ClassLocal},
      {To("garbage", "other"), true, PacketClass::ClassLocal},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClassifyOutbound(c.packet, c.withServer ? std::optional(server) : std::nullopt, canary),
              c.want)
        << c.packet.Dst << " " << c.packet.QName;
  }
}

}  // namespace
}  // namespace trelm::leakcheck
