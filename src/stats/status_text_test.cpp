/*
 * Checks the rendered status block, mostly by comparing exact text, so a change in wording,
 * spacing or line order fails here. Tests start from the Healthy report and set just the fields
 * they are about. Two tests compare the whole block, one nearly empty and one with the optional
 * lines filled in; the others look at a single line through Lines or search for a fragment. The
 * number helpers are tested directly against a table.
 */
#include "stats/status_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"

namespace trelm::stats {
namespace {

using testing::HasSubstr;
using testing::Not;

RuleOutcome Failing(std::string source, std::string rule, std::int64_t attempts,
                    std::int64_t failures) {
  return {.Source = std::move(source), .Rule = std::move(rule), .Attempts = attempts,
          .Failures = failures};
}

// The baseline has no warnings, failing rules, mode or transport, so whatever else appears in a
// test's output comes from the fields that test sets. The tunnel must be healthy, or the recovery
// paragraph would follow the line that some tests read with back().
Report Healthy() {
  Report report;
  report.Server = "203.0.113.9";
  report.SocksAddr = "127.0.0.1:1081";
  report.TunnelHealthy = true;
  report.LatencyMS = 42;
  return report;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  for (std::string_view line : base::Split(text, "\n")) out.emplace_back(line);
  // The block ends with a newline, so splitting leaves an empty last piece. Dropping it makes
  // back() the last visible line.
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

TEST(StatusText, AQuietHealthyReportIsSevenLines) {
  // Server, Tunnel, Conns, UDP, Split and Traffic follow the heading even when their counts are
  // zero. Mode, Via, Failed, Rule and Notice are absent, not printed empty.
  EXPECT_EQ(Render(Healthy()),
            "trelm status\n"
            "  Server  203.0.113.9  (socks 127.0.0.1:1081)\n"
            "  Tunnel  ● healthy  latency 42ms  reconnects 0\n"
            "  Conns   active 0  proxy 0  direct 0  blocked 0\n"
            "  UDP     mode proxy  blocked 0\n"
            "  Split   proxy 0.0% / direct 100.0%\n"
            "  Traffic ↑ 0 B   ↓ 0 B\n");
}

TEST(StatusText, EveryLineInItsPlace) {
  Report report = Healthy();
  report.Mode = "global";
  // The host equals the server, so Via shows just "ss", while the failover list prints the same
  // label in full.
  report.Transport = "ss@203.0.113.9";
  report.Transports = {"ss@203.0.113.9", "vless@198.51.100.4"};
  report.UDPTransport = "hysteria2@203.0.113.9";
  report.Active = 3;
  report.Proxy = 3;
  report.Direct = 1;
  report.Blocked = 2;
  report.UDPMode = "block";
  report.UDPBlocked = 2;
  report.UDPNote = "non-DNS UDP blocked; WebRTC/Google Meet may stutter";
  report.ProxyFailed = 1;
  report.BytesUp = 1536;
  // 5 << 20 is 5242880 bytes, exactly 5.0 MB; the 1536 bytes sent show as 1.5 KB.
  report.BytesDown = 5 << 20;
  // One of the two rules is not an egress rule, so the closing line points to the config file and
  // not to the egress. With 8 failures against 6, example.com is listed first.
  report.Rules = {Failing("user_proxy", "example.com", 10, 8),
                  Failing("user_egress", "10.84.0.0/16", 6, 6)};
  report.ConfigPath = "/etc/trelm/config.yaml";
  // The first warning has its detail trimmed and its hint put in parentheses. The second has a
  // blank detail, so its name is shown instead, without a hint.
  report.Warnings = {{.Name = "system_proxy", .Detail = " a system proxy is set ",
                      .Hint = "turn it off"},
                     {.Name = "background_worker_stopped", .Detail = "  "}};
  report.Restarts = 2;
  EXPECT_EQ(Render(report),
            "trelm status\n"
            "  Server  203.0.113.9  (socks 127.0.0.1:1081)\n"
            "  Tunnel  ● healthy  latency 42ms  reconnects 2\n"
            "  Mode    global (everything, China included, goes through the tunnel)\n"
            "  Via     ss  (failover ss@203.0.113.9 › vless@198.51.100.4)  UDP→hysteria2\n"
            "  Conns   active 3  proxy 3  direct 1  blocked 2\n"
            "  UDP     mode block  blocked 2  non-DNS UDP blocked; WebRTC/Google Meet may stutter\n"
            "  Failed  proxy 1  direct 0\n"
            "  Split   proxy 75.0% / direct 25.0%\n"
            "  Traffic ↑ 1.5 KB   ↓ 5.0 MB\n"
            "  Rule    example.com  forced through the tunnel, 10 attempts, 8 failed (80%)\n"
            "          10.84.0.0/16  handed to an egress, 6 attempts, 6 failed (100%)\n"
            "          ↑ that path is dead; edit the rules in /etc/trelm/config.yaml, then trelm "
            "down && trelm up\n"
            "  Notice  a system proxy is set (turn it off)\n"
            "          background_worker_stopped\n");
}

TEST(StatusText, RuleClosingLines) {
  struct Case {
    std::vector<RuleOutcome> rules;
    std::string config_path;
    std::string closing;
  };
  // The first case has egress rules alone and gets the egress advice, even though a config path is
  // set. The second has no path, so the text falls back to "your config file".
  const std::vector<Case> cases = {
      {{Failing("user_egress", "10.84.0.0/16", 6, 6)}, "/etc/trelm/config.yaml",
       "          ↑ that egress is unreachable (did the SOCKS5 you had open go away?); bring it "
       "back first — to change it, use trelm egress"},
      {{Failing("user_direct", "example.org", 6, 6)}, "",
       "          ↑ that path is dead; edit the rules in your config file, then trelm down && "
       "trelm up"},
  };
  for (const Case& c : cases) {
    Report report = Healthy();
    report.Rules = c.rules;
    report.ConfigPath = c.config_path;
    EXPECT_EQ(Lines(Render(report)).back(), c.closing);
  }
}

TEST(StatusText, LabelsOfModesAndRuleSources) {
  struct Case {
    std::string mode;
    std::string mode_line;
  };
  for (const Case& c : std::vector<Case>{
           {"split", "  Mode    split (China direct / everything else through the tunnel)"},
           {"router", "  Mode    router (this router and its LAN go through the tunnel)"},
           {"router-global",
            "  Mode    router · allowlist (this router and its LAN all tunnelled, only the "
            "allowlist goes direct)"},
           {"odd", "  Mode    odd"}}) {
    Report report = Healthy();
    report.Mode = c.mode;
    // Index 3 is the Mode line: the heading, Server and Tunnel come before it.
    EXPECT_EQ(Lines(Render(report))[3], c.mode_line);
  }
  struct Source {
    std::string source;
    std::string label;
  };
  // Covers the spellings ending in "_ip" and the shared rules, and a source with no label of its
  // own, which must read "matched".
  for (const Source& c : std::vector<Source>{
           {"user_proxy_ip", "forced through the tunnel"},
           {"user_direct_ip", "forced direct"},
           {"shared_proxy", "shared rule, forced through the tunnel"},
           {"shared_direct_ip", "shared rule, forced direct"},
           {"china_domain", "matched"}}) {
    Report report = Healthy();
    // 5 failures of 5 attempts is the least that gets a rule reported, so the Rule line appears.
    report.Rules = {Failing(c.source, "r", 5, 5)};
    EXPECT_THAT(Render(report), HasSubstr("  Rule    r  " + c.label + ", 5 attempts")) << c.source;
  }
}

TEST(StatusText, TransportShownBareOnlyWhenItsHostIsTheServer) {
  // The four labels in turn: the host is the server, the server is unknown, the host is only a
  // prefix of the server, and there is no '@' at all.
  EXPECT_EQ(detail::transportWithoutRedundantHost("ss@203.0.113.9", "203.0.113.9"), "ss");
  EXPECT_EQ(detail::transportWithoutRedundantHost("ss@203.0.113.9", ""), "ss@203.0.113.9");
  EXPECT_EQ(detail::transportWithoutRedundantHost("ss@203.0.113.9", "203.0.113.90"),
            "ss@203.0.113.9");
  EXPECT_EQ(detail::transportWithoutRedundantHost("brook", "203.0.113.9"), "brook");
}

TEST(StatusText, AnUnhealthyTunnelEndsWithTheRecoveryParagraph) {
  Report report = Healthy();
  report.TunnelHealthy = false;
  report.Restarts = 4;
  const std::string text = Render(report);
  EXPECT_THAT(text, HasSubstr("  Tunnel  ○ unhealthy  latency 42ms  reconnects 4\n"));
  // The blank line between Traffic and the warning comes from the newline that starts the recovery
  // paragraph.
  EXPECT_THAT(text, HasSubstr("  Traffic ↑ 0 B   ↓ 0 B\n"
                              "\n"
                              "  ⚠ The tunnel is unhealthy: the server may be blocked, or the "
                              "network is flapping.\n"));
  EXPECT_THAT(text, HasSubstr("      · wait ten or twenty seconds and see if it reconnects itself "
                              "(4 reconnects so far)\n"));
  EXPECT_EQ(Lines(text).back(),
            "      · switch to a harder-to-block transport (brook→REALITY), or sudo trelm setup "
            "with a new link");
  // The sign must not show up for a healthy tunnel, which proves the paragraph depends on the
  // tunnel's state.
  EXPECT_THAT(Render(Healthy()), Not(HasSubstr("⚠")));
}

TEST(StatusText, TheUDPNoticeHasItsOwnLine) {
  Report report = Healthy();
  // 20 fallbacks and no dedicated flows make 20 of 20, enough for the notice. With no failures and
  // no rule name, the outcome adds no Rule line.
  report.Rules = {Failing("udp_proxy_fallback", "", 20, 0)};
  ASSERT_FALSE(report.UDPNotice().empty());
  EXPECT_THAT(Render(report), HasSubstr("  Traffic ↑ 0 B   ↓ 0 B\n  UDP     " +
                                        report.UDPNotice() + "\n"));
}

TEST(StatusText, NotRunning) {
  EXPECT_EQ(RenderNotRunning(),
            "trelm is not running.\n  Start it: sudo trelm up        Check it: trelm doctor\n");
}

TEST(StatusText, HumanBytesAndRates) {
  struct Case {
    std::int64_t n;
    std::string bytes;
    std::string rate;
  };
  // The values lie on both sides of the unit changes: 1023 and 1024 for bytes, 999 and 1000 for
  // rates. 1000 is still plain bytes in the binary scale but already 1 kB/s in the decimal one,
  // and 1536 rounds up to 2 kB/s because that range has no decimals. INT64_MAX checks that the
  // byte scale does not run past its last unit.
  for (const Case& c : std::vector<Case>{
           {-5, "-5 B", "-5 B/s"},
           {999, "999 B", "999 B/s"},
           {1000, "1000 B", "1 kB/s"},
           {1023, "1023 B", "1 kB/s"},
           {1024, "1.0 KB", "1 kB/s"},
           {1536, "1.5 KB", "2 kB/s"},
           {999999, "976.6 KB", "1000 kB/s"},
           {1000000, "976.6 KB", "1.0 MB/s"},
           {1048576, "1.0 MB", "1.0 MB/s"},
           {std::int64_t{3} << 40, "3.0 TB", "3298534.9 MB/s"},
           {INT64_MAX, "8.0 EB", "9223372036854.8 MB/s"}}) {
    EXPECT_EQ(HumanBytes(c.n), c.bytes) << c.n;
    EXPECT_EQ(HumanBPS(c.n), c.rate) << c.n;
  }
}

}  // namespace
}  // namespace trelm::stats
