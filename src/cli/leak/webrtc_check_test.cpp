/*
 * Pins down how a configuration, a service status and a DNS state become an ordered list of
 * checks, a risk level, evidence and next steps. Small helpers build a configuration or a status
 * with just the fields a case cares about, and flatten the resulting checks into rows that compare
 * as text. Inputs are handed in as plain values, so a case needs no running service and no file on
 * disk. The later tests cover the parts around the assessment: the text used when a configuration
 * may not be read, the redaction of a proxy address and the replacement of one check by name.
 */
#include "cli/leak/webrtc_check.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/json_writer.h"
#include "base/system_error.h"

namespace trelm::cli {
namespace {

// A doctor::Check cut down to its four texts, so an expected row can be written as a braced list.
// The defaulted equality compares all four, so a changed hint fails a row just as a changed status
// does.
struct Line {
  std::string name, status, detail, hint;
  bool operator==(const Line&) const = default;
};
// GoogleTest finds this operator through the namespace of Line and prints rows with it when an
// expectation fails. Without it a mismatch would show up as raw bytes.
std::ostream& operator<<(std::ostream& out, const Line& l) {
  return out << "{" << l.name << ", " << l.status << ", " << l.detail << ", " << l.hint << "}";
}

// Keeps the order of r.Checks, so comparing the result also pins the order in which checks are
// reported.
std::vector<Line> lines(const webrtcCheckReport& r) {
  std::vector<Line> out;
  for (const auto& c : r.Checks) out.push_back({c.Name, c.Status, c.Detail, c.Hint});
  return out;
}

config::Config withUDP(std::string mode, std::string transport = {}) {
  config::Config c;
  c.udp.mode = std::move(mode);
  c.udp.transport = std::move(transport);
  return c;
}

// An empty udp_mode is a status that names no policy, and the configured mode then decides the
// udp_path row. A mode given here wins over the configuration, as the direct-realtime case shows.
stats::Report healthy(std::string udp_mode = {}, std::int64_t blocked = 0) {
  stats::Report s;
  s.TunnelHealthy = true;
  s.LatencyMS = 42;
  s.UDPMode = std::move(udp_mode);
  s.UDPBlocked = blocked;
  return s;
}

// Supported and enabled together give the "ok" DNS row. Cases that need another outcome leave out
// Enabled, which gives a warning, or Supported as well, which gives an "info" row.
const install::DNSStatus kDNSOn{.Supported = true, .Enabled = true};
// The last row does not depend on the state of the machine, so the table test appends it to each
// expectation instead of repeating it.
const Line kBrowser{"browser_candidates", "info", "not inspected by this command",
                    "open a WebRTC leak page and compare ICE candidates with this JSON"};

TEST(WebRTCCheck, EverythingInOrder) {
  const config::Config cfg = withUDP("proxy");
  const stats::Report status = healthy();
  const webrtcCheckReport r = assessWebRTCCheck(&cfg, &status, std::nullopt, kDNSOn, base::Ok());
  EXPECT_EQ(lines(r), (std::vector<Line>{{"config", "ok", "readable", ""},
                                         {"service", "ok", "active 42ms", ""},
                                         {"udp_path", "ok", "non-DNS UDP relayed through trelm tunnel", ""},
                                         {"dns", "ok", "system DNS -> 127.0.0.1", ""},
                                         {"udp_recent_blocks", "ok", "0 blocked", ""},
                                         kBrowser}));
  EXPECT_EQ(r.Risk, "low");
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(r.Evidence, (std::vector<std::string>{"status_socket: tunnel healthy", "udp_mode: proxy",
                                                  "dns: system DNS uses trelm"}));
  // The leak check is suggested even when nothing is wrong. In the table below it is likewise the
  // last step, after those that answer a warning or a failure.
  EXPECT_EQ(r.NextActions, (std::vector<std::string>{"trelm leakcheck"}));
  const std::string json = base::json::Encode(ToJson(r)).value();
  // Searching for three keys as one piece of text also checks that they are encoded next to each
  // other and in this order.
  EXPECT_NE(json.find("\"risk\":\"low\",\"leak_proof\":\"not_proven\",\"browser_verification_required\":true"),
            std::string::npos)
      << json;
  // The single line joins the proof level and the browser row's detail with a space, "not_proven"
  // and "not inspected by this command", and takes its status and hint from that row.
  const doctor::Check webrtc = aggregateWebRTCCheck(r);
  EXPECT_EQ((Line{webrtc.Name, webrtc.Status, webrtc.Detail, webrtc.Hint}),
            (Line{"webrtc", "info", "not_proven not inspected by this command", kBrowser.hint}));
  // A default report holds no browser_candidates check to draw from, so a fixed detail is used.
  EXPECT_EQ(aggregateWebRTCCheck({}).Detail, "not checked");
}

TEST(WebRTCCheck, EachRowOfTheAssessment) {
  const config::Config proxy = withUDP("proxy");
  const config::Config block = withUDP("block");
  // The status is optional so that a case can describe a service that gave no answer, with or
  // without an error to explain it. The configuration is a pointer to one of the two objects
  // above, which outlive the table.
  struct Case {
    std::string label;
    const config::Config* config;
    std::optional<stats::Report> status;
    std::optional<base::Error> status_err;
    install::DNSStatus dns;
    base::Status dns_err;
    std::vector<Line> want;  // the checks between config and browser_candidates
    std::string risk;
    std::vector<std::string> next;
    std::vector<std::string> evidence;
  };
  // The latency stays at 42, yet the expected service row says only "tunnel unhealthy": a latency
  // is shown for a healthy tunnel alone.
  stats::Report unhealthy = healthy();
  unhealthy.TunnelHealthy = false;
  // Some rules to read off the rows: any "fail" makes the risk high, a "warn" without a "fail"
  // makes it medium, and "info" leaves it low. The udp_recent_blocks row appears only when there
  // is a status to count from. Next steps follow the order of the checks, and a step needed twice
  // is listed once: with the data plane down, "trelm up" comes first, then the logs, then the leak
  // check.
  const std::vector<Case> cases{
      {"data plane down", &proxy, std::nullopt, base::Error("could not reach trelm (is it running?): refused"), kDNSOn,
       base::Ok(),
       {{"service", "fail", "could not reach trelm (is it running?): refused", "trelm up"},
        {"udp_path", "warn", "configured for UDP relay, but runtime status is unavailable", ""},
        {"dns", "ok", "system DNS -> 127.0.0.1", ""}},
       "high",
       {"trelm up", "trelm logs", "trelm leakcheck"},
       {"udp_mode: proxy", "dns: system DNS uses trelm"}},
      {"no status and no error", &proxy, std::nullopt, std::nullopt, kDNSOn, base::Ok(),
       {{"service", "fail", "status unavailable", "trelm up"},
        {"udp_path", "warn", "configured for UDP relay, but runtime status is unavailable", ""},
        {"dns", "ok", "system DNS -> 127.0.0.1", ""}},
       "high",
       {"trelm up", "trelm leakcheck"},
       {"udp_mode: proxy", "dns: system DNS uses trelm"}},
      {"unhealthy tunnel, DNS not ours", &proxy, unhealthy, std::nullopt, {.Supported = true}, base::Ok(),
       {{"service", "fail", "tunnel unhealthy", "trelm logs"},
        {"udp_path", "ok", "non-DNS UDP relayed through trelm tunnel", ""},
        {"dns", "warn", "system DNS is not using trelm", "trelm up"},
        {"udp_recent_blocks", "ok", "0 blocked", ""}},
       "high",
       {"trelm logs", "trelm up", "trelm leakcheck"},
       {"udp_mode: proxy"}},
      {"runtime direct-realtime overrides the config", &proxy, healthy("direct-realtime"), std::nullopt, kDNSOn,
       base::Ok(),
       {{"service", "ok", "active 42ms", ""},
        {"udp_path", "fail", "non-DNS UDP (calls, games) goes out directly, so the other side sees your real IP",
         "trelm realtime on relays it through trelm; trelm realtime off blocks it"},
        {"dns", "ok", "system DNS -> 127.0.0.1", ""},
        {"udp_recent_blocks", "ok", "0 blocked", ""}},
       "high",
       {"trelm realtime on", "trelm leakcheck"},
       {"status_socket: tunnel healthy", "dns: system DNS uses trelm"}},
      {"blocks in block mode do not raise", &block, healthy("", 3), std::nullopt, kDNSOn, base::Ok(),
       {{"service", "ok", "active 42ms", ""},
        {"udp_path", "warn", "non-DNS UDP blocked; calls (Google Meet, WebRTC) may stutter but do not leak",
         "trelm realtime on"},
        {"dns", "ok", "system DNS -> 127.0.0.1", ""},
        {"udp_recent_blocks", "warn", "3 blocked", "trelm logs"}},
       "medium",
       {"trelm realtime on", "trelm logs", "trelm leakcheck"},
       {"status_socket: tunnel healthy", "dns: system DNS uses trelm"}},
      {"blocks in proxy mode raise, DNS inspection failed", &proxy, healthy("", 3), std::nullopt, {},
       base::Fail(base::Error("scutil: exit status 1")),
       {{"service", "ok", "active 42ms", ""},
        {"udp_path", "ok", "non-DNS UDP relayed through trelm tunnel", ""},
        {"dns", "warn", "scutil: exit status 1", "trelm up"},
        {"udp_recent_blocks", "warn", "3 blocked", "trelm logs"}},
       "medium",
       {"trelm up", "trelm logs", "trelm leakcheck"},
       {"status_socket: tunnel healthy", "udp_mode: proxy"}},
      {"DNS takeover not supported", &proxy, healthy(), std::nullopt, {.Detail = "not on this platform"}, base::Ok(),
       {{"service", "ok", "active 42ms", ""},
        {"udp_path", "ok", "non-DNS UDP relayed through trelm tunnel", ""},
        {"dns", "info", "not on this platform", ""},
        {"udp_recent_blocks", "ok", "0 blocked", ""}},
       "low",
       {"trelm leakcheck"},
       {"status_socket: tunnel healthy", "udp_mode: proxy"}},
  };
  for (const auto& c : cases) {
    // Turns the optional into the nullable pointer that the assessment takes. It points into the
    // case, which outlives the call.
    const webrtcCheckReport r =
        assessWebRTCCheck(c.config, c.status ? &*c.status : nullptr, c.status_err, c.dns, c.dns_err);
    std::vector<Line> want{{"config", "ok", "readable", ""}};
    want.insert(want.end(), c.want.begin(), c.want.end());
    want.push_back(kBrowser);
    EXPECT_EQ(lines(r), want) << c.label;
    EXPECT_EQ(r.Risk, c.risk) << c.label;
    // OK goes with low risk alone, so a report with only warnings is not OK either.
    EXPECT_EQ(r.OK, c.risk == "low") << c.label;
    EXPECT_EQ(r.NextActions, c.next) << c.label;
    EXPECT_EQ(r.Evidence, c.evidence) << c.label;
  }
}

TEST(WebRTCCheck, NoConfigurationAndUnknownPolicy) {
  // With neither a configuration nor a status there is no source for the UDP mode, so udp_path can
  // only warn that the policy is unknown.
  const webrtcCheckReport r = assessWebRTCCheck(nullptr, nullptr, std::nullopt, kDNSOn, base::Ok());
  const auto got = lines(r);
  // Rows are picked by position: 0 is the configuration and 2 the UDP path, with the service row
  // between them.
  EXPECT_EQ(got[0], (Line{"config", "fail", "missing or unreadable", "sudo trelm setup <client-link>"}));
  EXPECT_EQ(got[2], (Line{"udp_path", "warn", "UDP policy unknown; config and runtime status are unavailable",
                          "trelm up"}));
  EXPECT_EQ(r.Risk, "high");
  EXPECT_EQ(r.NextActions,
            (std::vector<std::string>{"sudo trelm setup <client-link>", "trelm up", "trelm leakcheck"}));
  EXPECT_EQ(r.Evidence, (std::vector<std::string>{"dns: system DNS uses trelm"}));
}

// Root's 0600 configuration read by its owner: the running service's UDP policy stands in, so
// the file alone raises nothing; any other load error, or no policy from the service, still fails.
TEST(WebRTCCheck, AConfigurationOnlyRootReadsIsToldWhenTheServiceGivesThePolicy) {
  // The system's EACCES arrives inside an outer message, and it must still be told apart from the
  // bare ENOENT below.
  const base::Error denied = base::Errorf("reading the config /etc/trelm/config.yaml: {}",
                                          base::PathError("open", "/etc/trelm/config.yaml", EACCES));
  const base::Error missing = base::PathError("open", "/etc/trelm/config.yaml", ENOENT);
  const stats::Report running = healthy("proxy");
  const stats::Report silent = healthy();
  struct Case {
    std::string label;
    const base::Error* load_err;
    const stats::Report* status;
    bool told;
  };
  // Two things are needed together: a denied read and a status that names a UDP mode. Each of the
  // last three cases lacks one of them.
  for (const Case& c : std::vector<Case>{{"denied, policy reported", &denied, &running, true},
                                         {"denied, no policy reported", &denied, &silent, false},
                                         {"denied, no service", &denied, nullptr, false},
                                         {"missing, policy reported", &missing, &running, false}}) {
    const std::string detail = unreadConfigDetail(*c.load_err, c.status);
    EXPECT_EQ(!detail.empty(), c.told) << c.label;
    // The configuration is null in every case, so the detail alone turns the first row from "fail"
    // into "info".
    const webrtcCheckReport r = assessWebRTCCheck(nullptr, c.status, std::nullopt, kDNSOn, base::Ok(), detail);
    if (c.told) {
      EXPECT_EQ(lines(r)[0], (Line{"config", "info",
                                   "reading the config /etc/trelm/config.yaml: open /etc/trelm/config.yaml: "
                                   "permission denied; the running trelm reported its UDP policy instead",
                                   ""}));
      EXPECT_EQ(r.Risk, "low") << c.label;
      EXPECT_EQ(r.NextActions, (std::vector<std::string>{"trelm leakcheck"})) << c.label;
    } else {
      EXPECT_EQ(lines(r)[0].status, "fail") << c.label;
      EXPECT_EQ(r.Risk, "high") << c.label;
    }
  }
}

TEST(WebRTCCheck, ProxyTransportIsShownRedacted) {
  webrtcCheckReport r;
  // Called on an empty report, so the row it adds is the only one. The part of the link before the
  // @ is its credential, which must not reach the detail, while the text after "via" may still say
  // where the relay goes.
  addUDPPathCheck(r, "proxy", "ss://secret@203.0.113.4:8388", true);
  ASSERT_EQ(r.Checks.size(), 1u);
  EXPECT_EQ(r.Checks[0].Detail.find("secret"), std::string::npos) << r.Checks[0].Detail;
  EXPECT_TRUE(r.Checks[0].Detail.starts_with("non-DNS UDP relayed through trelm tunnel via ")) << r.Checks[0].Detail;
}

TEST(WebRTCCheck, UpdateCheckReplacesInPlace) {
  std::vector<doctor::Check> checks{{.Name = "config", .Status = "ok"}, {.Name = "service", .Status = "ok"}};
  // "config" is found and replaced at index 0, while "extra" is not found and goes to the end, so
  // two checks become three and not four.
  updateCheck(checks, {.Name = "config", .Status = "fail", .Detail = "open /etc/trelm/config.yaml: denied"});
  updateCheck(checks, {.Name = "extra", .Status = "info"});
  ASSERT_EQ(checks.size(), 3u);
  EXPECT_EQ(checks[0].Status, "fail");
  EXPECT_EQ(checks[0].Detail, "open /etc/trelm/config.yaml: denied");
  EXPECT_EQ(checks[2].Name, "extra");
}

}  // namespace
}  // namespace trelm::cli
