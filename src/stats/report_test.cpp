/*
 * Pins the report's JSON byte for byte, with key order and left-out keys, and checks that reading
 * it back gives an equal report. The fixture sets the process's time zone, because the timestamps
 * in the expected text depend on it. One nearly empty report and one with most fields filled cover
 * both ends, and the filled one serves the writing and the reading test alike.
 */
#include "stats/report.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "base/json_writer.h"

namespace trelm::stats {
namespace {

using namespace std::chrono_literals;

// Times are written in the process's zone; these tests fix it at UTC+8.
class ReportJson : public testing::Test {
 protected:
  // Copies the old TZ value before setenv replaces it, as the pointer from getenv may not survive
  // the change. POSIX counts offsets west of Greenwich as positive, so CST-8 is eight hours ahead
  // of UTC. tzset makes the C library take up the new value.
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    ::setenv("TZ", "CST-8", 1);
    ::tzset();
  }
  // Puts TZ back for later tests in the same process; a variable that was not set before is
  // removed, not left empty.
  void TearDown() override {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  static std::string Encode(const Report& report) {
    return *base::json::Encode(ToJson(report), {.trailing_newline = true});
  }
  std::optional<std::string> saved_;
};

// Shows which keys stay at their zero value and which vanish, such as rules, peak_bps and
// warnings. The zero time is written in UTC with a Z despite the UTC+8 zone.
TEST_F(ReportJson, NothingDecidedYet) {
  Report report;
  report.UDPMode = "block";
  EXPECT_EQ(Encode(report),
            R"({"active":0,"proxy":0,"direct":0,"blocked":0,"udp_blocked":0,"direct_failed":0,)"
            R"("proxy_failed":0,"bytes_up":0,"bytes_down":0,"server":"","socks_addr":"",)"
            R"("tunnel_healthy":false,"latency_ms":0,"peak_at":"0001-01-01T00:00:00Z",)"
            R"("restarts":0,"udp_mode":"block"})"
            "\n");
}

// The values differ from one another where possible, so that swapped fields show up in the
// comparison.
Report FullReport() {
  // 01:46:16.5 UTC, which the UTC+8 zone turns into 09:46:16.5+08:00 in the expected text.
  const base::TimePoint peak = std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + 1h +
                               46min + 16s + 500ms;
  Report r;
  r.Active = 2;
  r.Proxy = 10;
  r.Direct = 3;
  r.Blocked = 1;
  r.UDPBlocked = 1;
  r.DirectFailed = 4;
  r.ProxyFailed = 5;
  // The kinds are listed with timeout first, but the map sorts them, so refused comes first in the
  // JSON. The first outcome has no rule name, so its rule key is left out.
  r.Rules = {{"server", "", 2, 0, {}},
             {"user_proxy", "example.com", 8, 5, {{"timeout", 3}, {"refused", 2}}}};
  r.BytesUp = 1000;
  r.BytesDown = 2000;
  // The initializer goes by position, so it depends on the field order of RuleHistorySnapshot. The
  // empty last value is the skip reason, which the JSON leaves out.
  r.RuleHistory = RuleHistorySnapshot{{{"user_proxy", "example.com", 80, 5, {}}},
                                      3600, 90, {"1.2.0"}, true, peak, ""};
  r.Server = "proxy.example.net";
  r.TransportDigest = "0123456789abcdef0123456789abcdef";
  r.SocksAddr = "127.0.0.1:7890";
  r.TunnelHealthy = true;
  r.LatencyMS = 42;
  r.LatencyRecentMS = {40, 44};
  r.LatencyRecentSpanS = 30;
  r.PeakBPS = 123456;
  r.PeakAt = peak;
  r.Restarts = 1;
  r.Mode = "split";
  r.UDPMode = "proxy";
  r.UDPNote = UDPNoteFor("proxy");
  r.MutationState = "idle";
  r.Transport = "vless@proxy.example.net";
  r.Transports = {"vless@proxy.example.net", "hysteria2@backup.example.net"};
  r.UDPTransport = "hysteria2@backup.example.net";
  // The three apps cover a normal uid, uid 0 and no uid: 501 and 0 are written, the last one has
  // no key. An empty bundle is left out too.
  r.Warnings = {
      {"tunnel_not_delivering", "warn", "no data", "start with trelm explain <a domain> & more",
       {}, 0, {}, {}},
      {"stray_connections", "warn", "some bypass", "", {"Mail", "root-daemon"}, 3,
       {{"Mail", "/Applications/Mail.app", 2, 1765763176, 501}, {"root-daemon", "", 1, 0, 0},
        {"mixed", "", 1, 0, std::nullopt}},
       {}},
      {"background_worker_stopped", "warn", "stopped", "", {}, 0, {}, {"fanout"}},
  };
  r.ConfigPath = "/etc/trelm/config.yaml";
  return r;
}

TEST_F(ReportJson, EveryFieldInOrder) {
  // A new, moved or renamed key breaks this comparison, so a change to ToJson needs a matching
  // change here.
  EXPECT_EQ(
      Encode(FullReport()),
      R"({"active":2,"proxy":10,"direct":3,"blocked":1,"udp_blocked":1,"direct_failed":4,)"
      R"("proxy_failed":5,"rules":[{"source":"server","attempts":2,"failures":0},)"
      R"({"source":"user_proxy","rule":"example.com","attempts":8,"failures":5,)"
      R"("failure_kinds":{"refused":2,"timeout":3}}],"bytes_up":1000,"bytes_down":2000,)"
      R"("rule_history":{"rules":[{"source":"user_proxy","rule":"example.com","attempts":80,)"
      R"("failures":5}],"uptime_seconds":3600,"decisions":90,"versions":["1.2.0"],)"
      R"("overflowed":true,"updated_at":"2026-12-15T09:46:16.5+08:00"},)"
      R"("server":"proxy.example.net","transport_digest":"0123456789abcdef0123456789abcdef",)"
      R"("socks_addr":"127.0.0.1:7890","tunnel_healthy":true,"latency_ms":42,)"
      R"("latency_recent_ms":[40,44],"latency_recent_span_s":30,"peak_bps":123456,)"
      R"("peak_at":"2026-12-15T09:46:16.5+08:00","restarts":1,"mode":"split",)"
      R"("udp_mode":"proxy","udp_note":"non-DNS UDP relayed through trelm tunnel",)"
      R"("mutation_state":"idle","transport":"vless@proxy.example.net",)"
      R"("transports":["vless@proxy.example.net","hysteria2@backup.example.net"],)"
      R"("udp_transport":"hysteria2@backup.example.net","warnings":[)"
      R"({"name":"tunnel_not_delivering","severity":"warn","detail":"no data",)"
      R"("hint":"start with trelm explain \u003ca domain\u003e \u0026 more"},)"
      R"({"name":"stray_connections","severity":"warn","detail":"some bypass",)"
      R"("apps":["Mail","root-daemon"],"count":3,"app_details":[)"
      R"({"name":"Mail","bundle":"/Applications/Mail.app","connections":2,)"
      R"("outside_since":1765763176,"uid":501},{"name":"root-daemon","connections":1,"uid":0},)"
      R"({"name":"mixed","connections":1}]},)"
      R"({"name":"background_worker_stopped","severity":"warn","detail":"stopped",)"
      R"("workers":["fanout"]}],"config_path":"/etc/trelm/config.yaml"})"
      "\n");
}

TEST_F(ReportJson, ReadsBackTheSameValues) {
  // The empty report proves that left-out keys read back as their defaults, the full one that no
  // written value is lost.
  for (const Report& original : {Report{}, FullReport()}) {
    auto back = ParseReport(Encode(original));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, original);
  }
  // An unknown key is skipped and a null list counts as empty, but a string where a number belongs
  // is an error, as the last check shows.
  auto lenient = ParseReport(R"({"proxy":7,"unknown_key":{"x":1},"warnings":null})");
  ASSERT_TRUE(lenient) << lenient.error().message();
  EXPECT_EQ(lenient->Proxy, 7);
  EXPECT_FALSE(lenient->RuleHistory.has_value());
  EXPECT_FALSE(ParseReport(R"({"proxy":"seven"})").has_value());
}

TEST(UDPNoteFor, EachMode) {
  EXPECT_EQ(UDPNoteFor("direct-realtime"), "non-DNS UDP direct; may expose real network path");
  EXPECT_EQ(UDPNoteFor("block"), "non-DNS UDP blocked; WebRTC/Google Meet may stutter");
  // An empty mode gets the same text as "block", since both take the fallback.
  EXPECT_EQ(UDPNoteFor(""), "non-DNS UDP blocked; WebRTC/Google Meet may stutter");
}

}  // namespace
}  // namespace trelm::stats
