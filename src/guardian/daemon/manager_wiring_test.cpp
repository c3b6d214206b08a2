/*
 * Exercises the wiring without starting a Core. The residue test records the order of its stub
 * callbacks, and the option tests write configuration files to a temporary directory and inspect
 * what ManagerOptionsFor makes of them. The last test holds a lookup blocked on a gate to see that
 * BoundedLookup stops waiting, then opens the gate so that the lookup's thread can finish.
 */
#include "guardian/daemon/manager_wiring.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/log.h"
#include "config/digest.h"
#include "guardian/daemon/configured_bypass.h"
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
    // The three stubs below append their names here, so one comparison checks both which steps ran
    // and in what order.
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
    // "converge" ends both lists: even the failed scan must not keep the recovery from running.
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
  // The unclosed bracket makes the whole parse fail, so this case expects router mode off although
  // the first line asks for it.
  ASSERT_TRUE(base::WriteFileAtomic(broken, "mode: router\nnonsense: [\n"));
  struct Case {
    std::string path;
    std::string dns_listen;
    bool router_mode;
    bool dns_inside_tun;
  };
  // The first case has a readable router file and a listen address, so router mode is on and
  // DNSInsideTUN is false. The broken file falls back to the default configuration, and its empty
  // address turns DNSInsideTUN on. The missing file shows that the two settings are independent:
  // both are off.
  for (const auto& c : std::vector<Case>{{router, "127.0.0.1:53", true, false},
                                         {broken, "", false, true},
                                         {dir.Join("missing.yaml"), "127.0.0.1:53", false, false}}) {
    SCOPED_TRACE(c.path);
    const auto options = ManagerOptionsFor(LoadGuardianConfigOrDefault(c.path),
                                           {.config_path = c.path, .dns_listen = c.dns_listen, .version = "v9"});
    EXPECT_TRUE(options.BarrierContext.BlockIPv6);
    EXPECT_EQ(options.BarrierContext.RouterMode, c.router_mode);
    // Converting to bool asks whether a callback was set at all; the hook itself is not called.
    EXPECT_EQ(static_cast<bool>(options.RouterModeHook), c.router_mode)
        << "the hook runs only when the configuration read at start is in router mode";
    EXPECT_EQ(static_cast<bool>(options.ReleaseRouterGuard), c.router_mode);
    EXPECT_TRUE(options.BarrierContext.Gateway.empty());
    EXPECT_TRUE(options.BarrierContext.ServerBypass.empty());
    // The options hold the health gate through another type, so it is cast back to read the field
    // the wiring set.
    auto health = std::dynamic_pointer_cast<HealthChecker>(options.Health);
    ASSERT_TRUE(health);
    EXPECT_EQ(health->DNSInsideTUN, c.dns_inside_tun);
    EXPECT_EQ(options.CoreVersion, "v9");
    EXPECT_FALSE(options.AdoptCoreAcrossVersions);
    EXPECT_TRUE(options.Store && options.Barrier && options.DNS && options.GatewayProvider &&
                options.ClearCoreResidue);
  }
}

// The links a running Core is compared with, and the servers the barrier keeps reachable, are
// read from the file as it is now, not as it was at start.
TEST(ManagerWiringTest, TheManagerComparesAndBypassesWithTheConfigurationAsItIsNow) {
  base::TempDir dir;
  const std::string path = dir.Join("config.yaml");
  const std::string first = "ss://YWVzLTI1Ni1nY206cHc@1.2.3.4:8388";
  const std::string second = "ss://YWVzLTI1Ni1nY206cHc@5.6.7.8:8388";
  ASSERT_TRUE(base::WriteFileAtomic(path, "server: \"" + first + "\"\n"));
  // Built once, from the first file. The checks below reuse these same callbacks after each
  // rewrite, so a changed answer can only come from reading the file again.
  const auto options = ManagerOptionsFor(LoadGuardianConfigOrDefault(path), {.config_path = path, .version = "v9"});
  ASSERT_TRUE(options.Legacy) << "the migration needs the legacy service's lifecycle";
  ASSERT_TRUE(options.ConfiguredTransport);
  ASSERT_TRUE(options.ConfiguredServerBypass);
  const auto ctx = base::Context::Background();

  auto transport = options.ConfiguredTransport();
  ASSERT_TRUE(transport);
  EXPECT_EQ(transport->Host, "1.2.3.4");
  EXPECT_EQ(transport->Digest, config::TransportDigest(first, ""));
  EXPECT_EQ(transport->PrimaryDigest, transport->Digest);
  EXPECT_EQ(options.ConfiguredServerBypass(ctx), std::optional(std::vector<std::string>{"1.2.3.4/32"}));

  ASSERT_TRUE(base::WriteFileAtomic(path, "server: \"" + second + "\"\n"));
  transport = options.ConfiguredTransport();
  ASSERT_TRUE(transport);
  EXPECT_EQ(transport->Host, "5.6.7.8");
  EXPECT_EQ(transport->Digest, config::TransportDigest(second, ""));
  EXPECT_EQ(options.ConfiguredServerBypass(ctx), std::optional(std::vector<std::string>{"5.6.7.8/32"}));

  // With a file that no longer parses, both callbacks must answer with no value rather than with
  // the last good server, 5.6.7.8.
  ASSERT_TRUE(base::WriteFileAtomic(path, "server: [\n"));
  EXPECT_FALSE(options.ConfiguredTransport());
  EXPECT_FALSE(options.ConfiguredServerBypass(ctx));
}

TEST(ManagerWiringTest, AServerLookupThatHangsAnswersNothingAtItsLimit) {
  // Shared with the lookup's thread, which outlives the wait.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  const std::vector<base::IPAddr> answer{*base::ParseAddr("9.9.9.9")};
  auto hanging = BoundedLookup(
      [gate, answer](const std::string&) {
        std::unique_lock lock(gate->mu);
        // The predicate is checked before sleeping and after each wake-up, so a gate that is
        // already open or a spurious wake-up is handled correctly.
        gate->cv.wait(lock, [&] { return gate->open; });
        return answer;
      },
      std::chrono::milliseconds(50));
  const auto began = std::chrono::steady_clock::now();
  // The gate is still closed, so the empty answer can only come from the 50 ms limit. The 2 s
  // bound below is far above that limit and still tells a bounded wait from an endless one.
  EXPECT_TRUE(hanging("slow.example").empty());
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
  // The gate is still closed here too, so getting the address back shows that a literal does not
  // depend on the lookup.
  EXPECT_EQ(hanging("1.2.3.4"), std::vector<base::IPAddr>{*base::ParseAddr("1.2.3.4")})
      << "an address needs no lookup";
  {
    // The flag changes under the mutex; otherwise the change and the notification could both fall
    // between the waiter's check and its sleep, and the thread would never wake.
    std::lock_guard lock(gate->mu);
    gate->open = true;
  }
  gate->cv.notify_all();
  // This lookup returns at once, well within its 3 s, so its answer must come through unchanged.
  auto quick = BoundedLookup([answer](const std::string&) { return answer; }, std::chrono::seconds(3));
  EXPECT_EQ(quick("fast.example"), answer);
}

}  // namespace
}  // namespace trelm::guardian
