/*
 * Pins the exact loopback address and port that StoreAddr returns.
 */
#include "policysync/store_addr.h"

#include <gtest/gtest.h>

namespace trelm::policysync {
namespace {

TEST(StoreAddr, IsTheLoopbackStorePort) { EXPECT_EQ(StoreAddr(), "127.0.0.1:51781"); }

}  // namespace
}  // namespace trelm::policysync
