/*
 * Checks that each sentinel's code survives tagging and wrapping, that table order decides when
 * several sentinels match, and that errors without a listed sentinel come out as "other". The last
 * test follows a real failure from ReadConfigFile to its code.
 */
#include "supervisor/lifecycle/start_failure.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"

namespace trelm::supervisor {
namespace {

using testing::HasSubstr;

TEST(StartFailureCode, EverySentinelThroughWrapping) {
  // Spelled out again instead of read from the table, so a renamed, moved or added entry fails
  // here.
  const std::vector<std::string> codes = {
      "tunnel_unreachable", "tunnel_handshake_failed", "tunnel_local_route",
      "tunnel_unhealthy_undetermined_udp_transport", "tunnel_unhealthy_undetermined_local_dial",
      "tunnel_unhealthy_undetermined", "tun_open_failed", "hijack_failed", "provision_failed",
      "config_unusable", "config_unreadable"};
  const auto table = startFailureSentinels();
  ASSERT_EQ(table.size(), codes.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(codes[i]);
    EXPECT_EQ(table[i].code, codes[i]);
    const base::Error tagged = taggedStartFailure(base::Error("cause"), *table[i].sentinel);
    EXPECT_EQ(tagged.message(), "cause") << "the tag keeps the failure's own text";
    const base::Error wrapped = base::Wrap(base::Wrap(tagged, "inner step"), "outer step");
    EXPECT_EQ(StartFailureCode(wrapped), codes[i]);
    EXPECT_EQ(StartFailureCode(base::Error(*table[i].sentinel)), codes[i]);
  }
}

TEST(StartFailureCode, TheMoreSpecificSentinelDecides) {
  const base::Error timed_out = taggedStartFailure(base::Error("timed out"), ErrTunnelUnhealthy);
  // The timed-out error stays in the chain as an argument of Errorf, so both sentinels match.
  // ErrTunnelUnreachable is the first table entry and ErrTunnelUnhealthy the sixth, hence
  // "tunnel_unreachable".
  const base::Error diagnosed = taggedStartFailure(
      base::Errorf("no TCP connection to the server x:1 was established (refused): {}",
                   timed_out),
      ErrTunnelUnreachable);
  EXPECT_TRUE(base::Is(diagnosed, ErrTunnelUnhealthy));
  EXPECT_EQ(StartFailureCode(diagnosed), "tunnel_unreachable");
}

TEST(StartFailureCode, UntaggedAndCancelledAreOther) {
  EXPECT_EQ(StartFailureCode(base::Error("starting the engine: no memory")), "other");
  EXPECT_EQ(StartFailureCode(base::Error(base::ErrCanceled)), "other");
}

TEST(ReadConfigFile, MissingFileIsUnreadable) {
  auto read = ReadConfigFile("/nonexistent/trelm/config.yaml");
  ASSERT_FALSE(read);
  // The text after the colon is the cause of the failed read, so only the part up to it is
  // compared.
  EXPECT_THAT(read.error().message(), HasSubstr("reading the config /nonexistent/trelm/config.yaml: "));
  EXPECT_EQ(StartFailureCode(read.error()), "config_unreadable");
}

}  // namespace
}  // namespace trelm::supervisor
