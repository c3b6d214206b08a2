#include "guardian/daemon/manager_wiring.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/log.h"
#include "guardian/process/health.h"

namespace trelm::guardian {
namespace {

TEST(ManagerWiringTest, TheResidueIsClearedOnlyWhenTheScanProvesNoCoreRuns) {
  struct Case {
    std::string name;
    base::Result<std::vector<Process>> scan;
    bool cleared;
  };
  const std::vector<Case> cases = {
      {"no Core runs", std::vector<Process>{}, true},
      {"a Core runs", std::vector<Process>{Process{.PID = 42, .Executable = "/usr/local/bin/trelm"}}, false},
      {"the scan proves nothing", base::Fail(base::Error("read process table: permission denied")), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::LogCapture log;
    std::vector<std::string> steps;
    auto pass = ClearResidueBeforeFirstPass(
        [&] {
          steps.push_back("scan");
          return c.scan;
        },
        [&] { steps.push_back("clear"); },
        [&](const base::Context&) {
          steps.push_back("converge");
          return base::Ok();
        });
    EXPECT_TRUE(pass(base::Context::Background()));
    const std::vector<std::string> want = c.cleared ? std::vector<std::string>{"scan", "clear", "converge"}
                                                    : std::vector<std::string>{"scan", "converge"};
    EXPECT_EQ(steps, want);
  }
}

TEST(ManagerWiringTest, TheOptionsFollowTheConfigurationAndTheDNSListenAddress) {
  base::TempDir dir;
  const std::string router = dir.Join("router.yaml");
  ASSERT_TRUE(base::WriteFileAtomic(router, "server: \"ss://YWVzLTI1Ni1nY206cHc@1.2.3.4:8388\"\nmode: router\n"));
  const std::string broken = dir.Join("broken.yaml");
  ASSERT_TRUE(base::WriteFileAtomic(broken, "mode: router\nnonsense: [\n"));
  struct Case {
    std::string path;
    std::string dns_listen;
    bool router_mode;
    bool dns_inside_tun;
  };
  for (const auto& c : std::vector<Case>{{router, "127.0.0.1:53", true, false},
                                         {broken, "", false, true},
                                         {dir.Join("missing.yaml"), "127.0.0.1:53", false, false}}) {
    SCOPED_TRACE(c.path);
    const auto options = ManagerOptionsFor(LoadGuardianConfigOrDefault(c.path),
                                           {.config_path = c.path, .dns_listen = c.dns_listen, .version = "v9"});
    EXPECT_TRUE(options.BarrierContext.BlockIPv6);
    EXPECT_EQ(options.BarrierContext.RouterMode, c.router_mode);
    EXPECT_EQ(static_cast<bool>(options.RouterModeHook), c.router_mode)
        << "the hook runs only when the configuration read at start is in router mode";
    EXPECT_EQ(static_cast<bool>(options.ReleaseRouterGuard), c.router_mode);
    EXPECT_TRUE(options.BarrierContext.Gateway.empty());
    EXPECT_TRUE(options.BarrierContext.ServerBypass.empty());
    auto health = std::dynamic_pointer_cast<HealthChecker>(options.Health);
    ASSERT_TRUE(health);
    EXPECT_EQ(health->DNSInsideTUN, c.dns_inside_tun);
    EXPECT_EQ(options.CoreVersion, "v9");
    EXPECT_FALSE(options.AdoptCoreAcrossVersions);
    EXPECT_TRUE(options.Store && options.Barrier && options.DNS && options.GatewayProvider &&
                options.ClearCoreResidue);
  }
}

}  // namespace
}  // namespace trelm::guardian
