/*
 * Pins down exact membership: adding twice does no harm, and an IPv4-mapped address is not its
 * IPv4 form.
 */
#include "splitdns/set.h"

#include <gtest/gtest.h>

namespace trelm::splitdns {
namespace {

base::IPAddr Addr(std::string_view text) { return base::ParseAddr(text).value(); }

TEST(Set, MembersAreComparedExactly) {
  auto set = NewSet();
  EXPECT_FALSE(set->Contains(Addr("192.0.2.1")));
  set->Add(Addr("192.0.2.1"));
  set->Add(Addr("2001:db8::1"));
  set->Add(Addr("192.0.2.1"));
  EXPECT_TRUE(set->Contains(Addr("192.0.2.1")));
  EXPECT_TRUE(set->Contains(Addr("2001:db8::1")));
  EXPECT_FALSE(set->Contains(Addr("::ffff:192.0.2.1")));
  EXPECT_FALSE(set->Contains(Addr("192.0.2.2")));
  EXPECT_FALSE(set->Contains(Addr("fe80::1%eth0")));

  // Only the form with a zone is stored, so the bare fe80::1 must stay absent: the zone is part of
  // the key.
  set->Add(Addr("fe80::1%eth0"));
  EXPECT_TRUE(set->Contains(Addr("fe80::1%eth0")));
  EXPECT_FALSE(set->Contains(Addr("fe80::1")));
}

}  // namespace
}  // namespace trelm::splitdns
