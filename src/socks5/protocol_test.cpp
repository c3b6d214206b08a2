/*
 * Checks the SOCKS5 UDP header code in both directions against headers written out byte by byte:
 * two reserved bytes, a fragment byte, an address type, the address and a big-endian port. Targets
 * that build are also parsed back, while the parsing tests start from hand-written bytes, so a
 * mistake made alike in both directions still shows. Failures are matched by their whole message,
 * so rewording an error breaks these tests.
 */
#include "socks5/protocol.h"

#include <gtest/gtest.h>

#include <string>

#include "base/error.h"
#include "socks5/conn.h"

namespace trelm::socks5::detail {
namespace {

// Appending value by value keeps zero bytes, at which a plain C string would end, and the cast
// turns 0xbb into one byte whether char is signed or not.
std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

TEST(BuildUDPDatagram, EncodesEachAddressType) {
  // 255 is the most the one-byte length field can express; RejectsBadTargets tries 256.
  const std::string name255(255, 'a');
  // Port 443 is 0x01bb, so it travels as 1, 0xbb. The IPv4-mapped target must come out as type 1
  // with four address bytes, not as type 4 with sixteen.
  struct Case {
    std::string target;
    std::string header;
  } cases[] = {
      {"192.0.2.1:443", Bytes({0, 0, 0, 1, 192, 0, 2, 1, 0x01, 0xbb})},
      {"[::ffff:192.0.2.1]:53", Bytes({0, 0, 0, 1, 192, 0, 2, 1, 0, 53})},
      {"[2001:db8::1]:65535",
       Bytes({0, 0, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff,
              0xff})},
      {"example.com:0", Bytes({0, 0, 0, 3, 11}) + "example.com" + Bytes({0, 0})},
      {name255 + ":80", Bytes({0, 0, 0, 3, 255}) + name255 + Bytes({0, 80})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto built = BuildUDPDatagram(c.target, "data");
    ASSERT_TRUE(built) << built.error().message();
    EXPECT_EQ(*built, c.header + "data");
    auto parsed = ParseUDPDatagram(*built);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->payload, "data");
  }
}

TEST(BuildUDPDatagram, EmptyPayloadIsHeaderOnly) {
  auto built = BuildUDPDatagram("10.0.0.1:7", "");
  ASSERT_TRUE(built);
  EXPECT_EQ(*built, Bytes({0, 0, 0, 1, 10, 0, 0, 1, 0, 7}));
}

TEST(BuildUDPDatagram, RejectsBadTargets) {
  // 65536 is one past the highest port accepted above. The last target has no colon at all, so it
  // fails while being split, with a different message from a bad port.
  struct Case {
    std::string target;
    std::string message;
  } cases[] = {
      {std::string(256, 'a') + ":80", "domain too long"},
      {"example.com:65536", "bad port \"65536\""},
      {"example.com:-1", "bad port \"-1\""},
      {"example.com:http", "bad port \"http\""},
      {"example.com", "address example.com: missing port in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto built = BuildUDPDatagram(c.target, "x");
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message(), c.message);
  }
}

TEST(ParseUDPDatagram, ReadsSenderAndPayload) {
  // The port bytes 0x1f, 0x90 are 31 * 256 + 144 = 8080.
  auto v4 = ParseUDPDatagram(Bytes({0, 0, 0, 1, 127, 0, 0, 1, 0x1f, 0x90}) + "hi");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->from.host, "127.0.0.1");
  EXPECT_EQ(v4->from.port, 8080);
  EXPECT_EQ(v4->payload, "hi");

  // The data ends right after the port, which is a valid datagram with an empty payload and not a
  // short one.
  auto v6 = ParseUDPDatagram(Bytes({0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,
                                    0, 53}));
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->from.host, "::1");
  EXPECT_EQ(v6->payload, "");

  auto name = ParseUDPDatagram(Bytes({0, 0, 0, 3, 1}) + "a" + Bytes({0, 1}) + "xyz");
  ASSERT_TRUE(name);
  EXPECT_EQ(name->from.host, "a");
  EXPECT_EQ(name->payload, "xyz");
}

TEST(ParseUDPDatagram, RejectsMalformedDatagrams) {
  // Each short case stops inside a different field. "short name" announces 5 bytes, but only 4
  // follow, port included.
  struct Case {
    const char* what;
    std::string data;
    std::string message;
  } cases[] = {
      {"too short", Bytes({0, 0, 0}), "unexpected EOF"},
      {"fragment", Bytes({0, 0, 1, 1, 127, 0, 0, 1, 0, 1}), "unsupported socks5 udp header"},
      {"reserved set", Bytes({1, 0, 0, 1, 127, 0, 0, 1, 0, 1}), "unsupported socks5 udp header"},
      {"short IPv4", Bytes({0, 0, 0, 1, 127, 0, 0, 1, 0}), "unexpected EOF"},
      {"short IPv6", Bytes({0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}),
       "unexpected EOF"},
      {"no name length", Bytes({0, 0, 0, 3}), "unexpected EOF"},
      {"short name", Bytes({0, 0, 0, 3, 5, 'a', 'b', 0, 1}), "unexpected EOF"},
      {"unknown type", Bytes({0, 0, 0, 5, 1, 2, 3, 4, 0, 1}), "unsupported socks address type 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto parsed = ParseUDPDatagram(c.data);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(), c.message);
  }
  // Callers can test for the error value itself, not just its text.
  EXPECT_TRUE(base::Is(ParseUDPDatagram(Bytes({0, 0})).error(), ErrUnexpectedEOF));
}

}  // namespace
}  // namespace trelm::socks5::detail
