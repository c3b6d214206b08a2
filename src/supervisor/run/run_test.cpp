/*
 * Checks which fake-IP ranges a start accepts, and how a refusal reads.
 */
#include "supervisor/run/run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trelm::supervisor::detail {
namespace {

TEST(CheckFakeIPRange, AnIPv6RangeIsAConfigurationFault) {
  config::Config config;
  // Only a range that parses as a prefix and is not IPv4 is refused, so text that does not parse
  // passes.
  for (const char* ok : {"198.18.0.0/15", "10.99.0.0/16", ""}) {
    config.dns.fakeip_cidr = ok;
    EXPECT_TRUE(checkFakeIPRange(config)) << ok;
  }
  config.dns.fakeip_cidr = "fd00:18::/64";
  auto refused = checkFakeIPRange(config);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "the fake-IP range \"fd00:18::/64\" (dns.fakeip_cidr) is IPv6; only an IPv4 range can "
            "be used");
  // The code comes from the ErrConfig tag on the error, not from its message.
  EXPECT_EQ(StartFailureCode(refused.error()), "config_unusable");
}

}  // namespace
}  // namespace trelm::supervisor::detail
