/*
 * Checks IPAddr and IPPrefix mostly by text: each case is parsed, put through one operation and
 * compared with an expected text or flag. The helpers Addr and Prefix turn literals into values
 * for the tests that need valid input, while the two Errors tests call the parsers directly to see
 * the failure. Most tests walk a local table of cases and name the current input in a
 * SCOPED_TRACE, so a failed check tells which row it belongs to. The tests share no state and may
 * run in any order.
 */
#include "base/ip_addr.h"

#include <set>
#include <unordered_set>

#include <gtest/gtest.h>

namespace trelm::base {
namespace {

// A text that does not parse marks the test failed but lets it go on with the zero value. The
// streamed message is evaluated only when the check fails, which is the only time error() may be
// read.
IPAddr Addr(std::string_view text) {
  auto addr = ParseAddr(text);
  EXPECT_TRUE(addr.has_value()) << text << ": " << addr.error().message();
  return addr.value_or(IPAddr());
}

IPPrefix Prefix(std::string_view text) {
  auto prefix = ParsePrefix(text);
  EXPECT_TRUE(prefix.has_value()) << text << ": " << prefix.error().message();
  return prefix.value_or(IPPrefix());
}

TEST(ParseAddr, CanonicalTexts) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"1.2.3.4", "1.2.3.4"},
      {"0.0.0.0", "0.0.0.0"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // first of two equal runs
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},              // the longer run
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"FE80::1%eth0", "fe80::1%eth0"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"::FFFF:c000:0280", "::ffff:192.0.2.128"},
      {"::ffff:1.2.3.4%en0", "::ffff:1.2.3.4%en0"},
      {"0:0:0:0:0:0:1.2.3.4", "::102:304"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Addr(c.in).String(), c.out);
  }
}

// The texts are compared whole, including the (at "...") part, which quotes the input from the
// point where parsing stopped. For 1:2:3:4:5:6:7:8:9 eight groups are used up and "9" is left
// over. In 1:2:3:4::5:6:7:8 all eight groups are written out, so the :: has no zeros to stand for.
TEST(ParseAddr, Errors) {
  struct Case {
    std::string_view in, error;
  } cases[] = {
      {"x", R"(ParseAddr("x"): unable to parse IP)"},
      {"", R"(ParseAddr(""): unable to parse IP)"},
      {"01.2.3.4", R"(ParseAddr("01.2.3.4"): IPv4 field has octet with leading zero)"},
      {"1.2.3.256", R"(ParseAddr("1.2.3.256"): IPv4 field has value >255)"},
      {"1.2.3", R"(ParseAddr("1.2.3"): IPv4 address too short)"},
      {"1.2.3.4.5", R"(ParseAddr("1.2.3.4.5"): IPv4 address too long)"},
      {"1..2.3", R"(ParseAddr("1..2.3"): IPv4 field must have at least one digit (at ".2.3"))"},
      {"1.2.3.4%eth0", R"(ParseAddr("1.2.3.4%eth0"): unexpected character (at "%eth0"))"},
      {"%eth0", R"(ParseAddr("%eth0"): missing IPv6 address)"},
      {"fe80::1%", R"(ParseAddr("fe80::1%"): zone must be a non-empty string)"},
      {"1:2:3:4:5:6:7:8:9", R"(ParseAddr("1:2:3:4:5:6:7:8:9"): trailing garbage after address (at "9"))"},
      {"1::2::3", R"(ParseAddr("1::2::3"): multiple :: in address (at ":3"))"},
      {"12345::", R"(ParseAddr("12345::"): each colon-separated field must have at most 4 hex digits (at "12345::"))"},
      {"1:2:3:4:5:6:7", R"(ParseAddr("1:2:3:4:5:6:7"): address string too short)"},
      {"1:2:3:4::5:6:7:8", R"(ParseAddr("1:2:3:4::5:6:7:8"): the :: must expand to at least one field of zeros)"},
      {"1:", R"(ParseAddr("1:"): colon must be followed by more characters (at ":"))"},
      {"::ffff:1.2.3", R"(ParseAddr("::ffff:1.2.3"): IPv4 address too short)"},
      {"1.2.3.4:5::", R"(ParseAddr("1.2.3.4:5::"): unexpected character (at ":5::"))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto addr = ParseAddr(c.in);
    // ASSERT rather than EXPECT, because the next line reads error(), which needs a failed result.
    // A text that parses by mistake ends the whole test here, and the rows after it are not tried.
    ASSERT_FALSE(addr.has_value()) << addr->String();
    EXPECT_EQ(addr.error().message(), c.error);
  }
}

// Both addresses give the same 16 bytes from As16(), so bytes alone cannot tell them apart. The
// bit length, 128 against 32, is what makes them unequal, and Unmap() is the step that brings them
// together.
TEST(IPAddr, MappedAddressesStayDistinctFromIPv4) {
  IPAddr mapped = Addr("::ffff:10.0.0.1");
  IPAddr v4 = Addr("10.0.0.1");
  EXPECT_TRUE(mapped.Is6());
  EXPECT_TRUE(mapped.Is4In6());
  EXPECT_FALSE(v4.Is4In6());
  EXPECT_NE(mapped, v4);
  EXPECT_EQ(mapped.Unmap(), v4);
  EXPECT_EQ(v4.Unmap(), v4);
  EXPECT_EQ(mapped.BitLen(), 128);
  EXPECT_EQ(v4.BitLen(), 32);
  EXPECT_EQ(mapped.As4(), (std::array<uint8_t, 4>{10, 0, 0, 1}));
  EXPECT_EQ(v4.As16(), mapped.As16());
  // The length is passed because the literal holds zero bytes; without it the string would end
  // after \x0a and have size 1.
  EXPECT_EQ(v4.AsSlice(), std::string("\x0a\x00\x00\x01", 4));
  EXPECT_EQ(mapped.AsSlice().size(), 16u);
  EXPECT_TRUE(mapped.IsPrivate());  // classified as its IPv4 address
}

// The zone takes part in equality, so fe80::1%eth0 and fe80::1 are different values until
// WithZone("") removes it.
TEST(IPAddr, ZonesBelongToIPv6Only) {
  IPAddr zoned = Addr("fe80::1%eth0");
  EXPECT_EQ(zoned.Zone(), "eth0");
  EXPECT_NE(zoned, Addr("fe80::1"));
  EXPECT_EQ(zoned.WithZone(""), Addr("fe80::1"));
  EXPECT_EQ(Addr("1.2.3.4").WithZone("eth0").String(), "1.2.3.4");
  EXPECT_FALSE(Addr("::%eth0").IsUnspecified());
}

TEST(IPAddr, Classification) {
  struct Case {
    std::string_view in;
    bool loopback, is_private, link_local, multicast, unspecified, global;
  } cases[] = {
      {"127.0.0.1", true, false, false, false, false, false},
      {"::1", true, false, false, false, false, false},
      {"::ffff:127.0.0.1", true, false, false, false, false, false},
      {"10.1.2.3", false, true, false, false, false, true},
      {"172.16.0.1", false, true, false, false, false, true},
      {"172.32.0.1", false, false, false, false, false, true},
      {"192.168.1.1", false, true, false, false, false, true},
      {"fd00::1", false, true, false, false, false, true},
      {"169.254.1.1", false, false, true, false, false, false},
      {"fe80::1%en0", false, false, true, false, false, false},
      {"224.0.0.251", false, false, false, true, false, false},
      {"ff02::1", false, false, false, true, false, false},
      {"0.0.0.0", false, false, false, false, true, false},
      {"::", false, false, false, false, true, false},
      {"255.255.255.255", false, false, false, false, false, false},
      {"8.8.8.8", false, false, false, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    IPAddr a = Addr(c.in);
    EXPECT_EQ(a.IsLoopback(), c.loopback);
    EXPECT_EQ(a.IsPrivate(), c.is_private);
    EXPECT_EQ(a.IsLinkLocalUnicast(), c.link_local);
    EXPECT_EQ(a.IsMulticast(), c.multicast);
    EXPECT_EQ(a.IsUnspecified(), c.unspecified);
    EXPECT_EQ(a.IsGlobalUnicast(), c.global);
  }
  EXPECT_TRUE(Addr("224.0.0.251").IsLinkLocalMulticast());
  EXPECT_FALSE(Addr("224.0.1.1").IsLinkLocalMulticast());
}

TEST(IPAddr, ZeroValueAndBytes) {
  IPAddr zero;
  EXPECT_FALSE(zero.IsValid());
  EXPECT_EQ(zero.String(), "invalid IP");
  EXPECT_FALSE(zero.IsUnspecified());
  const uint8_t four[] = {192, 0, 2, 1};
  EXPECT_EQ(IPAddr::FromBytes(four)->String(), "192.0.2.1");
  const uint8_t three[] = {1, 2, 3};
  EXPECT_FALSE(IPAddr::FromBytes(three).has_value());
  EXPECT_EQ(IPAddr::IPv6Loopback().String(), "::1");
}

TEST(IPAddr, OrderingAndHash) {
  std::set<IPAddr> sorted{Addr("::1"), Addr("10.0.0.2"), IPAddr(), Addr("10.0.0.10"),
                          Addr("fe80::1%b"), Addr("fe80::1%a"), Addr("::ffff:0.0.0.1")};
  std::vector<std::string> texts;
  for (const auto& a : sorted) texts.push_back(a.String());
  EXPECT_EQ(texts, (std::vector<std::string>{"invalid IP", "10.0.0.2", "10.0.0.10", "::1",
                                             "::ffff:0.0.0.1", "fe80::1%a", "fe80::1%b"}));
  // Membership needs Hash() and operator== to agree: an equal address parsed a second time must be
  // found again, while the mapped form stays a separate entry.
  std::unordered_set<IPAddr> set{Addr("1.2.3.4"), Addr("::ffff:1.2.3.4")};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_TRUE(set.contains(Addr("1.2.3.4")));
}

TEST(ParsePrefix, KeepsTheAddressUnmasked) {
  IPPrefix p = Prefix("10.1.2.3/8");
  EXPECT_EQ(p.String(), "10.1.2.3/8");
  EXPECT_EQ(p.Bits(), 8);
  EXPECT_EQ(p.Addr(), Addr("10.1.2.3"));
  EXPECT_EQ(p.Masked().String(), "10.0.0.0/8");
  // A length of 33 reaches one bit into the third group, so ffff in the last group is cleared. In
  // the mapped case below, 104 is 96 + 8, which keeps only the first IPv4 octet.
  EXPECT_EQ(Prefix("2001:db8::ffff/33").Masked().String(), "2001:db8::/33");
  EXPECT_EQ(Prefix("::ffff:1.2.3.4/104").Masked().String(), "::ffff:1.0.0.0/104");
  EXPECT_EQ(Prefix("0.0.0.0/0").String(), "0.0.0.0/0");
  EXPECT_TRUE(Prefix("1.2.3.4/32").IsSingleIP());
  EXPECT_EQ(IPPrefix().String(), "invalid Prefix");
  // The constructor has no way to return an error, so a length over 32 shows up as an invalid
  // prefix. ParsePrefix refuses the same length with a message.
  EXPECT_FALSE(IPPrefix(Addr("1.2.3.4"), 33).IsValid());
}

// A bad address keeps its own ParseAddr message inside the ParsePrefix one, as the x/8 row shows.
// Bits such as 08 and -1 are refused for their form, while 33 and 129 are well formed but too long
// for their family.
TEST(ParsePrefix, Errors) {
  struct Case {
    std::string_view in, error;
  } cases[] = {
      {"1.2.3.4/33", R"(netip.ParsePrefix("1.2.3.4/33"): prefix length out of range)"},
      {"::/129", R"(netip.ParsePrefix("::/129"): prefix length out of range)"},
      {"1.2.3.4", R"(netip.ParsePrefix("1.2.3.4"): no '/')"},
      {"1.2.3.4/08", R"(netip.ParsePrefix("1.2.3.4/08"): bad bits after slash: "08")"},
      {"1.2.3.4/-1", R"(netip.ParsePrefix("1.2.3.4/-1"): bad bits after slash: "-1")"},
      {"1.2.3.4/", R"(netip.ParsePrefix("1.2.3.4/"): bad bits after slash: "")"},
      {"1.2.3.4/x", R"(netip.ParsePrefix("1.2.3.4/x"): bad bits after slash: "x")"},
      {"x/8", R"(netip.ParsePrefix("x/8"): ParseAddr("x"): unable to parse IP)"},
      {"fe80::%eth0/64", R"(netip.ParsePrefix("fe80::%eth0/64"): IPv6 zones cannot be present in a prefix)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto prefix = ParsePrefix(c.in);
    ASSERT_FALSE(prefix.has_value()) << prefix->String();
    EXPECT_EQ(prefix.error().message(), c.error);
  }
}

TEST(IPPrefix, Contains) {
  struct Case {
    std::string_view prefix, addr;
    bool contains;
  } cases[] = {
      {"10.1.2.3/8", "10.200.0.1", true},
      {"10.1.2.3/8", "11.0.0.0", false},
      {"192.168.1.0/24", "192.168.1.255", true},
      {"192.168.1.0/24", "192.168.2.0", false},
      {"0.0.0.0/0", "8.8.8.8", true},
      {"0.0.0.0/0", "::1", false},
      {"10.0.0.0/8", "::ffff:10.0.0.1", false},  // families never mix
      {"::ffff:0.0.0.0/96", "::ffff:10.0.0.1", true},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/33", "2001:db8:8000::1", false},
      {"fe80::/10", "fe80::1%eth0", false},  // a zoned address is never contained
      {"1.2.3.4/32", "1.2.3.4", true},
      {"1.2.3.4/32", "1.2.3.5", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.prefix, c.addr));
    EXPECT_EQ(Prefix(c.prefix).Contains(Addr(c.addr)), c.contains);
  }
  EXPECT_FALSE(IPPrefix().Contains(Addr("1.2.3.4")));
}

TEST(IPPrefix, Overlaps) {
  struct Case {
    std::string_view a, b;
    bool overlaps;
  } cases[] = {
      {"10.0.0.0/8", "10.1.0.0/16", true},
      {"10.1.2.3/8", "10.9.9.9/24", true},
      {"10.0.0.0/16", "10.1.0.0/16", false},
      {"0.0.0.0/0", "1.2.3.4/32", true},
      {"0.0.0.0/0", "::/0", false},
      {"2001:db8::/32", "2001:db8:1::/48", true},
      {"2001:db8::/32", "2001:db9::/32", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.a, c.b));
    EXPECT_EQ(Prefix(c.a).Overlaps(Prefix(c.b)), c.overlaps);
    // Swapping the operands puts the shorter prefix on the other side, and the answer must not
    // change.
    EXPECT_EQ(Prefix(c.b).Overlaps(Prefix(c.a)), c.overlaps);
  }
}

// Unlike ParsePrefix, which keeps the address as given, Prefix() zeroes the bits past the length
// and drops the zone.
TEST(IPAddr, PrefixMasksAndChecksLength) {
  EXPECT_EQ(Addr("10.1.2.3").Prefix(8)->String(), "10.0.0.0/8");
  EXPECT_EQ(Addr("fe80::1%eth0").Prefix(64)->String(), "fe80::/64");
  EXPECT_EQ(Addr("1.2.3.4").Prefix(33).error().message(), "prefix length 33 too large for IPv4");
  EXPECT_EQ(Addr("::1").Prefix(-1).error().message(), "negative Prefix bits");
}

}  // namespace
}  // namespace trelm::base
