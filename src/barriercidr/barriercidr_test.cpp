/*
 * Checks the blocks by counting how many hold each sample address: 0 would mean a gap and 2 an
 * overlap.
 */
#include "barriercidr/barriercidr.h"

#include <gtest/gtest.h>

#include "base/ip_addr.h"

namespace trelm::barriercidr {
namespace {

// Every address must fall in exactly one block, or the kill switch leaks or doubles up.
int BlocksHolding(const std::vector<std::string>& blocks, const char* address) {
  auto addr = base::ParseAddr(address).value();
  int holding = 0;
  for (const auto& block : blocks) holding += base::ParsePrefix(block).value().Contains(addr) ? 1 : 0;
  return holding;
}

TEST(Blocking, QuartersCoverEachFamilyExactlyOnce) {
  Blocks blocks = Blocking();
  for (const char* v4 : {"0.0.0.0", "1.2.3.4", "63.255.255.255", "64.0.0.0", "127.0.0.1", "198.18.0.1",
                         "192.0.0.0", "255.255.255.255"}) {
    SCOPED_TRACE(v4);
    EXPECT_EQ(BlocksHolding(blocks.ipv4, v4), 1);
  }
  for (const char* v6 : {"::", "::1", "2001:db8::1", "4000::", "fe80::1", "ff02::1", "bfff:ffff::"}) {
    SCOPED_TRACE(v6);
    EXPECT_EQ(BlocksHolding(blocks.ipv6, v6), 1);
  }
  // Emptying this copy must not affect what the next call returns.
  blocks.ipv4.clear();
  EXPECT_EQ(Blocking().ipv4.size(), 4u);
}

}  // namespace
}  // namespace trelm::barriercidr
