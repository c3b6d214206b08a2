/*
 * Pins down which destinations get bound, from address text up to the interface list that settles
 * shared addresses. The first tests check the pure address rule and then the fuller decision, with
 * lambdas answering whether an interface holds a shared address. The cache tests drive expiry with
 * a manual clock and a lister that counts its calls, so no real time passes. The last test reads
 * the interfaces of the machine it runs on.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "hostnet/bind_decision.h"

namespace trelm::hostnet {
namespace {

TEST(ShouldBindToDeviceTest, BindsPublicAddressesOnly) {
  struct Case {
    std::string_view address;
    bool bind;
  };
  const Case cases[] = {
      {"203.0.113.7:443", true},     {"8.8.8.8", true},
      {"[2001:db8::1]:443", true},   {"2606:4700::1111", true},
      {"[::ffff:1.1.1.1]:53", true}, {"[2001:db8::1%en0]:80", true},
      {"192.168.1.10:80", false},    {"10.1.2.3", false},
      {"172.31.255.255:1", false},   {"169.254.1.1:80", false},
      {"127.0.0.1:8080", false},     {"[::1]:53", false},
      {"[fe80::1%en0]:22", false},   {"fe80::1", false},
      {"fd00::5", false},            {"224.0.0.1:5353", false},
      {"239.255.255.250", false},    {"[ff02::fb]:5353", false},
      {"0.0.0.0:80", false},         {"[::]:80", false},
      {"[::ffff:10.0.0.1]:80", false}, {"100.64.1.1:80", false},
      {"example.com:443", false},    {"", false},
      {"[2001:db8::1]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(ShouldBindToDevice(c.address), c.bind);
  }
}

TEST(SingleTableShouldBindTest, SharedAddressesDependOnTheInterfaces) {
  const auto held = [] { return true; };
  const auto not_held = [] { return false; };
  EXPECT_TRUE(SingleTableShouldBind("100.64.1.1:443", not_held));
  EXPECT_FALSE(SingleTableShouldBind("100.64.1.1:443", held));
  EXPECT_TRUE(SingleTableShouldBind("100.127.255.254", not_held));
  EXPECT_TRUE(SingleTableShouldBind("203.0.113.7:443", held));
  EXPECT_FALSE(SingleTableShouldBind("192.168.1.10:80", not_held));
  EXPECT_TRUE(SingleTableShouldBind("100.128.0.1:80", held)) << "just outside the block";

  int asked = 0;
  EXPECT_TRUE(SingleTableShouldBind("8.8.8.8:53", [&] { return ++asked > 0; }));
  EXPECT_EQ(asked, 0) << "the interfaces are only asked about shared addresses";
}

TEST(SharedAddressCacheTest, ListsAtMostOncePerTwoSeconds) {
  base::ManualClock clock;
  int listings = 0;
  std::vector<std::string> addresses = {"127.0.0.1/8", "192.168.1.5/24"};
  // Captures by reference, so a change to `addresses` shows up at the next listing but not in an
  // answer already cached.
  SharedAddressCache cache(clock, [&]() -> base::Result<std::vector<std::string>> {
    ++listings;
    return addresses;
  });
  EXPECT_FALSE(cache.Held());
  addresses.push_back("100.101.102.103/32");
  clock.Advance(std::chrono::milliseconds(1999));
  EXPECT_FALSE(cache.Held()) << "a cached answer may lag for up to 2 s";
  EXPECT_EQ(listings, 1);
  // 1999 ms + 1 ms is exactly kValidity, so the cached answer has already expired at the 2 s mark.
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(cache.Held());
  EXPECT_EQ(listings, 2);

  addresses = {"fe80::1/64", "not a prefix", "100.63.255.255/10"};
  clock.Advance(SharedAddressCache::kValidity);
  EXPECT_FALSE(cache.Held());
}

TEST(SharedAddressCacheTest, AListingFailureCountsAsNoAddresses) {
  base::ManualClock clock;
  SharedAddressCache cache(clock, []() -> base::Result<std::vector<std::string>> {
    return base::Fail(base::Error("route ip+net: no interfaces"));
  });
  // Held has no way to report an error, so a failed listing reads as false, and shared addresses
  // are then bound.
  EXPECT_FALSE(cache.Held());
}

TEST(InterfaceAddressesTest, IncludesLoopback) {
  auto addresses = InterfaceAddresses();
  ASSERT_TRUE(addresses) << addresses.error().message();
  EXPECT_NE(std::find(addresses->begin(), addresses->end(), "127.0.0.1/8"), addresses->end());
}

}  // namespace
}  // namespace trelm::hostnet
