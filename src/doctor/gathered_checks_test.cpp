/*
 * Checks the one-argument bypass-route judgement and the report assembled from gathered checks.
 * The second test judges one set of facts twice, first healthy and then with a socket error added,
 * so the change in the result comes from that error alone.
 */
#include "doctor/gathered_checks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trelm::doctor {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;

TEST(BypassRoutesCheck, StaleRoutesFailUncheckedOnesWarn) {
  struct Case {
    BypassRoutesFact fact;
    std::string_view status;
    std::string detail;
  };
  // The second row shows that an empty gateway prints as "-". In the third, a single stale route
  // decides the result and the Count of 2 is not mentioned.
  const std::vector<Case> cases = {
      {{.Err = "", .Gateway = "192.168.1.1", .Count = 2, .Stale = {}}, kOK, "2 bypass routes via 192.168.1.1"},
      {{.Err = "", .Gateway = "", .Count = 0, .Stale = {}}, kOK, "0 bypass routes via -"},
      {{.Err = "", .Gateway = "192.168.1.1", .Count = 2, .Stale = {"198.51.100.7/32 via 10.0.0.1"}},
       kFail,
       "bypass routes off today's gateway 192.168.1.1: 198.51.100.7/32 via 10.0.0.1"},
      {{.Err = "reading them needs sudo trelm doctor", .Gateway = "", .Count = 0, .Stale = {}},
       kWarn,
       "bypass routes not checked: reading them needs sudo trelm doctor"},
  };
  for (const auto& c : cases) {
    const Check check = BypassRoutesCheck(c.fact);
    EXPECT_EQ(check.Name, "bypass_routes");
    EXPECT_EQ(check.Status, c.status) << c.detail;
    EXPECT_EQ(check.Detail, c.detail);
  }
}

TEST(JudgeGatheredChecks, ListsTheGatheredChecksAndFailsOnAnyFailure) {
  Facts facts;
  facts.Version = "v1.2.3";
  // An ok check is given a hint on purpose, so the test can see both forms of it removed.
  facts.Probe = Line("probe", kOK, Say("{0} {1}ms", "tcp 203.0.113.5:8388", "3"), Say("a hint"));
  facts.BypassRoutes = BypassRoutesFact{.Err = "", .Gateway = "192.168.1.1", .Count = 1, .Stale = {}};
  // This line must raise NotChecked to 1 and still leave the report ok.
  facts.Service = {Line("guardian_installed", kNotChecked, Say("not on this machine"), std::nullopt)};
  facts.Platform = {Line("conflicts", kInfo, Say("none"), std::nullopt)};
  Report healthy = JudgeGatheredChecks(facts);
  EXPECT_TRUE(healthy.Ok);
  EXPECT_EQ(healthy.Kind, "client");
  EXPECT_EQ(healthy.Version, "v1.2.3");
  EXPECT_TRUE(healthy.SecretsRedacted);
  EXPECT_EQ(healthy.NotChecked, 1);
  // The order is part of the expectation: probe, bypass routes, socket, then the service and
  // platform lines.
  EXPECT_THAT(healthy.Checks, ElementsAre(Field(&Check::Name, "probe"), Field(&Check::Name, "bypass_routes"),
                                          Field(&Check::Name, "core_socket"),
                                          Field(&Check::Name, "guardian_installed"), Field(&Check::Name, "conflicts")));
  EXPECT_EQ(healthy.Checks[0].Hint, "") << "an ok check carries no hint";
  EXPECT_FALSE(healthy.Checks[0].HintPhrase.has_value());

  facts.StatusSocketErr = "dial unix /var/run/trelm/core.sock: connection refused";
  Report broken = JudgeGatheredChecks(facts);
  EXPECT_FALSE(broken.Ok);
  // Index 2 is the socket line because both the probe and the bypass-route fact are present and
  // come before it.
  EXPECT_EQ(broken.Checks[2].Status, kFail);
  EXPECT_EQ(broken.Checks[2].Detail, "the Core's control socket: dial unix /var/run/trelm/core.sock: connection refused");
}

}  // namespace
}  // namespace trelm::doctor
