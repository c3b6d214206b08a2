// The leak audit beside the real Guardian: the direct capture's once-a-second samples of the
// Guardian's state record a `trelm down` made during the window, and the wrapper's probe of a
// receiver beyond the proxy server sees the proxy's exit while protection is on.
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/dir.h"
#include "base/file.h"
#include "base/strings.h"
#include "guardian_daemon_fixture.h"

namespace trelm {
namespace {

using namespace std::chrono_literals;

// Runs the audit twice over, as a direct capture and as a wrapper around a command, against a
// Guardian that each test starts and switches on through POST /v1/up. The first test keeps the
// capture running as a child process while protection is taken down, then checks the sequence of
// states in the JSON report. The second sets up the receiver, learns the expected exit address
// from it, and wraps the same command with protection on and then off, so the two reports differ
// by protection alone.
class LeakAuditGuardianTest : public e2e::GuardianDaemonFixture {
 protected:
  static constexpr char kReceiver[] = "203.0.113.10";

  // nginx beyond the proxy server answering each GET with the source address it saw; gives the
  // address the proxy server's own connections show.
  std::string StartReceiver() {
    // nginx can bind this address only once the server holds it, so this comes before Serve.
    EXPECT_TRUE(server_->Exec({"ip", "addr", "add", std::string(kReceiver) + "/32", "dev", "lo"}));
    EXPECT_TRUE(base::MkdirAll(dir_.Join("receiver/logs"), 0755));
    // "daemon off" keeps nginx in the foreground, so the process given to Serve stays the server
    // itself.
    EXPECT_TRUE(base::WriteFileAtomic(
        dir_.Join("receiver.conf"),
        "daemon off;\nerror_log stderr;\npid " + dir_.Join("receiver.pid") +
            ";\nevents {}\nhttp {\n  access_log off;\n  server {\n    listen " + kReceiver +
            ":80;\n    location /ip {\n      default_type text/plain;\n      return 200 \"ip=$remote_addr\\n\";\n"
            "    }\n  }\n}\n",
        {.mode = 0644}));
    peers_->Serve({"nginx", "-p", dir_.Join("receiver"), "-c", dir_.Join("receiver.conf")});
    EXPECT_TRUE(e2e::WaitAccepting(*server_, kReceiver, 80));
    // Asked from server_ itself, where the proxy's own connections start, so the expected exit is
    // measured and not hard-coded.
    auto seen = server_->Exec({"curl", "-sS", "http://" + std::string(kReceiver) + "/ip"});
    EXPECT_TRUE(seen) << seen.error().message();
    const std::string answer = seen ? std::string(base::TrimSpace(*seen)) : "";
    return answer.starts_with("ip=") ? answer.substr(3) : answer;
  }

  // The wrapper as an ordinary user (sudo may start the capture of trelm), probing the receiver.
  nlohmann::json Wrap(const std::string& expected) {
    base::TempDir home;
    // The directory is created by the test's own user; the wrapper runs as kUser and must be able
    // to write below HOME.
    EXPECT_EQ(::chown(home.path().c_str(), kUser, kUser), 0);
    // HOME is set before setpriv drops the ids and supplementary groups, so the wrapper has no
    // root rights of its own and must get the capture through sudo. The two-second sleep is the
    // wrapped command, which gives the probe time to ask while it runs.
    auto ran = RunInside({"env", "HOME=" + home.path(), "setpriv", "--reuid=" + std::to_string(kUser),
                          "--regid=" + std::to_string(kUser), "--clear-groups", TRELM_EXE_PATH, "leak-audit",
                          "--operation", "upgrade", "--interface", physical_, "--probe-url",
                          "http://" + std::string(kReceiver) + "/ip", "--expected-ip", expected, "--json", "--",
                          "sleep", "2"},
                         120s);
    EXPECT_TRUE(ran) << ran.error().message();
    if (!ran) return nlohmann::json::object();
    EXPECT_EQ(ran->exit_code, 0) << ran->output;
    // Combined output: the report is the last JSON object, after the progress lines.
    const auto start = ran->output.find("\n{");
    // The match sits on the newline, so adding 1 starts parsing at the brace. Malformed text gives
    // a discarded value instead of an exception, and the callers' is_object check catches it.
    return nlohmann::json::parse(start == std::string::npos ? ran->output : ran->output.substr(start + 1), nullptr,
                                 false);
  }

  // Must be the uid of the account "nobody", because the sudoers rule names the user by name.
  static constexpr int kUser = 65534;
};

TEST_F(LeakAuditGuardianTest, ATrelmDownDuringTheWindowAddsObservations) {
  if (IsSkipped()) return;
  StartGuardian();
  auto up = Curl("root", "POST", "/v1/up");
  ASSERT_EQ(up.first, 200) << up.second << GuardianLog();
  ASSERT_EQ(Protection(), "protected");

  // Declared before the audit process because the stderr callback holds a reference to it.
  e2e::LineLog progress;
  base::ProcessSpec spec =
      Inside({TRELM_EXE_PATH, "leak-audit", "--interface", physical_, "--duration", "8s", "--json"});
  // Standard output is captured apart from the progress lines, so the whole of it parses as the
  // report.
  spec.stdout_to = base::Output::Capture();
  spec.stderr_to = base::Output::Lines([&](std::string_view l) { progress.Add(l); });
  auto audit = base::Process::Start(base::Context::Background(), std::move(spec));
  ASSERT_TRUE(audit) << audit.error().message();
  // Taking protection down before the capture samples would lose the initial "protected" entry
  // that is checked below.
  ASSERT_TRUE(progress.WaitFor("Capture ready on " + physical_ + ".", 30s)) << progress.Text();
  // A sample or two of the protected state before the change.
  std::this_thread::sleep_for(1500ms);
  auto down = RunInside({TRELM_EXE_PATH, "down"}, 100s);
  ASSERT_TRUE(down && down->Success()) << (down ? down->output : down.error().message());
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
  auto ended = (*audit)->Wait(ctx);
  cancel();
  ASSERT_TRUE(ended) << ended.error().message();
  EXPECT_EQ(ended->exit_code, 0) << progress.Text();
  const nlohmann::json report = nlohmann::json::parse(ended->output, nullptr, false);
  ASSERT_TRUE(report.is_object()) << ended->output;
  std::vector<std::string> states;
  for (const auto& observation : report.at("trelm_status")) states.push_back(observation.value("protection", ""));
  std::printf("observed protection states: %s\n", report.at("trelm_status").dump().c_str());
  // A window without a change keeps just its first and last samples, two entries; a third proves
  // that a change was recorded in between.
  ASSERT_GE(states.size(), 3u);
  EXPECT_EQ(states.front(), "protected");
  EXPECT_NE(states.back(), "protected");
  // The last sample must be a real answer from the Guardian, not a failure to reach it.
  EXPECT_NE(states.back(), "unavailable");
  // Only changes are kept between the first and the last sample.
  for (std::size_t i = 1; i + 1 < states.size(); ++i) {
    // The last entry is left out because it is kept even when nothing changed. With three entries,
    // only the second is compared with the first.
    const auto& before = report.at("trelm_status")[i - 1];
    const auto& now = report.at("trelm_status")[i];
    EXPECT_TRUE(before.value("protection", "") != now.value("protection", "") ||
                before.value("phase", "") != now.value("phase", "") ||
                before.value("version", "") != now.value("version", ""))
        << report.at("trelm_status").dump();
  }
}

TEST_F(LeakAuditGuardianTest, TheWrappersProbeSeesTheProxysExitWhileProtected) {
  if (IsSkipped()) return;
  for (const char* tool : {"sudo", "setpriv", "nginx"}) {
    if (!base::LookPath(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  const std::string exit = StartReceiver();
  ASSERT_FALSE(exit.empty());
  // NOPASSWD is needed because the wrapper has no terminal to ask on, and the rule covers just the
  // trelm binary.
  ASSERT_TRUE(InsideSucceeds({"sh", "-c",
                              "mkdir -p /etc/sudoers.d && printf '%s\\n' 'nobody ALL=(root) NOPASSWD: " +
                                  std::string(TRELM_EXE_PATH) +
                                  "' > /etc/sudoers.d/trelm-leakaudit-e2e && chmod 0440 /etc/sudoers.d/trelm-leakaudit-e2e"}));
  StartGuardian();
  auto up = Curl("root", "POST", "/v1/up");
  ASSERT_EQ(up.first, 200) << up.second << GuardianLog();
  const nlohmann::json on = Wrap(exit);
  ASSERT_TRUE(on.is_object()) << on;
  std::printf("protected: %s\n", on.dump().c_str());
  // No --target is passed: the probe's receiver is itself the target, so zero means that none of
  // the probe's requests left directly through the physical interface.
  EXPECT_EQ(on.at("target_direct_packets"), 0);
  EXPECT_EQ(on.at("probe").at("before"), "expected");
  EXPECT_EQ(on.at("probe").at("after"), "expected");
  // A lower bound, since the number of probes that fit into the two seconds depends on timing.
  EXPECT_GE(on.at("probe").at("during").at("expected"), 1);
  EXPECT_EQ(on.at("probe").at("during").at("unexpected"), 0);
  EXPECT_EQ(on.at("maintenance").at("fully_covered"), true);
  EXPECT_EQ(on.at("verdict"), "expected_exit_observed");

  ASSERT_TRUE(RunInside({TRELM_EXE_PATH, "down"}, 100s));
  // The expected address stays that of the proxy's exit, so a direct connection now shows up as
  // "unexpected".
  const nlohmann::json off = Wrap(exit);
  ASSERT_TRUE(off.is_object()) << off;
  std::printf("unprotected: %s\n", off.dump().c_str());
  EXPECT_EQ(off.at("probe").at("before"), "unexpected");
  // These are the probe's own packets, now crossing the physical interface straight to the
  // receiver.
  EXPECT_GT(off.at("target_direct_packets"), 0);
  EXPECT_EQ(off.at("verdict"), "direct_target_observed");
}

}  // namespace
}  // namespace trelm
