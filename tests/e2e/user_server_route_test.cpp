// The user's own host route to the proxy server, over a second link and with a metric of its
// own, is there before protection: the kill switch moves it onto the physical gateway while it
// stands, and `trelm down` after the Core was killed outright puts it back exactly, so the
// routing tables and the policy rules are byte for byte what they were before `up`. A capture on
// the physical link for the whole test sees nothing but the proxy server.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "guardian_daemon_fixture.h"

namespace trelm {
namespace {

using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using namespace std::chrono_literals;

class UserServerRouteTest : public e2e::GuardianDaemonFixture {
 protected:
  void SetUpTheUsersRoute() {
    const std::string tag = std::to_string(::getpid() % 100000);
    const std::string subnet = "10.238." + std::to_string(::getpid() % 250 + 1) + ".";
    second_link_ = "usr" + tag;
    ASSERT_TRUE(client_->AddVeth({.name = second_link_, .address = subnet + "1/24"},
                                 {.name = "uss" + tag, .address = subnet + "2/24"}, server_.get()));
    ASSERT_TRUE(client_->Exec(
        {"ip", "route", "add", server_ip_, "dev", second_link_, "scope", "link", "metric", "7"}));
    users_route_ = server_ip_ + " dev " + second_link_ + " scope link metric 7";
  }

  std::string second_link_;
  std::string users_route_;
};

// The Core ends as it is asked to, and removes its own route to the server on the way.
TEST_F(UserServerRouteTest, AnOrdinaryDownPutsTheUsersRouteBackExactly) {
  ASSERT_NO_FATAL_FAILURE(SetUpTheUsersRoute());
  const std::string before = Tables();
  StartGuardian();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto up = Curl("root", "POST", "/v1/up");
    ASSERT_EQ(up.first, 200) << up.second << GuardianLog() << CoreLog();
    EXPECT_THAT(Tables(), Not(HasSubstr(users_route_)));
    auto down = Curl("root", "POST", "/v1/down");
    ASSERT_EQ(down.first, 200) << down.second;
    EXPECT_EQ(Tables(), before) << GuardianLog();
  }
}

TEST_F(UserServerRouteTest, DownAfterAKilledCorePutsTheUsersRouteBackExactly) {
  ASSERT_NO_FATAL_FAILURE(SetUpTheUsersRoute());
  const std::string before = Tables();
  ASSERT_THAT(before, HasSubstr(users_route_));
  StartCapture();
  StartGuardian();

  auto up = Curl("root", "POST", "/v1/up");
  ASSERT_EQ(up.first, 200) << up.second << GuardianLog() << CoreLog();
  {
    SCOPED_TRACE("while protected");
    const std::string protected_tables = Tables();
    // One route to the server, the Core's through the physical gateway; the user's is kept
    // aside to be put back.
    EXPECT_THAT(protected_tables, Not(HasSubstr(users_route_)));
    EXPECT_THAT(protected_tables, HasSubstr("\n" + server_ip_ + " via " + server_ip_ + " dev " + physical_ + " \n"))
        << protected_tables;
    EXPECT_THAT(InsideOutput({"cat", "/var/lib/trelm/barrier-moved-routes"}),
                HasSubstr("-n change -net " + server_ip_ + "/32 -interface " + second_link_ + " -hopcount 7"));
    auto fetched = RunInside({"curl", "-sS", "--max-time", "8", "http://web.test:" + std::to_string(e2e::kWebPort) + "/"});
    ASSERT_TRUE(fetched);
    EXPECT_THAT(fetched->output, HasSubstr("hello through the tunnel")) << CoreLog();
  }

  const std::int64_t core = CorePID();
  ASSERT_GT(core, 0);
  ASSERT_TRUE(InsideSucceeds({"kill", "-KILL", std::to_string(core)}));
  auto down = RunInside({TRELM_EXE_PATH, "down"}, 90s);
  ASSERT_TRUE(down) << down.error().message();
  EXPECT_TRUE(down->Success()) << down->output << GuardianLog();

  const std::string after = Tables();
  EXPECT_EQ(after, before) << GuardianLog();
  EXPECT_THAT(after, HasSubstr(users_route_));
  ASSERT_TRUE(capture_->Stop()) << capture_->Messages();
  EXPECT_THAT(capture_->Leaks({server_ip_}), IsEmpty());
}

}  // namespace
}  // namespace trelm
