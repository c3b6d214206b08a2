/*
 * Checks the handoff calls by the route commands they issue, with a runner that records the
 * command text and changes no routes. The first test takes one barrier through install, removal
 * and reassertion, clearing the record between steps; the second feeds in requests that must be
 * refused and expects an empty record.
 */
#include "guardian/barrier/handoff.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trelm::guardian {
namespace {

class RecordingRunner : public CommandRunner {
 public:
  base::Result<std::string> Output(const base::Context&, const Command& command) override {
    ran.push_back(command.String());
    // Success with no output lets the barrier go on to its next command.
    return std::string();
  }
  std::vector<std::string> ran;
};

TEST(HandoffBarrier, RoutesOnlyTheIPv4ServersThroughTheGatewayAndBlocksTheRest) {
  auto runner = std::make_shared<RecordingRunner>();
  // The list holds a duplicate and an IPv6 entry: the first must collapse into a single add, the
  // second must not reach a route command.
  ASSERT_TRUE(InstallHandoffBarrier(base::Context::Background(), "192.168.1.1",
                                    {"203.0.113.9/32", "2001:db8::9/128", "203.0.113.9/32"}, runner));
  EXPECT_THAT(runner->ran, ::testing::Contains("/sbin/route -n add -net 203.0.113.9/32 192.168.1.1"));
  EXPECT_THAT(runner->ran, ::testing::Contains("/sbin/route -n add -net 0.0.0.0/2 127.0.0.1 -reject"));
  for (const auto& command : runner->ran) {
    EXPECT_THAT(command, ::testing::Not(::testing::HasSubstr("2001:db8::9"))) << "an IPv6 server is blocked, not routed";
  }
  EXPECT_EQ(std::count(runner->ran.begin(), runner->ran.end(), "/sbin/route -n add -net 203.0.113.9/32 192.168.1.1"), 1);

  runner->ran.clear();
  ASSERT_TRUE(RemoveHandoffBarrier(base::Context::Background(), "192.168.1.1", {"203.0.113.9/32"}, runner));
  EXPECT_THAT(runner->ran, ::testing::Contains("/sbin/route -n delete -net 203.0.113.9/32"));
  EXPECT_THAT(runner->ran, ::testing::Contains("/sbin/route -n delete -net 0.0.0.0/2"));

  runner->ran.clear();
  ASSERT_TRUE(ReassertHandoffBypass(base::Context::Background(), "192.168.1.1", {"203.0.113.9/32"}, runner));
  EXPECT_THAT(runner->ran, ::testing::Contains("/sbin/route -n add -net 203.0.113.9/32 192.168.1.1"));
  // The blocks are the commands with "-reject"; reasserting must add server routes and issue no
  // block.
  for (const auto& command : runner->ran) EXPECT_THAT(command, ::testing::Not(::testing::HasSubstr("-reject")));
}

TEST(HandoffBarrier, ARequestThatIsNoMigrationRunsNothing) {
  struct row {
    std::string gateway;
    std::vector<std::string> bypass;
  };
  // In order: an IPv6 gateway, no gateway, no servers, a server list without IPv4, and a /24 where
  // a single host is required.
  const std::vector<row> rows = {
      {"fe80::1", {"203.0.113.9/32"}},
      {"", {"203.0.113.9/32"}},
      {"192.168.1.1", {}},
      {"192.168.1.1", {"2001:db8::9/128"}},
      {"192.168.1.1", {"203.0.113.0/24"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.gateway);
    auto runner = std::make_shared<RecordingRunner>();
    EXPECT_FALSE(InstallHandoffBarrier(base::Context::Background(), r.gateway, r.bypass, runner));
    EXPECT_FALSE(ReassertHandoffBypass(base::Context::Background(), r.gateway, r.bypass, runner));
    EXPECT_TRUE(runner->ran.empty());
  }
}

}  // namespace
}  // namespace trelm::guardian
