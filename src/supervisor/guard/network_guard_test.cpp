/*
 * Tests the coexistence checks against canned command output, the real command runner against a
 * small shell script, and the guard's refresh cycle on a manual clock. The canned answers make a
 * missing command fail, so each case lists just the commands that succeed. In the guard test the
 * callbacks signal a condition variable, which lets the test step through background refreshes
 * without sleeping.
 */
#include "supervisor/guard/network_guard.h"

#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/defer.h"
#include "base/file.h"
#include "base/strings.h"
#include "platform/system_command.h"

namespace trelm::supervisor {
namespace {

using namespace std::chrono_literals;

// Command answers keyed by "program arg...": a text is the trimmed output, absent fails.
ReadCommand Answers(std::map<std::string, std::string> answers) {
  // Captures the map by value, because the returned function outlives the parameter.
  return [answers](const base::Context&, const std::string& program,
                   const std::vector<std::string>& args) -> base::Result<std::string> {
    auto key = program + " " + base::JoinStrings(args, " ");
    if (auto it = answers.find(key); it != answers.end()) return it->second;
    // Lookups are exact, so a changed argument or argument order in a check shows up as a failed
    // command and its warning goes missing.
    return base::Fail(base::Error("exit status 1"));
  };
}

std::vector<std::string> Names(const std::vector<stats::Warning>& warnings) {
  std::vector<std::string> out;
  for (const auto& w : warnings) out.push_back(w.Name);
  return out;
}

TEST(CoexistenceWarnings, EachCheckSpeaksOnlyWhenItsConditionHolds) {
  const std::string routes_ok = "Destination Gateway Flags\n100.64/10 link#20 UCS utun4\n";
  // The overlay's resolver address alone is enough to count as a ready route, without the
  // 100.64/10 entry.
  const std::string routes_dns = "  100.100.100.100 link#20 UHWIi utun4\n";
  const std::string routes_none = "default 192.0.2.1 UGScg en0\n";
  // HTTP is off and SOCKS is on, so one enabled kind is enough to report a proxy.
  const std::string proxy_on = "<dictionary> {\n  HTTPEnable : 0\n  SOCKSEnable : 1\n}";
  // The same setting without the space before the colon must not match; the parser expects
  // scutil's own spacing, "HTTPEnable : 1".
  const std::string proxy_spaced = "<dictionary> {\n  HTTPEnable: 1\n}";
  // Both services carry the enabled star, but only the first is connected. A service still
  // connecting must not be named, so the detail below reads "Work VPN".
  const std::string two_vpns =
      "Available network connection services in the current set (*=enabled):\n"
      "* (Connected)    6D1F... VPN (com.example.vpn) \"Work VPN\"   [VPN/com.example.vpn]\n"
      "* (Connecting)   7E2A... VPN (com.example.other) \"Home VPN\" [VPN/com.example.other]\n";
  struct Case {
    const char* name;
    std::map<std::string, std::string> answers;
    std::vector<std::string> want;
  };
  // The Tailscale cases answer just one of the two pgrep patterns and leave the other to fail,
  // which shows that either process is enough. The last case also fixes the order of the combined
  // list.
  const Case cases[] = {
      {"nothing runs", {{"netstat -rn -f inet", routes_none}}, {}},
      {"tailscale without its route",
       {{"pgrep -fl tailscaled", "812 tailscaled"}, {"netstat -rn -f inet", routes_none}},
       {"tailscale"}},
      {"tailscale with its route",
       {{"pgrep -fl Tailscale", "90 Tailscale"}, {"netstat -rn -f inet", routes_ok}}, {}},
      {"tailscale with its resolver route",
       {{"pgrep -fl Tailscale", "90 Tailscale"}, {"netstat -rn -f inet", routes_dns}}, {}},
      {"tailscale, routing table unreadable", {{"pgrep -fl Tailscale", "90 Tailscale"}}, {}},
      {"proxy on", {{"scutil --proxy", proxy_on}}, {"system_proxy"}},
      {"proxy with other spacing", {{"scutil --proxy", proxy_spaced}}, {}},
      {"all three",
       {{"pgrep -fl Tailscale", "90 Tailscale"},
        {"netstat -rn -f inet", routes_none},
        {"scutil --proxy", proxy_on},
        {"scutil --nc list", two_vpns}},
       {"tailscale", "system_proxy", "packet_tunnel"}},
  };
  auto ctx = base::Context::Background();
  for (const auto& c : cases) {
    EXPECT_EQ(Names(CoexistenceWarnings(ctx, Answers(c.answers))), c.want) << c.name;
  }
  auto vpn = PacketTunnelWarning(ctx, Answers({{"scutil --nc list", two_vpns}}));
  EXPECT_EQ(vpn.Detail, "macOS VPN service active: Work VPN");
  EXPECT_EQ(vpn.Hint, "another VPN may own part of the network path");
}

// The macOS commands go to the stand-in, here a script that answers scutil and fails pgrep.
TEST(ReadSystemCommand, TrimmedOutputOrTheFailure) {
  base::TempDir dir;
  const std::string standin = dir.Join("standin");
  // The script receives the program name as its first argument. The scutil branch writes to both
  // output streams, and the other branch prints text and still exits with 1, so output alone
  // cannot pass for success.
  std::ofstream(standin) << "#!/bin/sh\n"
                            "case \"$1\" in\n"
                            "  scutil) echo '  out  '; echo err >&2 ;;\n"
                            "  *) echo found; exit 1 ;;\n"
                            "esac\n";
  ::chmod(standin.c_str(), 0755);
  ::setenv(std::string(platform::kStandinEnv).c_str(), standin.c_str(), 1);
  // Removes the variable at the end of the test even if a check fails, so later tests in this
  // process do not run the script.
  base::Defer unset([] { ::unsetenv(std::string(platform::kStandinEnv).c_str()); });

  auto ctx = base::Context::Background();
  // The raw text is "  out  " and "err", each with a line break. Trimming touches the outer ends
  // only, so the two spaces after "out" stay, and "err" proves that standard error is included.
  EXPECT_EQ(ReadSystemCommand(ctx, "scutil", {"--proxy"}).value_or("?"), "out  \nerr");
  EXPECT_FALSE(ReadSystemCommand(ctx, "pgrep", {"-fl", "x"}));
  // The same command succeeded above, so this failure comes from the cancelled context alone.
  auto [ended, cancel] = base::WithCancel(ctx);
  cancel();
  EXPECT_FALSE(ReadSystemCommand(ended, "scutil", {"--proxy"}));
}

// Starts with one overlay present, adds a second, and then drives two more refreshes. The late
// warning must be in the second refresh's list, and it must name the overlay that was added, not
// the one from the baseline.
TEST(NetworkGuard, FirstListBeforeStartReturnsAndLateOverlaysWarnOnEveryRefresh) {
  base::ManualClock clock;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background(clock));
  auto tenants = overlay::Tenants();
  // Guards present, refreshes and budget_deadline, which are shared by the test thread and the
  // job's callbacks.
  std::mutex mu;
  std::vector<overlay::Tenant> present = {tenants[1]};
  std::condition_variable refreshed;
  int refreshes = 0;
  std::optional<base::Clock::TimePoint> budget_deadline;
  detail::periodicJobs jobs;
  // Declared after the state its callbacks capture by reference, so it is destroyed first and its
  // destructor stops the job while that state still exists.
  NetworkGuard guard(
      [&](const base::Context& budget, StrayTracker&) {
        std::lock_guard lock(mu);
        ++refreshes;
        refreshed.notify_all();
        budget_deadline = budget.Deadline();
        return std::vector<stats::Warning>{stats::Warning{.Name = "collected"}};
      },
      [&] {
        std::lock_guard lock(mu);
        return present;
      });
  EXPECT_TRUE(guard.Warnings().empty());
  guard.Start(ctx, jobs);
  // The overlay present at the first refresh is the baseline: no late warning for it.
  EXPECT_EQ(Names(guard.Warnings()), std::vector<std::string>{"collected"});
  // The manual clock has not moved, so the refresh's deadline is exactly the 4 s budget from now.
  EXPECT_EQ(budget_deadline, clock.Now() + 4s);

  {
    std::lock_guard lock(mu);
    present = {tenants[0], tenants[1]};
  }
  // Refreshes run one after another, so once the third has begun the second's list is stored.
  for (int tick = 1; tick <= 2; ++tick) {
    // Waits until the job is waiting on the clock; advancing earlier could move time before the
    // timer is set, and the refresh would not come due.
    ASSERT_TRUE(clock.WaitForPending(1));
    clock.Advance(15s);
    std::unique_lock lock(mu);
    // Start already counted one refresh, so tick 1 waits for the count to reach 2 and tick 2 for
    // 3. The 10 s is real time and only limits a hang.
    ASSERT_TRUE(refreshed.wait_for(lock, 10s, [&] { return refreshes > tick; }));
  }
  auto warnings = guard.Warnings();
  cancel();
  EXPECT_EQ(Names(warnings), (std::vector<std::string>{"collected", "overlay_started_late"}));
  EXPECT_TRUE(warnings[1].Detail.starts_with("tailscale started after trelm did"));
}

}  // namespace
}  // namespace trelm::supervisor
