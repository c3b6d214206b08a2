/*
 * Builds leak-check reports from hand-made doctor, WebRTC and network inputs and compares the
 * results with exact texts, so no probe, service or browser is involved. The clean fixtures give a
 * low risk, and a test then swaps in or appends the one check it is about. Assembly comes first;
 * applyPlatformRisk runs afterwards on the finished report, because it judges checks appended to
 * r.Checks. The expected vectors also fix the order of checks, evidence and next actions, so a
 * reordering in the assembler fails here even when the content is unchanged.
 */
#include "cli/leak/leak_check_command.h"

#include <gtest/gtest.h>

#include "base/json_writer.h"

namespace trelm::cli {
namespace {

// Status is free text, so a misspelt "ok" or "warn" compiles and simply matches no branch.
doctor::Check check(std::string name, std::string status, std::string detail = "d", std::string hint = {}) {
  return {.Name = std::move(name), .Status = std::move(status), .Detail = std::move(detail), .Hint = std::move(hint)};
}

std::vector<std::string> names(const leakCheckReport& r) {
  std::vector<std::string> out;
  for (const auto& c : r.Checks) out.push_back(c.Name);
  return out;
}

// The check names are lookup keys: the assembler turns udp_path into "udp" and browser_candidates
// into "webrtc". A renamed entry here would no longer be found by its source name.
webrtcCheckReport cleanWebRTC() {
  webrtcCheckReport w;
  w.Checks = {check("dns", "ok", "system DNS -> 127.0.0.1"), check("udp_path", "ok", "relayed"),
              check("browser_candidates", "info", "not inspected by this command", "compare")};
  w.Evidence = {"udp_mode: proxy"};
  w.NextActions = {"trelm leakcheck"};
  return w;
}

// status_socket and config_readable carry the default detail "d"; service_active alone has a real
// one, so "running" in a result shows which check was taken.
doctor::Report cleanDoctor() {
  doctor::Report d;
  d.Checks = {check("service_active", "ok", "running"), check("status_socket", "ok"), check("config_readable", "ok")};
  return d;
}

TEST(LeakCheck, ChecksWithoutAndWithTheNetworkProbe) {
  // std::nullopt stands for a run without --network. The report then has seven checks, with a
  // placeholder at index 4 where the probe's own checks would go.
  leakCheckReport r = assembleLeakCheckReport(cleanDoctor(), cleanWebRTC(), std::nullopt);
  EXPECT_EQ(names(r), (std::vector<std::string>{"service", "dns", "udp", "webrtc", "egress_ipv4", "ipv6", "quic"}));
  EXPECT_EQ(r.Checks[4].Detail, "not probed; pass --network --expected-ip <proxy-ip> to verify current exit path");
  // The WebRTC action comes first, and the suggestion to probe is added last because no probe ran.
  EXPECT_EQ(r.NextActions,
            (std::vector<std::string>{"trelm leakcheck", "trelm leak-check --network --json --expected-ip <proxy-ip>"}));
  EXPECT_EQ(r.Risk, "low");
  EXPECT_TRUE(r.OK);
  // Without a probe the "network" key is left out of the JSON altogether, not written as null.
  EXPECT_EQ(base::json::Encode(ToJson(r)).value().find("\"network\""), std::string::npos);

  networkProbeReport net;
  net.Risk = "medium";
  net.Checks = {check("egress_ipv4", "warn", "203.0.113.9 not expected"), check("egress_ipv6", "ok"),
                check("dns_resolution", "ok")};
  net.Evidence = {"ipv4: 203.0.113.9"};
  net.NextActions = {"trelm status", "trelm leakcheck"};
  r = assembleLeakCheckReport(cleanDoctor(), cleanWebRTC(), net);
  // The probe's three checks replace the single placeholder between webrtc and ipv6, which makes
  // nine. Index 4 is still egress_ipv4, now with the probe's detail.
  EXPECT_EQ(names(r), (std::vector<std::string>{"service", "dns", "udp", "webrtc", "egress_ipv4", "egress_ipv6",
                                                "dns_resolution", "ipv6", "quic"}));
  EXPECT_EQ(r.Checks[4].Detail, "203.0.113.9 not expected");
  EXPECT_EQ(r.Risk, "medium");
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Evidence, (std::vector<std::string>{"udp_mode: proxy", "ipv4: 203.0.113.9"}));
  // "trelm leakcheck" comes from both WebRTC and the probe and is kept at its first place. The
  // suggestion to pass --network is gone, since the probe has run.
  EXPECT_EQ(r.NextActions, (std::vector<std::string>{"trelm leakcheck", "trelm status"}));
  EXPECT_NE(base::json::Encode(ToJson(r)).value().find("\"network\":{\"ok\":false,\"kind\":\"network\""),
            std::string::npos);
}

TEST(LeakCheck, TheServiceAggregate) {
  struct Case {
    std::string label;
    std::vector<doctor::Check> checks;
    std::string status, detail;
  };
  // Each row isolates one rule: a failing socket outranks an active service; a failure is reported
  // although a warning stands before it in the list; with nothing failing, the detail is that of
  // service_active; and a healthy socket alone proves nothing, so the result is "info", "not
  // checked".
  const std::vector<Case> cases{
      {"a failing status socket beside an active service",
       {check("service_active", "ok", "running"), check("status_socket", "fail", "refused", "trelm up")},
       "fail", "refused"},
      {"the first failing one wins",
       {check("config_readable", "warn", "unreadable"), check("service_active", "fail", "stopped")}, "fail",
       "stopped"},
      {"all fine: service_active", {check("service_active", "ok", "running"), check("status_socket", "info")}, "ok",
       "running"},
      {"nothing to go by", {check("status_socket", "ok")}, "info", "not checked"},
  };
  for (const auto& c : cases) {
    doctor::Report d;
    d.Checks = c.checks;
    const doctor::Check got = aggregateDoctorServiceCheck(d);
    EXPECT_EQ(got.Name, "service") << c.label;
    EXPECT_EQ(got.Status + " " + got.Detail, c.status + " " + c.detail) << c.label;
  }
  // Index 1 is status_socket in cleanDoctor, so the service itself stays active and the socket
  // alone lifts the risk to high.
  doctor::Report failing = cleanDoctor();
  failing.Checks[1] = check("status_socket", "fail", "refused", "trelm up; trelm logs");
  const leakCheckReport r = assembleLeakCheckReport(failing, cleanWebRTC(), std::nullopt);
  EXPECT_EQ(r.Risk, "high");
  EXPECT_EQ(r.Checks[0].Hint, "trelm up; trelm logs");
  // A hint with "; " in it is split into separate actions: "trelm up; trelm logs" gives two
  // entries, while the check keeps the hint whole. Doctor actions precede the WebRTC ones.
  EXPECT_EQ(r.NextActions, (std::vector<std::string>{"trelm up", "trelm logs", "trelm leakcheck",
                                                     "trelm leak-check --network --json --expected-ip <proxy-ip>"}));
}

TEST(LeakCheck, PlatformRisk) {
  struct Case {
    doctor::Check platform;
    std::string risk;
  };
  // Both warn and fail count, but just for certain names: a warning from tailscale gives medium,
  // while a failing terminal_proxy leaves the risk low.
  const std::vector<Case> cases{
      {check("tailscale", "warn"), "medium"}, {check("local_proxy", "fail"), "medium"},
      {check("tailscale", "ok"), "low"},      {check("tunnel_claims", "warn"), "low"},
      {check("terminal_proxy", "fail"), "low"},
  };
  for (const auto& c : cases) {
    leakCheckReport r = assembleLeakCheckReport(cleanDoctor(), cleanWebRTC(), std::nullopt);
    // The check must be in the report before applyPlatformRisk runs, since the function takes its
    // input from the report alone.
    r.Checks.push_back(c.platform);
    applyPlatformRisk(r);
    EXPECT_EQ(r.Risk, c.risk) << c.platform.Name << " " << c.platform.Status;
    EXPECT_EQ(r.OK, c.risk == "low") << c.platform.Name;
  }
}

TEST(LeakCheck, NextActionsWithoutRepeats) {
  doctor::Report d = cleanDoctor();
  d.Checks[0] = check("service_active", "fail", "stopped", "trelm up");
  webrtcCheckReport w = cleanWebRTC();
  // "trelm up" is also the doctor's hint, so it appears once, at the doctor's earlier position,
  // and the rest keep their order.
  w.NextActions = {"trelm up", "trelm realtime on", "trelm leakcheck"};
  const leakCheckReport r = assembleLeakCheckReport(d, w, std::nullopt);
  EXPECT_EQ(r.NextActions, (std::vector<std::string>{"trelm up", "trelm realtime on", "trelm leakcheck",
                                                     "trelm leak-check --network --json --expected-ip <proxy-ip>"}));
}

TEST(LeakCheck, ExpectedAddresses) {
  // Seven inputs shrink to four entries: blanks are trimmed, empty texts dropped, IPv6 is
  // lowercased, and an IPv4-mapped address becomes plain IPv4. A host name is kept as text.
  EXPECT_EQ(stringSet({" 203.0.113.9 ", "203.0.113.9", "2001:DB8::1", "::ffff:198.51.100.1", "", "  ",
                       " vps.example "}),
            (std::set<std::string>{"203.0.113.9", "2001:db8::1", "198.51.100.1", "vps.example"}));
}

TEST(LeakCheck, TextOutput) {
  leakCheckReport r = assembleLeakCheckReport(cleanDoctor(), cleanWebRTC(), std::nullopt);
  // The detail holds a real escape byte that would clear a terminal; the expected line shows it as
  // the visible characters \x1b instead.
  r.Checks.push_back(check("tailscale", "warn", "tailscaled running \x1b[2J"));
  applyPlatformRisk(r);
  EXPECT_EQ(renderLeakCheck(r),
            (std::vector<std::string>{
                "trelm leak-check", "  Risk    medium", "[OK] service: running", "[OK] dns: system DNS -> 127.0.0.1",
                "[OK] udp: relayed", "[INFO] webrtc: not_proven not inspected by this command",
                "[INFO] egress_ipv4: not probed; pass --network --expected-ip <proxy-ip> to verify current exit path",
                "[INFO] ipv6: local route/config risk only; verify on an IPv6-capable network with curl -6 or browser "
                "leak tests",
                "[INFO] quic: QUIC/HTTP3 follows UDP policy; use udp=proxy or block to avoid direct local path",
                "[WARN] tailscale: tailscaled running \\x1b[2J", "  Next    trelm leakcheck",
                "  Next    trelm leak-check --network --json --expected-ip <proxy-ip>"}));
}

}  // namespace
}  // namespace trelm::cli
