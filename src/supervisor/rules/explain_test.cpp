/*
 * Checks how targets are parsed and what the explain reply holds, with a real dialer producing the
 * outcomes. The rig does the work of the route: it parses the target, explains it as TCP, sets the
 * UDP flag on the same flow and explains it again, then builds the reply from a report that the
 * test filled in. The reply tests compare exact bytes and the struct read back, and then go
 * through the cases without a rule history, without a router and with the server's own address.
 */
#include "supervisor/rules/explain.h"

#include <gtest/gtest.h>

#include "base/json_writer.h"
#include "dialer/dialer.h"

namespace trelm::supervisor {
namespace {

TEST(ExplainTarget, ParsesDomainsAddressesAndPorts) {
  struct Case {
    std::string target;
    std::string domain;
    std::string ip;  // empty: no address
    std::uint16_t port;
  };
  // A bad port has two results: "example.com:99999" is kept whole as a domain with port 443, while
  // "[2001:db8::1]:x" keeps the address and only the port falls back to 443. "[::1" and ":80" do
  // not split either and end up as domains.
  const std::vector<Case> cases = {
      {"Example.COM.", "example.com", "", 443},
      {"example.com:8443", "example.com", "", 8443},
      {"example.com:0", "example.com:0", "", 443},
      {"example.com:99999", "example.com:99999", "", 443},
      {"example.com:+80", "example.com:+80", "", 443},
      {"  a.test:80 \t", "a.test", "", 80},
      {"2001:db8::1", "", "2001:db8::1", 443},
      {"[2001:db8::1]:80", "", "2001:db8::1", 80},
      {"[2001:db8::1]", "", "2001:db8::1", 443},
      {"[2001:db8::1]:x", "", "2001:db8::1", 443},
      {"[2001:db8::1]x:80", "", "2001:db8::1", 443},
      {"fe80::1%eth0", "", "fe80::1%eth0", 443},
      {"192.0.2.1:53", "", "192.0.2.1", 53},
      {"[::1", "[::1", "", 443},
      {":80", ":80", "", 443},
  };
  for (const Case& c : cases) {
    auto meta = ExplainTarget(c.target);
    ASSERT_TRUE(meta) << c.target;
    EXPECT_EQ(meta->Domain, c.domain) << c.target;
    EXPECT_EQ(meta->IP.IsValid() ? meta->IP.String() : "", c.ip) << c.target;
    EXPECT_EQ(meta->Port, c.port) << c.target;
    // Parsing yields a TCP flow without a source port; whoever wants the UDP answer sets the flag
    // afterwards.
    EXPECT_FALSE(meta->UDP);
    EXPECT_EQ(meta->SrcPort, 0);
  }
  // The text is trimmed before it is tested for emptiness, so white space alone counts as blank.
  for (const std::string blank : {"", "   ", "\t\n"}) {
    auto meta = ExplainTarget(blank);
    ASSERT_FALSE(meta);
    EXPECT_TRUE(base::Is(meta.error(), errEmptyExplainTarget));
    EXPECT_EQ(meta.error().message(), "explain target is required");
  }
}

std::string Bytes(const ExplainResponse& response) {
  return base::json::Encode(ToJson(response)).value();
}

// A real dialer, asked as the explain route asks it: the target parsed, then explained as
// TCP and once more as UDP.
struct ExplainRig {
  dialer::Dialer dialer;

  // The proxy can stay null because these tests only ask for explanations and open no connection.
  ExplainRig() {
    dialer.UDPMode = "proxy";
    dialer.SetTransport(std::make_shared<dialer::Transport>(
        dialer::Transport{.Proxy = nullptr, .Healthy = [] { return true; }}));
  }
  // Gives the dialer its router, with one proxied domain; other targets then fall to the default
  // rule. A test that skips this call gets the answers of a dialer without a router.
  void Route() {
    auto router = std::make_shared<route::Router>();
    router->UserProxy =
        std::make_shared<route::DomainSet>(route::NewDomainSet({"proxied.test"}));
    dialer.SetRouter(router);
  }
  // One flow serves both questions with only the UDP flag changed, so the two outcomes are about
  // the same host and port.
  std::pair<dialer::Outcome, dialer::Outcome> Outcomes(std::string_view target) {
    route::Meta meta = ExplainTarget(target).value();
    const dialer::Outcome tcp = dialer.Explain(meta);
    meta.UDP = true;
    return {tcp, dialer.Explain(meta)};
  }
  ExplainResponse Explain(std::string_view target, const stats::Report& report) {
    const auto [tcp, udp] = Outcomes(target);
    return buildExplainResponse(target, tcp, udp, report);
  }
};

TEST(ExplainReply, AnswersBothPathsWithRunAndHistoryCounts) {
  ExplainRig rig;
  rig.Route();
  stats::Report report;
  // The default rule comes first with other numbers, so a lookup that ignored source or rule would
  // show 9 attempts instead of 7.
  report.Rules = {{"default", "", 9, 0, {}},
                  {"user_proxy", "proxied.test", 7, 2, {{"timeout", 2}}}};
  // The history has 70 attempts and 3 failures against the run's 7 and 2, so mixing up the two
  // sources would show in the bytes below.
  report.RuleHistory = stats::RuleHistorySnapshot{
      .Rules = {{"user_proxy", "proxied.test", 70, 3, {}}},
      .UptimeSeconds = 1200,
      .Versions = {"v0.4.9", "v0.5.21"},
      .Overflowed = true,
  };
  // The spaces and capitals must come back unchanged in "target", while "domain" is trimmed and in
  // lower case. The port shows up only in "target".
  const std::string target = " Proxied.TEST:8443 ";
  const auto [tcp, udp] = rig.Outcomes(target);
  EXPECT_EQ(base::json::Encode(explainReply(target, tcp, udp, report)).value(),
            R"({"target":" Proxied.TEST:8443 ","domain":"proxied.test","fake_ip_resolved":false,)"
            R"("tcp":{"effective":"tunnel","decision":"proxy","source":"user_proxy",)"
            R"("rule":"proxied.test","run":{"source":"user_proxy","rule":"proxied.test",)"
            R"("attempts":7,"failures":2,"failure_kinds":{"timeout":2}},)"
            R"("history":{"source":"user_proxy","rule":"proxied.test","attempts":70,)"
            R"("failures":3}},)"
            R"("udp":{"effective":"tunnel","decision":"proxy","source":"user_proxy",)"
            R"("rule":"proxied.test","run":{"source":"user_proxy","rule":"proxied.test",)"
            R"("attempts":7,"failures":2,"failure_kinds":{"timeout":2}},)"
            R"("history":{"source":"user_proxy","rule":"proxied.test","attempts":70,)"
            R"("failures":3}},)"
            R"("tunnel_health":"healthy","udp_transport_health":"unknown",)"
            R"("router_missing":false,"history_window_seconds":1200,)"
            R"("history_versions":["v0.4.9","v0.5.21"],"history_overflowed":true})");
  const ExplainResponse response = buildExplainResponse(target, tcp, udp, report);
  EXPECT_EQ(ParseExplainResponse(Bytes(response)).value(), response) << "what the client reads";
}

TEST(ExplainReply, WithoutHistoryOrRouterTheOptionalPartsStayOut) {
  ExplainRig rig;
  rig.Route();
  stats::Report report;
  // The default rule has an empty rule text, so its counts are found by the source together with
  // that empty text.
  report.Rules = {{"default", "", 4, 1, {}}};
  const ExplainResponse counted = rig.Explain("192.0.2.7", report);
  EXPECT_EQ(counted.IP, "192.0.2.7");
  ASSERT_TRUE(counted.TCP.Run) << "this run's counts for the default rule";
  EXPECT_EQ(counted.TCP.Run->Attempts, 4);
  EXPECT_FALSE(counted.TCP.History);
  const std::string bytes = Bytes(counted);
  // Equal positions mean that the first history key is the overflow flag itself, with neither the
  // window nor the versions before it.
  EXPECT_EQ(bytes.find("history_"), bytes.rfind("history_overflowed\":false"))
      << "only the overflow flag, false, without a rule history: " << bytes;

  ExplainRig bare;
  const ExplainResponse unrouted = bare.Explain("example.com", {});
  EXPECT_TRUE(unrouted.RouterMissing);
  // Without a router the decision still reads "direct" on both paths; it is Effective that tells
  // the destination is unknown.
  for (const ExplainPath& path : {unrouted.TCP, unrouted.UDP}) {
    EXPECT_EQ(path.Effective, "unknown");
    EXPECT_EQ(path.Decision, "direct");
    EXPECT_EQ(path.Source, "");
    EXPECT_FALSE(path.Run);
  }

  const auto server = base::ParseAddr("192.0.2.9").value();
  bare.dialer.SetServerAddresses([server](const base::IPAddr& addr) { return addr == server; });
  // This dialer still has no router, so the answer "direct" from source "server" can only come
  // from the address check set above.
  const ExplainResponse own_server = bare.Explain("192.0.2.9:443", {});
  EXPECT_FALSE(own_server.RouterMissing) << "the server's own address needs no router";
  EXPECT_EQ(own_server.TCP.Effective, "direct");
  EXPECT_EQ(own_server.TCP.Source, "server");
}

}  // namespace
}  // namespace trelm::supervisor
