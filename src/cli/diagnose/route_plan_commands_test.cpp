/*
 * Checks the two dry-run planners by comparing the exact text they print, since their output is
 * the whole product and no command is executed. Some tests run the commands in process with
 * arguments and look at the exit code, the output and the logged lines. The others parse YAML and
 * hand the configuration straight to writeRouterPlan, which lets them vary the LAN interfaces and
 * inspect what was written before an error. The helpers split the text into lines and pick out
 * lines by prefix, so that one part of a plan can be compared on its own.
 */
#include "cli/diagnose/route_plan_commands.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/log.h"
#include "base/strings.h"
#include "cli/diagnose/commands_diagnose.h"
#include "cli/testing/run_in_process.h"

namespace trelm::cli {
namespace {

// The app holds just these two commands, so a test goes through real argument parsing and error
// logging.
InProcessRun RunTrelmInProcess(std::vector<std::string> args) { return RunInProcess(AppOf({darwinPlanCommand(), routerPlanCommand()}), std::move(args)); }

using testing::ElementsAre;
using testing::HasSubstr;

// Text ending in a newline leaves an empty last piece, which is dropped: "a\nb\n" gives two lines.
// Just one piece is removed, so a surplus blank line at the end would still show in a comparison.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (auto line : base::Split(text, "\n")) out.emplace_back(line);
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

const std::vector<std::string> kDefaultApply = {
    "ifconfig utunX inet 198.51.100.1 198.51.100.1 up",
    "route -n add -net 10.0.0.0/8 192.168.1.1",
    "route -n add -net 172.16.0.0/12 192.168.1.1",
    "route -n add -net 192.168.0.0/16 192.168.1.1",
    "route -n add -net 0.0.0.0/1 -interface utunX",
    "route -n add -net 128.0.0.0/1 -interface utunX",
};

TEST(DarwinPlanTest, PrintsTheApplyAndCleanupLines) {
  const InProcessRun plain = RunTrelmInProcess({"darwin-plan", "--gateway", "192.168.1.1"});
  ASSERT_EQ(plain.code, 0);
  std::vector<std::string> want = {"# dry-run only: no commands executed", "# apply"};
  want.insert(want.end(), kDefaultApply.begin(), kDefaultApply.end());
  // Cleanup undoes the routes in the reverse order of apply, so the tunnel halves go first. The
  // ifconfig line has no counterpart.
  want.insert(want.end(), {"# cleanup", "route -n delete -net 128.0.0.0/1",
                           "route -n delete -net 0.0.0.0/1", "route -n delete -net 192.168.0.0/16",
                           "route -n delete -net 172.16.0.0/12",
                           "route -n delete -net 10.0.0.0/8"});
  EXPECT_EQ(lines(plain.out), want);

  const InProcessRun full = RunTrelmInProcess({"darwin-plan", "--gateway", "192.168.1.1", "--tun", "utun7",
                          "--tun-addr", "10.9.0.1/30", "--server-bypass", "203.0.113.7/32",
                          "--bypass", "198.51.100.0/24", "--block-v6"});
  ASSERT_EQ(full.code, 0);
  EXPECT_EQ(lines(full.out), (std::vector<std::string>{
      "# dry-run only: no commands executed",
      "# apply",
      "ifconfig utun7 inet 10.9.0.1 10.9.0.1 up",
      "route -n add -net 10.0.0.0/8 192.168.1.1",
      "route -n add -net 172.16.0.0/12 192.168.1.1",
      "route -n add -net 192.168.0.0/16 192.168.1.1",
      "route -n add -net 203.0.113.7/32 192.168.1.1",
      "route -n add -net 198.51.100.0/24 192.168.1.1",
      "route -n add -net 0.0.0.0/1 -interface utun7",
      "route -n add -net 128.0.0.0/1 -interface utun7",
      "route -n add -inet6 -net ::/1 ::1 -reject",
      "route -n add -inet6 -net 8000::/1 ::1 -reject",
      "# cleanup",
      "route -n delete -inet6 -net 8000::/1",
      "route -n delete -inet6 -net ::/1",
      "route -n delete -net 128.0.0.0/1",
      "route -n delete -net 0.0.0.0/1",
      "route -n delete -net 198.51.100.0/24",
      "route -n delete -net 203.0.113.7/32",
      "route -n delete -net 192.168.0.0/16",
      "route -n delete -net 172.16.0.0/12",
      "route -n delete -net 10.0.0.0/8",
  }));

  // A server bypass alone is not enough to make a plan. Without a gateway the output stays empty,
  // not even the dry-run heading, and the reason goes to the log.
  const InProcessRun missing = RunTrelmInProcess({"darwin-plan", "--server-bypass", "203.0.113.7/32"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_THAT(missing.logged,
              ElementsAre("--gateway must be given explicitly, e.g. trelm darwin-plan --gateway "
                          "192.168.1.1 --server-bypass 1.2.3.4/32"));
}

// The three runs share one path, which is first absent, then holds a bad mode, then a usable
// configuration. The last run shows that the earlier failures came from the file and not from the
// command line.
TEST(RouterPlanTest, AnUnreadableConfigurationGivesTheLoadersError) {
  base::TempDir dir;
  const std::string path = dir.path() + "/config.yaml";
  const InProcessRun absent = RunTrelmInProcess({"router-plan", "-c", path});
  EXPECT_EQ(absent.code, 1);
  EXPECT_EQ(absent.out, "");
  ASSERT_EQ(absent.logged.size(), 1u);
  // Only the path is required in the message, so the rest of the loader's wording may change
  // freely.
  EXPECT_THAT(absent.logged[0], HasSubstr(path));

  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the command reads it.
  std::ofstream(path) << "mode: bridge\nserver: trojan://pw@203.0.113.7:443#t\n";
  const InProcessRun invalid = RunTrelmInProcess({"router-plan", "-c", path});
  EXPECT_EQ(invalid.code, 1);
  EXPECT_EQ(invalid.out, "");
  ASSERT_EQ(invalid.logged.size(), 1u);
  EXPECT_THAT(invalid.logged[0], HasSubstr("bridge"));

  // Opening the stream again truncates the file, so nothing of the bad configuration remains.
  std::ofstream(path) << "mode: router\nserver: trojan://pw@203.0.113.7:443#t\nrouter:\n"
                          "  lan_cidrs: [192.168.1.0/24]\n";
  const InProcessRun read = RunTrelmInProcess({"router-plan", "-c", path, "--tun", "tun9"});
  EXPECT_EQ(read.code, 0);
  // The newlines on both sides make this match a whole line, and tun9 shows that --tun reaches the
  // route.
  EXPECT_THAT(read.out, HasSubstr("\nip route add default dev tun9 table 441 metric 1\n"));
}

// The outcome of one writeRouterPlan call. The lines are kept on failure too, because a note may
// already have been written by then.
struct Planned {
  bool ok = false;
  std::string error;
  std::vector<std::string> lines;
};

// Parses the YAML and plans with the tunnel name fixed to trelm0. A gtest ASSERT cannot be used in
// a function that returns a value, so a parse failure is recorded by EXPECT and an empty, not-ok
// result goes back to the caller.
Planned Plan(const std::string& yaml, std::string_view lanIfaces = "br-lan") {
  auto cfg = config::Parse(yaml);
  EXPECT_TRUE(cfg.has_value()) << (cfg ? "" : cfg.error().message());
  if (!cfg) return {};
  std::ostringstream out;
  auto status = writeRouterPlan(out, *cfg, "trelm0", lanIfaces);
  return {.ok = status.has_value(),
          .error = status ? "" : status.error().message(),
          .lines = lines(out.str())};
}

// Keeps the original order, so comparing a section also checks the order of its lines.
std::vector<std::string> Section(const std::vector<std::string>& all, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& line : all) {
    if (line.starts_with(prefix)) out.push_back(line);
  }
  return out;
}

constexpr std::string_view kNote =
    "# Note: the config says mode=\"host\", which is not router; what follows is the plan you "
    "would get if router were enabled";

TEST(RouterPlanTest, HostModeGetsTheNoteBeforeThePlanAndBeforeTheError) {
  // The YAML names no mode, so the "host" in the note is the value the configuration has by
  // default.
  const Planned planned = Plan(
      "server: trojan://pw@203.0.113.7:443#t\nrouter:\n  lan_cidrs: [192.168.1.0/24]\n");
  ASSERT_TRUE(planned.ok) << planned.error;
  ASSERT_GE(planned.lines.size(), 6u);
  EXPECT_EQ(planned.lines[0], kNote);
  EXPECT_EQ(planned.lines[1], "# dry-run only: no commands executed");
  EXPECT_EQ(planned.lines[2],
            "# mode=router lan_cidrs=[192.168.1.0/24] tun=trelm0 lan_ifaces=[br-lan] "
            "server_bypass=[203.0.113.7/32]");
  EXPECT_EQ(planned.lines[3],
            "# apply (routing — catch-all pref 6600 after tailscale; fail-closed blackhole; "
            "trelm/server/private bypass):");
  // Linux prefers the lower metric, so the tunnel route at 1 is used while it exists. If the
  // interface goes away and takes its route along, the blackhole at 1000 remains and traffic is
  // dropped instead of leaving by another way.
  EXPECT_EQ(planned.lines[4], "ip route add default dev trelm0 table 441 metric 1");
  EXPECT_EQ(planned.lines[5], "ip route add blackhole default table 441 metric 1000");
  // Rules with a lower pref are consulted first, so at 6580 the server's own address is looked up
  // in the main table before the catch-all at 6600 can send it into the tunnel.
  EXPECT_THAT(planned.lines, testing::Contains("ip rule add to 203.0.113.7/32 pref 6580 table main"));
  ASSERT_GE(planned.lines.size(), 2u);
  EXPECT_EQ(planned.lines[planned.lines.size() - 2], "ip -6 route flush table 441");
  EXPECT_EQ(planned.lines.back(),
            "# cleanup (firewall): delete forward rules whose comment matches trelmr");
  // Fixes the full set of comment lines and their order. The entries taken from the plan itself
  // had their text compared above, so here they only hold their places.
  EXPECT_EQ(Section(planned.lines, "#"),
            (std::vector<std::string>{
                std::string(kNote), "# dry-run only: no commands executed", planned.lines[2],
                planned.lines[3],
                "# apply (firewall — LAN→tun accept, LAN IPv6 drop, LAN→trelm's own servers on "
                "their ports only):",
                "# cleanup (routing):", planned.lines.back()}));
  // nft insert puts a rule at the head of the chain, so the rule printed last is matched first.
  // The protocol and port of the last rule come from the server link: trojan on port 443 becomes
  // tcp dport 443.
  EXPECT_EQ(Section(planned.lines, "nft "), (std::vector<std::string>{
      R"(nft insert rule inet fw4 forward iifname br-lan meta nfproto ipv6 drop comment "trelmr")",
      R"(nft insert rule inet fw4 forward iifname br-lan meta nfproto ipv4 oifname trelm0 accept comment "trelmr")",
      R"(nft insert rule inet fw4 forward iifname br-lan ip daddr 203.0.113.7 tcp dport 443 accept comment "trelmr")",
  }));

  // Without LAN prefixes planning fails, but the note has been written by then and must be the
  // only line.
  const Planned empty = Plan("server: trojan://pw@203.0.113.7:443#t\n");
  EXPECT_FALSE(empty.ok);
  EXPECT_EQ(empty.error,
            "router.lan_cidrs is empty: a dry run needs explicit prefixes (on real hardware they "
            "are detected automatically)");
  EXPECT_EQ(empty.lines, std::vector<std::string>{std::string(kNote)});

  // The same failure in router mode has no note to write, so the output is empty.
  const Planned router = Plan("mode: router\nserver: trojan://pw@203.0.113.7:443#t\n");
  EXPECT_FALSE(router.ok);
  EXPECT_TRUE(router.lines.empty());
}

// Each case fixes the parts of the plan that depend on interfaces, servers and bypasses, and
// leaves the rest to the test above.
TEST(RouterPlanTest, InterfacesServersAndBypassHosts) {
  struct Case {
    std::string name;
    std::string yaml;
    std::string lanIfaces;
    std::string modeLine;
    std::vector<std::string> comments;  // lines between the mode line and the routing header
    std::vector<std::string> bypass;    // the install's 6580 rules
    std::vector<std::string> firewall;
  };
  // The text ends after the router block, so each case can append further top-level keys. The two
  // prefixes show that the mode line joins a list with spaces.
  const std::string lan = "mode: router\nrouter:\n  lan_cidrs: [192.168.1.0/24, 10.0.0.0/24]\n";
  const std::string fw = "nft insert rule inet fw4 forward iifname ";
  const std::vector<Case> cases = {
      {"interfaces trimmed, empty pieces dropped",
       lan + "server: trojan://pw@203.0.113.7:443#t\nservers:\n  - name: t\n    link: "
             "trojan://pw@203.0.113.7:443#t\n  - name: a\n    link: "
             "hysteria2://pw@198.51.100.9:8443?sni=x#h\n",
       " br-lan, ,wlan0",
       "# mode=router lan_cidrs=[192.168.1.0/24 10.0.0.0/24] tun=trelm0 lan_ifaces=[br-lan "
       "wlan0] server_bypass=[203.0.113.7/32]",
       {},
       {"ip rule add to 203.0.113.7/32 pref 6580 table main"},
       {fw + R"(br-lan meta nfproto ipv6 drop comment "trelmr")",
        fw + R"(br-lan meta nfproto ipv4 oifname trelm0 accept comment "trelmr")",
        fw + R"(br-lan ip daddr 198.51.100.9 udp dport 8443 accept comment "trelmr")",
        fw + R"(br-lan ip daddr 203.0.113.7 tcp dport 443 accept comment "trelmr")",
        fw + R"(wlan0 meta nfproto ipv6 drop comment "trelmr")",
        fw + R"(wlan0 meta nfproto ipv4 oifname trelm0 accept comment "trelmr")",
        fw + R"(wlan0 ip daddr 198.51.100.9 udp dport 8443 accept comment "trelmr")",
        fw + R"(wlan0 ip daddr 203.0.113.7 tcp dport 443 accept comment "trelmr")"}},
      {"servers named by domain only",
       lan + "server: trojan://pw@vps.example.com:443#t\nbypass: [8.8.8.0/24]\n",
       "br-lan,br-guest",
       "# mode=router lan_cidrs=[192.168.1.0/24 10.0.0.0/24] tun=trelm0 lan_ifaces=[br-lan "
       "br-guest] server_bypass=[]",
       {"# server host \"vps.example.com\" is a name: the gateway bypasses the addresses it "
        "resolves to"},
       {"ip rule add to 8.8.8.0/24 pref 6580 table main"},
       {fw + R"(br-lan meta nfproto ipv6 drop comment "trelmr")",
        fw + R"(br-lan meta nfproto ipv4 oifname trelm0 accept comment "trelmr")",
        fw + R"(br-guest meta nfproto ipv6 drop comment "trelmr")",
        fw + R"(br-guest meta nfproto ipv4 oifname trelm0 accept comment "trelmr")"}},
      {"an IPv6 server", lan + "server: trojan://pw@[2001:db8::7]:443#t\n", "br-lan",
       "# mode=router lan_cidrs=[192.168.1.0/24 10.0.0.0/24] tun=trelm0 lan_ifaces=[br-lan] "
       "server_bypass=[2001:db8::7/128]",
       {},
       {"ip -6 rule add to 2001:db8::7/128 pref 6580 table main"},
       {fw + R"(br-lan meta nfproto ipv6 drop comment "trelmr")",
        fw + R"(br-lan meta nfproto ipv4 oifname trelm0 accept comment "trelmr")"}},
  };
  for (const auto& c : cases) {
    // Adds the case's name to any failure below, since the same checks run for every row.
    SCOPED_TRACE(c.name);
    const Planned planned = Plan(c.yaml, c.lanIfaces);
    ASSERT_TRUE(planned.ok) << planned.error;
    // Makes begin() + 2 a valid start for the range below.
    ASSERT_GE(planned.lines.size(), 3u);
    EXPECT_EQ(planned.lines[0], "# dry-run only: no commands executed");
    EXPECT_EQ(planned.lines[1], c.modeLine);
    // The number of comments varies by case, so the routing heading is searched for. If it were
    // absent, the range would run to the end of the plan and the comparison would fail.
    const auto header = std::find_if(planned.lines.begin(), planned.lines.end(), [](auto& l) {
      return l.starts_with("# apply (routing");
    });
    EXPECT_EQ(std::vector<std::string>(planned.lines.begin() + 2, header), c.comments);
    std::vector<std::string> bypass;
    for (const auto& line : planned.lines) {
      // Both patterns are needed: the pref selects bypass rules, and " add " leaves out lines that
      // remove them. A prefix would not do, as IPv4 rules start with "ip rule" and IPv6 ones with
      // "ip -6 rule".
      if (line.find(" pref 6580 ") != std::string::npos && line.find(" add ") != std::string::npos) {
        bypass.push_back(line);
      }
    }
    EXPECT_EQ(bypass, c.bypass);
    EXPECT_EQ(Section(planned.lines, "nft "), c.firewall);
  }

  // A loaded configuration always has a server link; one without gets no server bypass.
  config::Config none;
  // Built by hand because it has no server link. Setting the mode keeps the note away, so the mode
  // line is at index 1.
  none.mode = "router";
  none.router.lan_cidrs = {"192.168.1.0/24"};
  std::ostringstream out;
  ASSERT_TRUE(writeRouterPlan(out, none, "trelm0", "br-lan"));
  const auto printed = lines(out.str());
  ASSERT_GE(printed.size(), 2u);
  EXPECT_EQ(printed[1],
            "# mode=router lan_cidrs=[192.168.1.0/24] tun=trelm0 lan_ifaces=[br-lan] server_bypass=[]");
  for (const auto& line : printed) EXPECT_EQ(line.find(" pref 6580 "), std::string::npos) << line;
  // What remains for the one interface is the IPv6 drop and the accept into the tunnel.
  EXPECT_EQ(Section(printed, "nft ").size(), 2u);
}

}  // namespace
}  // namespace trelm::cli
