/*
 * Pins down what callers of the pool can observe: the order of allocation, takeover after the
 * wrap, the way back from address to domain, and which ranges are accepted. Most tests build a
 * pool through New, allocate in a fixed order and compare with literal addresses, so their
 * expectations depend on each earlier Alloc call. The last test checks that both directions still
 * agree after concurrent use.
 */
#include "fakeip/pool.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/thread.h"

namespace trelm::fakeip {
namespace {

base::IPAddr Addr(std::string_view text) { return base::ParseAddr(text).value(); }

std::shared_ptr<Pool> MustNew(std::string_view range) {
  auto pool = New(range);
  if (!pool) ADD_FAILURE() << pool.error().message();
  return pool.value();  // a failure throws, which ends the test
}

TEST(Pool, DefaultRangeHandsOutInOrder) {
  auto pool = MustNew("198.18.0.0/15");
  EXPECT_EQ(pool->Alloc("a.example"), Addr("198.18.0.1"));
  EXPECT_EQ(pool->Alloc("b.example"), Addr("198.18.0.2"));
  // A held domain is answered before the position moves, so repeating it uses up no address.
  EXPECT_EQ(pool->Alloc("a.example"), Addr("198.18.0.1"));
  EXPECT_EQ(pool->Domain(Addr("198.18.0.1")), "a.example");
  EXPECT_EQ(pool->Domain(Addr("198.18.0.2")), "b.example");
  // This address is in the range but not handed out yet: its offset is 2 and only offsets 0 and 1
  // have holders.
  EXPECT_EQ(pool->Domain(Addr("198.18.0.3")), std::nullopt);
  EXPECT_EQ(pool->Prefix().String(), "198.18.0.0/15");
}

TEST(Pool, DomainsAreKeptAsGiven) {
  auto pool = MustNew("198.18.0.0/15");
  base::IPAddr lower = pool->Alloc("x.example");
  // Upper case and a trailing dot each make a different key, so each gets an address of its own.
  EXPECT_NE(pool->Alloc("X.example"), lower);
  EXPECT_NE(pool->Alloc("x.example."), lower);
  EXPECT_EQ(pool->Domain(lower), "x.example");
}

TEST(Pool, DefaultRangeWrapsAfterItsLastAddress) {
  auto pool = MustNew("198.18.0.0/15");
  base::IPAddr last;
  // A /15 leaves 17 host bits, which is 131072 addresses, or 131071 without the prefix's own. The
  // last turn therefore takes offset 131070, the end of the range.
  for (int i = 0; i < 131071; ++i) last = pool->Alloc("d" + std::to_string(i));
  EXPECT_EQ(last, Addr("198.19.255.255"));
  // The position has wrapped to offset 0, so this takes the address of "d0".
  EXPECT_EQ(pool->Alloc("new.example"), Addr("198.18.0.1"));
  EXPECT_EQ(pool->Domain(Addr("198.18.0.1")), "new.example");
  EXPECT_EQ(pool->Domain(Addr("198.19.255.255")), "d131070");
}

TEST(Pool, ReuseFollowsAllocationOrder) {
  auto pool = MustNew("10.0.0.0/30");  // hands out .1, .2, .3
  pool->Alloc("a");
  pool->Alloc("b");
  pool->Alloc("c");
  EXPECT_EQ(pool->Alloc("a"), Addr("10.0.0.1"));  // asking again does not refresh

  EXPECT_EQ(pool->Alloc("d"), Addr("10.0.0.1"));  // the oldest allocation is taken over
  EXPECT_EQ(pool->Domain(Addr("10.0.0.1")), "d");
  // "a" lost its address and now gets the one at the current position, taking it
  // from "b"; "b" is gone from both directions.
  EXPECT_EQ(pool->Alloc("a"), Addr("10.0.0.2"));
  EXPECT_EQ(pool->Domain(Addr("10.0.0.2")), "a");
  EXPECT_EQ(pool->Alloc("c"), Addr("10.0.0.3"));
  // The call for "c" above found its entry and left the position at offset 2, so "b" now takes .3
  // from "c".
  EXPECT_EQ(pool->Alloc("b"), Addr("10.0.0.3"));
  EXPECT_EQ(pool->Domain(Addr("10.0.0.3")), "b");
  // The position has wrapped again: "c" takes offset 0 from "d", and "d" then takes offset 1 from
  // "a".
  EXPECT_EQ(pool->Alloc("c"), Addr("10.0.0.1"));
  EXPECT_EQ(pool->Domain(Addr("10.0.0.1")), "c");
  EXPECT_EQ(pool->Alloc("d"), Addr("10.0.0.2"));
}

TEST(Pool, RangesAsWritten) {
  struct Case {
    const char* range;
    std::vector<const char*> handed_out;  // in order, the first one again at the end
  };
  // The /29 covers .0 to .7 but starts after the written .5, which leaves two addresses; each /31
  // or /127 leaves one, handed out repeatedly. The last two cases stop before the wrap and test
  // carries instead: fd00::ff steps over a byte boundary, and the /62 steps over the low 64 bits.
  const Case cases[] = {
      {"198.18.0.5/29", {"198.18.0.6", "198.18.0.7", "198.18.0.6"}},
      {"10.0.0.0/31", {"10.0.0.1", "10.0.0.1"}},
      {"255.255.255.252/30", {"255.255.255.253", "255.255.255.254", "255.255.255.255", "255.255.255.253"}},
      {"fd00::fffe/127", {"fd00::ffff", "fd00::ffff"}},
      {"fd00::ff/119", {"fd00::100", "fd00::101"}},
      {"fd00::ffff:ffff:ffff:fffe/62", {"fd00::ffff:ffff:ffff:ffff", "fd00:0:0:1::", "fd00:0:0:1::1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    auto pool = MustNew(c.range);
    // A fresh name for each step makes every call take the next position rather than return a held
    // address.
    for (size_t i = 0; i < c.handed_out.size(); ++i) {
      EXPECT_EQ(pool->Alloc("n" + std::to_string(i)), Addr(c.handed_out[i])) << i;
    }
  }
}

// The way back from an address works out its place in the range, also where that place
// carries past the low 64 bits of an IPv6 address.
TEST(Pool, AddressesLeadBackToTheirDomains) {
  auto pool = MustNew("fd00::ffff:ffff:ffff:fffe/62");
  const base::IPAddr below_carry = pool->Alloc("low.example");
  const base::IPAddr above_carry = pool->Alloc("high.example");
  EXPECT_EQ(pool->Domain(below_carry), "low.example");
  EXPECT_EQ(pool->Domain(above_carry), "high.example");
  // Each address fails for its own reason: the prefix's own address and fd00:: lie below the first
  // one handed out, fd00:0:0:1::1 is offset 2 and still unused, fd00:0:0:4:: is past the end of
  // the /62, and the last is IPv4.
  for (const char* never : {"fd00::ffff:ffff:ffff:fffe", "fd00::", "fd00:0:0:1::1", "fd00:0:0:4::", "10.0.0.1"}) {
    EXPECT_EQ(pool->Domain(Addr(never)), std::nullopt) << never;
  }
}

TEST(Pool, NonCanonicalRangeStartsAfterItsAddress) {
  // The prefix is not masked, so counting starts after .5 as written, although the range itself
  // begins at 198.18.0.0.
  auto pool = MustNew("198.18.0.5/15");
  EXPECT_EQ(pool->Alloc("first"), Addr("198.18.0.6"));
  EXPECT_EQ(pool->Domain(Addr("198.18.0.5")), std::nullopt);
  EXPECT_EQ(pool->Domain(Addr("198.18.0.6")), "first");
  // Contains tests the whole range, including addresses below the first that Alloc does not hand
  // out.
  EXPECT_TRUE(pool->Contains(Addr("198.18.0.0")));
  EXPECT_TRUE(pool->Contains(Addr("198.18.0.5")));
}

TEST(Pool, Contains) {
  auto pool = MustNew("198.18.0.0/15");
  for (const char* in : {"198.18.0.0", "198.18.0.1", "198.19.255.255"}) {
    EXPECT_TRUE(pool->Contains(Addr(in))) << in;
  }
  // The IPv4-mapped IPv6 form of an address in the range counts as outside.
  for (const char* out : {"198.17.255.255", "198.20.0.0", "::ffff:198.18.0.1", "10.0.0.1"}) {
    EXPECT_FALSE(pool->Contains(Addr(out))) << out;
  }
}

TEST(New, RefusesBadRanges) {
  struct Case {
    const char* range;
    const char* message;
  };
  const Case cases[] = {
      {"198.18.0.1", "fakeip cidr: netip.ParsePrefix(\"198.18.0.1\"): no '/'"},
      {"", "fakeip cidr: netip.ParsePrefix(\"\"): no '/'"},
      {"198.18.0.0/33", "fakeip cidr: netip.ParsePrefix(\"198.18.0.0/33\"): prefix length out of range"},
      {"10.0.0.1/32", "fakeip cidr: no address to hand out after 10.0.0.1 in 10.0.0.1/32"},
      {"10.0.0.1/31", "fakeip cidr: no address to hand out after 10.0.0.1 in 10.0.0.1/31"},
      {"255.255.255.255/24", "fakeip cidr: no address to hand out after 255.255.255.255 in 255.255.255.255/24"},
      {"::1/128", "fakeip cidr: no address to hand out after ::1 in ::1/128"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    auto pool = New(c.range);
    ASSERT_FALSE(pool.has_value());
    EXPECT_EQ(pool.error().message(), c.message);
  }
}

// Allocation from many threads keeps the two directions exact inverses.
TEST(Pool, ConcurrentAllocAndLookup) {
  auto pool = MustNew("10.0.0.0/24");  // 255 addresses, so reuse happens
  std::vector<base::Thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&pool, t] {
      for (int i = 0; i < 2000; ++i) {
        // Four threads with 300 names each make 1200 names compete for 255 addresses.
        std::string domain = "t" + std::to_string(t) + "-" + std::to_string(i % 300);
        base::IPAddr addr = pool->Alloc(domain);
        // The result is not checked, because another thread may already have taken the address
        // over.
        pool->Domain(addr);
      }
    });
  }
  threads.clear();
  // Even one thread's 300 names fill the range, so each address must have a holder. Asking for
  // that holder finds its entry and moves nothing, so the loop does not disturb what it checks.
  for (int i = 1; i < 256; ++i) {
    base::IPAddr addr = base::IPAddr::From4({10, 0, 0, static_cast<uint8_t>(i)});
    auto domain = pool->Domain(addr);
    ASSERT_TRUE(domain.has_value()) << addr.String();
    EXPECT_EQ(pool->Alloc(*domain), addr) << *domain;
  }
}

}  // namespace
}  // namespace trelm::fakeip
