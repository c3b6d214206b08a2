// `trelm leakcheck --json` as the product runs it: an ordinary user in a client network and
// mount namespace that the real `trelm guardian` protects, its Core tunnelling through a real
// Shadowsocks server. The outside services the page and the command contact (the IP echo, the
// trace, STUN and the AI services) keep their built-in names; the server side's resolver sends
// them to nginx and coturn in a namespace beyond the proxy server, so whatever reaches them
// from the client crossed the tunnel, and the proxy server's outward address is the exit they
// see. Headless Chromium, trusting the test's own CA, opens the URL the `open` stand-in received
// and presses "Run the check". Under protection the client's only link is captured for the
// whole test and the routing tables compared before and after.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "leakcheck/protected_fixture.h"

namespace trelm::e2e {
namespace {

using testing::HasSubstr;

TEST_F(LeakcheckProtectedTest, TheBrowserAndTheCommandSeeTheTunnelCarryEverything) {
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(Protect());

  CheckRun run = RunCheck({"--json"});
  ASSERT_TRUE(run.report.is_object());
  EXPECT_THAT(run.before_press, testing::IsEmpty()) << "the page contacted its services before the click";
  EXPECT_THAT(Contacts(), testing::Not(testing::IsEmpty())) << "the press reached the services";
  for (const char* id : {"traffic_carrier", "webrtc_srflx", "dns_path", "route_escape"}) {
    EXPECT_EQ(Verdict(run, id), "ok") << run.report.dump(2);
  }
  EXPECT_THAT(run.findings["webrtc_srflx"].value("summary", ""),
              HasSubstr(fmt::format("WebRTC and HTTP both left from {}, through", kExit)))
      << run.findings["webrtc_srflx"].dump(2);
  EXPECT_EQ(run.report["reach"].value("reachable", 0), 4) << run.report.dump(2);
  ExpectPageMatchesReport(run);
  EXPECT_EQ(run.page["status"], "Check complete");

  // The same in Chinese, without the AI probes.
  CheckRun chinese = RunCheck({"--json", "--no-reach", "--lang", "zh-Hans"});
  ASSERT_TRUE(chinese.report.is_object());
  EXPECT_EQ(chinese.page["title"], "trelm 泄漏检测");
  EXPECT_EQ(chinese.page["status"], "检测完成");
  for (const char* id : {"traffic_carrier", "webrtc_srflx", "dns_path", "route_escape"}) {
    EXPECT_EQ(Verdict(chinese, id), "ok") << chinese.report.dump(2);
  }
  ExpectPageMatchesReport(chinese);
  TurnOffAndCheckNothingLeaked();
}

// Without protection the traffic leaves directly and the carrier is only information; with
// udp.mode direct-realtime the tunnel carries HTTP while WebRTC leaves from the home address.
TEST_F(LeakcheckProtectedTest, DirectTrafficAndDirectRealtimeWebRTCAreTold) {
  if (IsSkipped()) return;
  CheckRun off = RunCheck({"--json", "--no-reach"});
  ASSERT_TRUE(off.report.is_object());
  EXPECT_EQ(Verdict(off, "traffic_carrier"), "info") << off.report.dump(2);
  EXPECT_EQ(off.findings["traffic_carrier"].value("summary", ""),
            "No tunnel is carrying this machine's traffic — it leaves directly through " + physical_ + ".")
      << off.report.dump(2);
  ExpectPageMatchesReport(off);

  ASSERT_TRUE(base::WriteFileAtomic(config_, base::ReadFile(config_).value() + "udp:\n  mode: direct-realtime\n"));
  StartGuardian();
  auto up = Curl("root", "POST", "/v1/up");
  ASSERT_EQ(up.first, 200) << up.second << GuardianLog() << CoreLog();
  FollowResolverFile();
  CheckRun realtime = RunCheck({"--json", "--no-reach"});
  ASSERT_TRUE(realtime.report.is_object());
  EXPECT_EQ(Verdict(realtime, "traffic_carrier"), "ok") << realtime.report.dump(2);
  EXPECT_EQ(Verdict(realtime, "webrtc_srflx"), "bad") << realtime.report.dump(2);
  EXPECT_EQ(realtime.findings["webrtc_srflx"].value("summary", ""),
            fmt::format("WebRTC reached the internet from {}, but HTTP traffic left from {}. This is what "
                        "udp.mode=direct-realtime does: it sends all UDP (including QUIC and WebRTC) straight out "
                        "with your real address, trading anonymity for latency.",
                        kHomeAddress, kExit))
      << realtime.report.dump(2);
  ExpectPageMatchesReport(realtime);
  auto down = Curl("root", "POST", "/v1/down");
  EXPECT_EQ(down.first, 200) << down.second << GuardianLog();
}

// Services that answer badly: an echo refusing with 429 and a trace that is an HTML page, then
// an echo whose body is a long HTML page and a trace whose country carries an escape sequence.
// The text report tells each, and nothing from outside reaches the terminal raw.
TEST_F(LeakcheckProtectedTest, BadAnswersFromTheServicesAreToldAndEscaped) {
  if (IsSkipped()) return;
  const std::string answers = dir_.Join("answers");
  ASSERT_TRUE(base::MkdirAll(answers, 0755));
  ASSERT_TRUE(base::WriteFileAtomic(answers + "/trace.html", "<html><body>Just a moment...</body></html>\n",
                                    {.mode = 0644}));
  ASSERT_NO_FATAL_FAILURE(
      ServeAnswers("return 429 \"slow down\";", "root " + answers + "; try_files /trace.html =404;", 429));
  const CheckRun refused = RunCheck({"--no-reach"});
  EXPECT_THAT(refused.text, HasSubstr("WebRTC could not be compared: HTTP 429")) << refused.text;
  EXPECT_THAT(refused.text, HasSubstr("the trace endpoint returned nothing usable")) << refused.text;

  const std::string page = "<!DOCTYPE html>\x1b[2J<html><head><title>Blocked</title></head><body>" +
                           std::string(300, 'x') + "</body></html>";
  ASSERT_TRUE(base::WriteFileAtomic(answers + "/echo.html", page, {.mode = 0644}));
  ASSERT_TRUE(base::WriteFileAtomic(answers + "/trace.txt", "ip=" + std::string(kHomeAddress) + "\nloc=N\x1b[31mL\n",
                                    {.mode = 0644}));
  ASSERT_NO_FATAL_FAILURE(ServeAnswers("root " + answers + "; try_files /echo.html =404;",
                                       "root " + answers + "; try_files /trace.txt =404;", 200));
  const CheckRun odd = RunCheck({"--no-reach"});
  EXPECT_THAT(odd.text, HasSubstr("the IPv4 echo answered with \"<!DOCTYPE html>\\x1b[2J<html><head><title>Blocked"))
      << odd.text;
  EXPECT_THAT(odd.text, HasSubstr("… (truncated)")) << odd.text;
  EXPECT_THAT(odd.text, HasSubstr("N\\x1b[31ML")) << "the trace's country, escaped\n" << odd.text;
  EXPECT_EQ(odd.text.find('\x1b'), std::string::npos) << "an escape sequence reached the terminal raw";
}

}  // namespace
}  // namespace trelm::e2e
