/*
 * Checks the judging half of the probe with hand-made observations and no echo server. The tables
 * set the fields of a result, run the assessment and compare the check row with the risk, evidence
 * and next actions that go with it. Smaller tests cover the helpers the assessment rests on: the
 * risk ranking, the duplicate-free append and the fake-IP prefix. The last test fixes the printed
 * JSON byte for byte, including which keys are left out.
 */
#include "cli/leak/network_probe.h"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/shared/json_output.h"
#include "cli/shared/report_risk.h"
#include "cli/shared/version.h"

namespace trelm::cli {
namespace {

using testing::ElementsAre;

// The prefix used when no Core supplies one, so the assessment tests do not depend on a running
// Core.
base::IPPrefix Fallback() { return fakeIPPrefixOr(std::nullopt); }

// status, detail, hint of one check
using Row = std::tuple<std::string, std::string, std::string>;

Row RowOf(const doctor::Check& c) { return {c.Status, c.Detail, c.Hint}; }

// An unknown or empty risk ranks below the known ones on either side: "severe" does not raise
// "low", and a current "severe" gives way to "low".
TEST(RiskTest, MaxRiskAndAppendUnique) {
  const struct {
    std::string current, raised, want;
  } rises[] = {
      {"low", "high", "high"},       {"high", "medium", "high"}, {"medium", "medium", "medium"},
      {"", "low", "low"},            {"low", "severe", "low"},   {"severe", "low", "low"},
      {"low", "medium", "medium"},   {"high", "", "high"},
  };
  for (const auto& r : rises) EXPECT_EQ(maxRisk(r.current, r.raised), r.want) << r.current << " by " << r.raised;
  std::vector<std::string> list = {"a"};
  // The "a" is already in the list and the second "b" repeats one from the same batch, so both are
  // dropped; first occurrences keep their order.
  appendUnique(list, {"b", "a", "b", "c"});
  EXPECT_THAT(list, ElementsAre("a", "b", "c"));
  std::vector<std::string> empty;
  appendUnique(empty, {});
  EXPECT_THAT(empty, testing::IsEmpty());
}

TEST(AssessNetworkProbeTest, EveryRowOfTheIPv4Group) {
  const std::string hint_fail = "check trelm status, upstream proxy, and active VPN/network extensions";
  struct Case {
    std::string ipv4, ipv4_err;
    std::vector<std::string> expected;
    Row row;
    std::string risk;
    std::vector<std::string> evidence, next;
  };
  const std::vector<Case> cases = {
      {"203.0.113.7", "", {"203.0.113.7"}, {"ok", "203.0.113.7 matches expected proxy/VPS IP", ""},
       "low", {"egress_ipv4: 203.0.113.7"}, {}},
      {"203.0.113.7", "", {"  203.0.113.7 "}, {"ok", "203.0.113.7 matches expected proxy/VPS IP", ""},
       "low", {"egress_ipv4: 203.0.113.7"}, {}},
      {"203.0.113.7", "", {"::ffff:203.0.113.7"},
       {"ok", "203.0.113.7 matches expected proxy/VPS IP", ""}, "low", {"egress_ipv4: 203.0.113.7"}, {}},
      {"198.51.100.1", "", {"203.0.113.7", "vps.example"},
       {"fail", "198.51.100.1 is not in expected proxy/VPS IPs", hint_fail}, "high", {},
       {"trelm status --json", "trelm logs"}},
      {"198.51.100.1", "", {" ", ""},
       {"warn", "198.51.100.1 observed, but no expected proxy/VPS IP was provided",
        "pass --expected-ip <proxy-ip>"},
       "medium", {}, {"trelm leak-check --network --json --expected-ip <proxy-ip>"}},
      {"", "dial tcp4: connection refused", {"203.0.113.7"},
       {"warn", "dial tcp4: connection refused", "retry with network access, or inspect trelm logs"},
       "medium", {}, {}},
      {"", "", {"203.0.113.7"}, {"info", "not observed", ""}, "low", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ipv4 + "|" + c.ipv4_err);
    networkProbeResult r;
    r.IPv4 = c.ipv4;
    r.IPv4Err = c.ipv4_err;
    // This error, without IPv6NeverLeft, yields a not_checked row, and the empty DNS fields yield
    // an info row. Neither adds risk, evidence or actions, so the totals below come from the IPv4
    // group alone.
    r.IPv6Err = "no route";
    r.DNSErr = "";
    const auto report = assessNetworkProbe(r, c.expected, Fallback());
    ASSERT_EQ(report.Checks.size(), 3u);
    EXPECT_EQ(report.Checks[0].Name, "egress_ipv4");
    EXPECT_EQ(RowOf(report.Checks[0]), c.row);
    EXPECT_EQ(report.Risk, c.risk);
    // OK holds at low risk alone; a medium warning clears it as well.
    EXPECT_EQ(report.OK, c.risk == "low");
    EXPECT_EQ(report.Evidence, c.evidence);
    EXPECT_EQ(report.NextActions, c.next);
  }
}

// With no IPv4 observation and no expected address the first group stays at info, so risk,
// evidence and actions here belong to the IPv6 and DNS groups.
TEST(AssessNetworkProbeTest, EveryRowOfTheIPv6AndDNSGroups) {
  const std::string v4info = " is an IPv4 address returned by the IPv6 probe; no public IPv6 address observed";
  struct Case {
    networkProbeResult r;
    Row v6, dns;
    std::string risk;
    std::vector<std::string> evidence, next;
  };
  const std::vector<Case> cases = {
      {{.IPv6 = "2001:db8::9"},
       {"fail", "2001:db8::9 public IPv6 egress observed", "disable IPv6 bypass or verify trelm IPv6 capture"},
       {"info", "not observed", ""}, "high", {"egress_ipv6: 2001:db8::9"}, {"trelm logs"}},
      {{.IPv6 = "203.0.113.7"}, {"info", "203.0.113.7" + v4info, ""}, {"info", "not observed", ""}, "low", {}, {}},
      {{.IPv6 = "::ffff:203.0.113.7"}, {"info", "::ffff:203.0.113.7" + v4info, ""},
       {"info", "not observed", ""}, "low", {}, {}},
      {{.IPv6Err = "dial tcp6: network is unreachable", .IPv6NeverLeft = true},
       {"ok", "no IPv6 egress observed: dial tcp6: network is unreachable", ""},
       {"info", "not observed", ""}, "low", {}, {}},
      // A failure after the attempt left (here the TLS handshake) says nothing about egress.
      {{.IPv6Err = "tls handshake: certificate verify failed"},
       {"not_checked", "IPv6 egress not checked: tls handshake: certificate verify failed", ""},
       {"info", "not observed", ""}, "low", {}, {}},
      {{.DNSIPs = {"198.18.0.5", "17.253.144.10"}}, {"ok", "no IPv6 egress observed", ""},
       {"ok", "fake-IP DNS response observed: 198.18.0.5, 17.253.144.10", ""}, "low",
       {"dns_resolution: fake-IP"}, {}},
      {{.DNSIPs = {"17.253.144.10", "2001:db8::1"}}, {"ok", "no IPv6 egress observed", ""},
       {"info", "resolver returned 17.253.144.10, 2001:db8::1", ""}, "low", {}, {}},
      {{.DNSErr = "lookup www.apple.com: no such host"}, {"ok", "no IPv6 egress observed", ""},
       {"warn", "lookup www.apple.com: no such host", "trelm dns status"}, "medium", {}, {}},
  };
  for (const auto& c : cases) {
    const auto report = assessNetworkProbe(c.r, {}, Fallback());
    ASSERT_EQ(report.Checks.size(), 3u);
    EXPECT_EQ(report.Checks[1].Name, "egress_ipv6");
    EXPECT_EQ(report.Checks[2].Name, "dns_resolution");
    EXPECT_EQ(RowOf(report.Checks[1]), c.v6);
    EXPECT_EQ(RowOf(report.Checks[2]), c.dns);
    EXPECT_EQ(report.Risk, c.risk);
    EXPECT_EQ(report.Evidence, c.evidence);
    EXPECT_EQ(report.NextActions, c.next);
  }
}

// Both failures ask for "trelm logs", the IPv4 one after "trelm status --json". The action appears
// once, at the place where the IPv4 group put it.
TEST(AssessNetworkProbeTest, AMismatchAndAPublicIPv6NameTheLogsOnce) {
  const auto report = assessNetworkProbe({.IPv4 = "198.51.100.1", .IPv6 = "2001:db8::9"},
                                         {"203.0.113.7"}, Fallback());
  EXPECT_EQ(report.Risk, "high");
  EXPECT_FALSE(report.OK);
  EXPECT_THAT(report.NextActions, ElementsAre("trelm status --json", "trelm logs"));
}

TEST(FakeIPTest, PrefixOfTheRunningCoreOrTheFallback) {
  // A missing prefix and an unreadable one both give the fallback; a readable one is trimmed and
  // used.
  EXPECT_EQ(fakeIPPrefixOr(std::nullopt).String(), "198.18.0.0/15");
  EXPECT_EQ(fakeIPPrefixOr("  garbage ").String(), "198.18.0.0/15");
  EXPECT_EQ(fakeIPPrefixOr(" 10.88.0.0/16 ").String(), "10.88.0.0/16");
  const auto fallback = Fallback();
  // An entry that is no address is skipped and does not end the search.
  EXPECT_TRUE(containsFakeIP({"nonsense", " 198.18.0.5 "}, fallback));
  EXPECT_TRUE(containsFakeIP({"::ffff:198.19.255.1"}, fallback));
  EXPECT_FALSE(containsFakeIP({"198.20.0.1", "2001:db8::1"}, fallback));
  // A default-constructed prefix contains nothing, not even a usual fake address.
  EXPECT_FALSE(containsFakeIP({"198.18.0.5"}, base::IPPrefix()));
  // With no Core running the fallback is what counts.
  EXPECT_EQ(runningFakeIPPrefix().String(), "198.18.0.0/15");
}

// Empty fields are left out and not printed as "": there is no ipv4_error, ipv6, dns_error, hint
// or next_actions here. IPv6NeverLeft has no key of its own; it shows only through the "ok" status
// of the egress_ipv6 row.
TEST(NetworkProbeJSONTest, TheEnvelopeAndTheResultInKeyOrder) {
  networkProbeResult r{.IPv4 = "203.0.113.7", .DNSName = "www.apple.com",
                       .DNSIPs = {"198.18.0.5"}};
  r.IPv6Err = "dial tcp6: network is unreachable";
  r.IPv6NeverLeft = true;
  std::ostringstream out;
  ASSERT_TRUE(writeJSON(out, ToJson(assessNetworkProbe(r, {"203.0.113.7"}, Fallback()))));
  // The version is spliced in from BuildVersion, so the expected text holds for any build. The
  // closing newline is part of the output.
  EXPECT_EQ(out.str(), R"({
  "ok": true,
  "kind": "network",
  "version": ")" + BuildVersion() + R"(",
  "secrets_redacted": true,
  "changes_system": false,
  "changes_network": false,
  "requires_root": false,
  "risk": "low",
  "result": {
    "ipv4": "203.0.113.7",
    "ipv6_error": "dial tcp6: network is unreachable",
    "dns_name": "www.apple.com",
    "dns_ips": [
      "198.18.0.5"
    ]
  },
  "checks": [
    {
      "name": "egress_ipv4",
      "status": "ok",
      "detail": "203.0.113.7 matches expected proxy/VPS IP"
    },
    {
      "name": "egress_ipv6",
      "status": "ok",
      "detail": "no IPv6 egress observed: dial tcp6: network is unreachable"
    },
    {
      "name": "dns_resolution",
      "status": "ok",
      "detail": "fake-IP DNS response observed: 198.18.0.5"
    }
  ],
  "evidence": [
    "egress_ipv4: 203.0.113.7",
    "dns_resolution: fake-IP"
  ]
}
)");
}

}  // namespace
}  // namespace trelm::cli
