// The settings change and what each reply means, the realtime status and the DNS commands.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "base/file.h"
#include "cli/settings/dns_commands.h"
#include "cli/settings/realtime_commands.h"
#include "cli/settings/settings_change.h"
#include "cli/testing/fake_socket_server.h"

namespace trelm::cli {
namespace {

using testing::HasSubstr;

// Ends in a newline because settingsChangeText appends the applied line directly to it.
constexpr char kDone[] = "✅ realtime is on: non-DNS UDP is relayed through the trelm tunnel.\n";

TEST(SettingsChangeText, ByApplied) {
  // The last two rows are the edge cases: an empty and an unknown Applied add no line, so the
  // result is kDone unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"now",
       "  Applied: trelm restarted its tunnel to pick it up (a second or two without internet; "
       "nothing went out unprotected).\n"},
      {"deferred",
       "  Saved, but trelm could not restart its tunnel right now (it is busy or not fully "
       "protected), so the old setting is still in use. It takes effect the next time trelm "
       "restarts its tunnel, or now with: trelm down && trelm up\n"},
      {"next_start",
       "  Saved. Protection is not on right now, so it takes effect the next time it is turned "
       "on.\n"},
      {"", ""},
      {"later", ""},
  };
  for (const auto& [applied, line] : cases) {
    // Changed is left unset here, which settingsChangeText reads as true; otherwise each row would
    // give the nothing-changed line.
    EXPECT_EQ(settingsChangeText(kDone, {.Applied = applied}), kDone + line) << applied;
  }
  // Changed is false while Applied still says "now": the first must win, and kDone must not
  // appear.
  EXPECT_EQ(settingsChangeText(kDone, {.Changed = false, .Applied = "now"}),
            "• Nothing changed: that is already the setting.\n");
}

// Builds a refusal with both parts settingsChangeError looks at: the message text and an HTTPError
// detail carrying the code. The message is put together first, while `code` still holds its value;
// the return line then moves it away.
base::Error settingsRefusal(std::string code, std::string detail) {
  base::Error err("Guardian /v1/settings returned 400: " + detail + " (code=" + code + ")");
  return err.WithDetail(
      guardianapi::HTTPError{.Status = 400, .Code = std::move(code), .Detail = detail});
}

TEST(SettingsChangeError, EachCode) {
  EXPECT_EQ(
      settingsChangeError(settingsRefusal("settings_invalid", "udp_mode must be proxy or block"))
          .message(),
      "nothing was changed: udp_mode must be proxy or block");
  // With no detail the full message is used. The two spaces after "400:" are right: the helper
  // joins "400: ", an empty detail and " (code=".
  EXPECT_EQ(settingsChangeError(settingsRefusal("settings_invalid", "")).message(),
            "nothing was changed: Guardian /v1/settings returned 400:  (code=settings_invalid)");
  // The detail "x" must not show up, since this code has a fixed text of its own.
  EXPECT_EQ(settingsChangeError(settingsRefusal("settings_restart_failed", "x")).message(),
            "the change is saved, but trelm could not restart its tunnel to pick it up. trelm is "
            "holding traffic blocked (nothing goes out unprotected) and keeps retrying; see trelm "
            "status");
  // This code is not one settingsChangeError handles itself, so the expected text shows that it
  // passes the error on to settingsRequestError.
  EXPECT_EQ(settingsChangeError(settingsRefusal("servers_unknown_name", "x")).message(),
            "that server is not in your list (see trelm server list)");
}

TEST(SetRealtime, SendsTheModeAndPrintsTheOutcome) {
  base::TempDir dir;
  fakes::FakeSocketServer guardian(dir.Join("guardian.sock"));
  // Two bodies for the two calls below: the first reply reports a restart, the second that nothing
  // changed. The expected output depends on this order.
  guardian.OnJSON(
      "POST /v1/settings", 200,
      {R"({"udp_mode":"proxy","applied":"now"})", R"({"udp_mode":"proxy","changed":false})"});
  std::ostringstream out;
  ASSERT_TRUE(setRealtime(base::Context::Background(), guardian.Path(), "proxy", kDone, out));
  ASSERT_TRUE(setRealtime(base::Context::Background(), guardian.Path(), "proxy", kDone, out));
  // Both calls write to the same stream, so this checks their order as well. kDone appears once
  // only, because the second reply replaces it with the nothing-changed line.
  EXPECT_EQ(out.str(), std::string(kDone) +
                           "  Applied: trelm restarted its tunnel to pick it up (a second or two "
                           "without internet; nothing went out unprotected).\n• Nothing changed: "
                           "that is already the setting.\n");
  // Compared as exact text, so a different key order or added spaces in the request would fail
  // here too.
  EXPECT_EQ(guardian.Bodies("POST /v1/settings").front(), R"({"action":"set_udp_mode","udp_mode":"proxy"})");
}

TEST(SetRealtime, AnOversizedReplyIsOneClearFailure) {
  base::TempDir dir;
  fakes::FakeSocketServer guardian(dir.Join("guardian.sock"));
  // 17 << 20 is 17,825,792 bytes, or 17 MiB, of filler. The body is otherwise well-formed JSON
  // with status 200, so its size is what sets it apart from a normal reply.
  guardian.OnJSON("POST /v1/settings", 200,
                  {"{\"udp_mode\":\"" + std::string(17 << 20, 'x') + "\"}"});
  std::ostringstream out;
  auto failed = setRealtime(base::Context::Background(), guardian.Path(), "proxy", kDone, out);
  ASSERT_FALSE(failed);
  // The failure has to fit on one line, and the check below makes sure kDone was not printed
  // before the reply had been read.
  EXPECT_EQ(failed.error().message().find('\n'), std::string::npos);
  EXPECT_EQ(out.str(), "");
}

TEST(RealtimeStatus, FourLinesFromAReportTheConfigOrNothing) {
  stats::Report report;
  // A full report: mode, count and note each have to reach a line of their own.
  report.UDPMode = "block";
  report.UDPBlocked = 7;
  report.UDPNote = stats::UDPNoteFor("block");
  EXPECT_EQ(renderRealtimeStatus(report),
            "realtime supported: true\nudp mode: block\nudp blocked: 7\ndetail: non-DNS UDP "
            "blocked; WebRTC/Google Meet may stutter\n");
  // Without a report the mode falls back to proxy, but the count reads "unknown" and not 0,
  // because nobody counted.
  EXPECT_EQ(renderRealtimeStatus(std::nullopt),
            "realtime supported: true\nudp mode: proxy\nudp blocked: unknown\ndetail: non-DNS UDP "
            "relayed through trelm tunnel\n");

  base::TempDir dir;
  ASSERT_TRUE(base::WriteFileAtomic(
      dir.Join("config.yaml"),
      "server: \"ss://YWVzLTI1Ni1nY206c2VjcmV0@10.0.0.1:8388\"\nudp:\n  mode: direct-realtime\n"));
  // A report built from the config file takes its mode from there and shows a count of 0, unlike
  // the "unknown" of no report at all.
  auto from_config = realtimeReportFromConfig(dir.Join("config.yaml"));
  ASSERT_TRUE(from_config);
  EXPECT_EQ(renderRealtimeStatus(from_config),
            "realtime supported: true\nudp mode: direct-realtime\nudp blocked: 0\ndetail: non-DNS "
            "UDP direct; may expose real network path\n");
  // A missing file and a socket nobody listens on both give no report, which is the case rendered
  // above from std::nullopt.
  EXPECT_FALSE(realtimeReportFromConfig(dir.Join("missing.yaml")));
  EXPECT_FALSE(readRealtimeReport(base::Context::Background(), dir.Join("core.sock")));
}

TEST(PrintDNSStatus, OnlyTheFieldsThatAreThere) {
  // All fields are filled in. StatePath is the one value that must not show in the output, and the
  // servers are joined with a comma and a space.
  EXPECT_EQ(printDNSStatus({.Supported = true,
                            .Enabled = true,
                            .Service = "Wi-Fi",
                            .Servers = {"127.0.0.1", "::1"},
                            .StateSaved = true,
                            .StatePath = "/var/lib/trelm/dns-original.json",
                            .Detail = "managed"}),
            "dns supported: true\ndetail: managed\nservice: Wi-Fi\nservers: 127.0.0.1, ::1\n"
            "enabled: true\nsaved original: true\n");
  // Empty detail, service and servers drop their lines, while the three yes-or-no lines stay even
  // when false.
  EXPECT_EQ(printDNSStatus({}), "dns supported: false\nenabled: false\nsaved original: false\n");
  // A user who may not look into the state's folder is not told it is missing.
  EXPECT_EQ(printDNSStatus({.Supported = true}, true),
            "dns supported: true\nenabled: false\nsaved original: unknown (only root may look; "
            "sudo trelm dns status)\n");
}

// Every command it is asked to run is recorded and fails.
struct RecordingRunner : install::DNSCommandRunner {
  // Holds program names without their arguments, in the order they were asked for.
  std::vector<std::string> ran;
  base::Result<std::string> CombinedOutput(const base::Context&, std::string_view program,
                                           const std::vector<std::string>&) override {
    // Recorded before failing, so a test can tell that a command was tried even though it did not
    // succeed.
    ran.emplace_back(program);
    return base::Fail(base::Error("not here"));
  }
  base::Status Run(const base::Context&, std::string_view program,
                   const std::vector<std::string>&) override {
    ran.emplace_back(program);
    return base::Fail(base::Error("not here"));
  }
};

TEST(DNSOff, RefusesWhileTheGuardianAnswersEvenWithAnError) {
  base::TempDir dir;
  fakes::FakeSocketServer guardian(dir.Join("guardian.sock"));
  // The status request fails with a 500, yet something did answer on the socket, and that alone
  // must make dnsOff refuse.
  guardian.OnJSON("GET /v1/status", 500, {R"({"error":"broken"})"});
  RecordingRunner runner;
  std::ostringstream out;
  auto refused = dnsOff(base::Context::Background(), guardian.Path(), runner,
                        dir.Join("dns-original.json"), "Wi-Fi", out);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(),
              testing::StartsWith("trelm is running and manages system DNS itself, so nothing "
                                  "was changed."));
  // An empty list shows that the refusal came before any DNS command was tried, not after one had
  // failed.
  EXPECT_TRUE(runner.ran.empty());
  EXPECT_EQ(out.str(), "");
  // The same rule asked directly: a 500 counts as an answer, a socket path with nothing behind it
  // does not.
  EXPECT_TRUE(guardianAnswersForDNS(base::Context::Background(), guardian.Path()));
  EXPECT_FALSE(guardianAnswersForDNS(base::Context::Background(), dir.Join("none.sock")));
}

TEST(DNSOn, IsRetired) {
  // The text is pinned in full, since it tells the user which command to use instead.
  EXPECT_EQ(kDNSOnRetired,
            "trelm dns on is retired: trelm takes over system DNS itself while protection is on. "
            "Turn protection on with trelm up");
}

}  // namespace
}  // namespace trelm::cli
