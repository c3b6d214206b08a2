// The leak audit's direct capture as root in a client namespace whose veth "en0" leads to a
// router namespace holding the target address: what it counts is what tcpdump sees leave en0
// in the same window, a sender to the target makes the verdict, and an ordinary user is
// refused after the flag checks; the same user's wrapper runs a command inside a root capture
// started through sudo.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/dir.h"
#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "e2e/server_side.h"
#include "support/netns.h"
#include "trelm_test_paths.h"
#include "wait_until.h"

namespace trelm {
namespace {

using namespace std::chrono_literals;
using testsupport::NetNamespace;

constexpr char kTarget[] = "203.0.113.7";
constexpr char kRouter[] = "192.0.2.1";

class LeakAuditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::SkipUnlessRoot();
    if (IsSkipped()) return;
    auto router = NetNamespace::Create();
    auto client = NetNamespace::Create({.system_paths = true});
    ASSERT_TRUE(client && router);
    client_ = std::move(*client);
    router_ = std::move(*router);
    // No IPv6 on en0: its link-local chatter would fall outside the audit's window.
    ASSERT_TRUE(client_->Exec({"sysctl", "-w", "net.ipv6.conf.default.disable_ipv6=1"}));
    auto linked = client_->AddVeth({"en0", "192.0.2.2/24"},
                                   {"lar" + std::to_string(::getpid() % 100000), "192.0.2.1/24"},
                                   router_.get());
    ASSERT_TRUE(linked) << linked.error().message();
    ASSERT_TRUE(client_->Exec({"ip", "route", "add", "default", "via", kRouter}));
    ASSERT_TRUE(router_->Exec({"ip", "addr", "add", std::string(kTarget) + "/32", "dev", "lo"}));
    ASSERT_TRUE(e2e::WaitUntil([&] { return Pings(kRouter); }, 10s));
  }

  bool Pings(const char* address) {
    return client_->Exec({"ping", "-c", "1", "-W", "1", address}).has_value();
  }

  // One audit of 5 s beside tcpdump on en0; `during` runs once the capture is ready.
  struct Audit {
    nlohmann::json report;
    int tcpdump_ip_packets = 0;
  };
  Audit Run(const std::function<void()>& during) {
    Audit out;
    // Both captures are waited for by what they print once listening, not by a pause: on a busy
    // machine a process can take seconds to get there, and a packet sent before one of them
    // listens is counted by the other alone.
    e2e::LineLog dump_log;
    auto dump = client_->Start({.path = "tcpdump",
                                .args = {"-i", "en0", "-Q", "out", "-n", "-l", "-U", "ip or ip6"},
                                .stdout_to = base::Output::Capture(),
                                .stderr_to = base::Output::Lines([&](std::string_view l) { dump_log.Add(l); })});
    EXPECT_TRUE(dump);
    if (!dump) return out;
    EXPECT_TRUE(dump_log.WaitFor("listening on en0", 30s)) << dump_log.Text();
    e2e::LineLog audit_log;
    auto audit = client_->Start({.path = TRELM_EXE_PATH,
                                 .args = {"leak-audit", "--interface", "en0", "--target", kTarget,
                                          "--duration", "5s", "--json"},
                                 .stdout_to = base::Output::Capture(),
                                 .stderr_to = base::Output::Lines([&](std::string_view l) { audit_log.Add(l); })});
    EXPECT_TRUE(audit);
    if (!audit) return out;
    EXPECT_TRUE(audit_log.WaitFor("Capture ready on en0.", 30s)) << audit_log.Text();
    during();
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
    auto ran = (*audit)->Wait(ctx);
    cancel();
    std::this_thread::sleep_for(500ms);
    (void)(*dump)->Signal(SIGINT);
    const std::string dumped = (*dump)->Wait().output;
    for (auto line : base::Split(dumped, "\n")) out.tcpdump_ip_packets += !line.empty();
    EXPECT_TRUE(ran) << ran.error().message();
    if (!ran) return out;
    EXPECT_EQ(ran->exit_code, 0) << audit_log.Text();
    EXPECT_TRUE(audit_log.Has("Capture ready on en0. Ctrl-C finishes a standalone capture.\n"))
        << audit_log.Text();
    out.report = nlohmann::json::parse(ran->output, nullptr, false);
    return out;
  }

  std::unique_ptr<NetNamespace> client_;
  std::unique_ptr<NetNamespace> router_;
};

TEST_F(LeakAuditTest, ASenderToTheTargetIsObservedAndTheCountsAreTcpdumps) {
  if (IsSkipped()) return;
  const Audit sent = Run([&] { EXPECT_TRUE(client_->Exec({"ping", "-c", "3", "-i", "0.2", kTarget})); });
  ASSERT_TRUE(sent.report.is_object()) << sent.report;
  std::printf("audit with a sender: %s packets, tcpdump %d\n",
              sent.report.value("outbound_ip_packets", nlohmann::json()).dump().c_str(),
              sent.tcpdump_ip_packets);
  EXPECT_EQ(sent.report.at("verdict"), "direct_target_observed");
  EXPECT_EQ(sent.report.at("capture_complete"), true);
  EXPECT_EQ(sent.report.at("target_count"), 1);
  EXPECT_EQ(sent.report.at("target_direct_packets"), 3);
  EXPECT_EQ(sent.report.at("outbound_ip_packets"), sent.tcpdump_ip_packets);
  EXPECT_EQ(sent.report.at("stop_reason"), "time_limit");
  // No Guardian: every sample is "unavailable", so only the first and the last are kept.
  ASSERT_EQ(sent.report.at("trelm_status").size(), 2u);
  EXPECT_EQ(sent.report.at("trelm_status")[0].at("protection"), "unavailable");

  const Audit quiet = Run([&] {
    EXPECT_TRUE(client_->Exec({"ping", "-c", "2", "-i", "0.2", kRouter}));
  });
  ASSERT_TRUE(quiet.report.is_object()) << quiet.report;
  EXPECT_EQ(quiet.report.at("verdict"), "no_target_packets_observed");
  EXPECT_EQ(quiet.report.at("target_direct_packets"), 0);
  EXPECT_EQ(quiet.report.at("outbound_ip_packets"), quiet.tcpdump_ip_packets);
  EXPECT_GE(quiet.tcpdump_ip_packets, 2);
}

TEST_F(LeakAuditTest, AnOrdinaryUserIsRefusedAfterTheFlagChecks) {
  if (IsSkipped()) return;
  const auto as_nobody = [&](std::vector<std::string> flags) {
    std::vector<std::string> args = {"--reuid=65534", "--regid=65534", "--clear-groups",
                                     TRELM_EXE_PATH, "leak-audit"};
    args.insert(args.end(), flags.begin(), flags.end());
    auto ran = client_->Run({.path = "setpriv", .args = args});
    EXPECT_TRUE(ran) << ran.error().message();
    return ran ? ran->output + ran->error_output : "";
  };
  EXPECT_THAT(as_nobody({"--interface", "en0", "--target", kTarget}),
              testing::HasSubstr("leak-audit needs administrator access to the capture device; "
                                 "run with sudo"));
  EXPECT_THAT(as_nobody({"--interface", "en0", "--operation", "Upgrade"}),
              testing::HasSubstr("--operation must be test, install, upgrade, or reset"));
  EXPECT_THAT(as_nobody({"--interface", "en0", "--target", "127.0.0.1"}),
              testing::HasSubstr("--target requires a unicast IP address without a zone"));
}

// The wrapper run by an ordinary user: sudo lets it start the root capture of the same program
// (a NOPASSWD rule in the namespace's own sudoers), the command runs inside the capture's window
// and its exit status is passed on after the report was saved in the user's private folder.
// Without the rule for trelm, the capture cannot start and the command never runs. Nothing of
// the audit is left running after either.
TEST_F(LeakAuditTest, TheWrapperAsAnOrdinaryUserSavesTheReportAndPassesTheExitStatusOn) {
  if (IsSkipped()) return;
  if (!base::LookPath("sudo") || !base::LookPath("setpriv")) GTEST_SKIP() << "sudo or setpriv is not installed";
  constexpr int kUser = 65534;
  base::TempDir home;
  ASSERT_EQ(::chown(home.path().c_str(), kUser, kUser), 0);
  const std::string ran = home.Join("ran");
  const auto allow = [&](const std::string& command) {
    ASSERT_TRUE(client_->Exec({"sh", "-c",
                               "mkdir -p /etc/sudoers.d && printf '%s\\n' 'nobody ALL=(root) NOPASSWD: " + command +
                                   "' > /etc/sudoers.d/trelm-leakaudit-e2e && chmod 0440 /etc/sudoers.d/trelm-leakaudit-e2e"}));
  };
  const auto wrap_command = [&](std::vector<std::string> flags, std::vector<std::string> command) {
    std::vector<std::string> args = {"--reuid=" + std::to_string(kUser), "--regid=" + std::to_string(kUser),
                                     "--clear-groups", TRELM_EXE_PATH, "leak-audit", "--operation", "upgrade",
                                     "--interface", "en0", "--target", kTarget};
    args.insert(args.end(), flags.begin(), flags.end());
    args.push_back("--");
    args.insert(args.end(), command.begin(), command.end());
    base::ProcessSpec spec{.path = "setpriv", .args = std::move(args), .env_add = {"HOME=" + home.path()}};
    auto result = client_->Run(std::move(spec), 120s);
    EXPECT_TRUE(result) << result.error().message();
    return result ? *result : base::ProcessResult{};
  };
  const auto wrap = [&](std::string maintenance) { return wrap_command({}, {"sh", "-c", std::move(maintenance)}); };
  const auto no_process_left = [&] {
    auto pids = testsupport::HostExec({"ip", "netns", "pids", client_->name()});
    return pids && base::TrimSpace(*pids).empty();
  };

  allow(TRELM_EXE_PATH);
  const base::ProcessResult wrapped = wrap("ping -c 2 -i 0.2 " + std::string(kTarget) + "; touch " + ran + "; exit 3");
  std::printf("wrapper: exit %d\n%s", wrapped.exit_code, wrapped.error_output.c_str());
  EXPECT_EQ(wrapped.exit_code, 3) << wrapped.error_output;
  EXPECT_THAT(wrapped.error_output, testing::HasSubstr("Capture ready on en0."));
  const std::string dir = home.path() + "/Library/Logs/trelm/leak-audits";
  const std::string prefix = "Local leak audit: direct_target_observed · ";
  const auto said = wrapped.error_output.find(prefix);
  ASSERT_NE(said, std::string::npos) << wrapped.error_output;
  const std::string rest = wrapped.error_output.substr(said + prefix.size());
  const std::string path = rest.substr(0, rest.find('\n'));
  EXPECT_TRUE(path.starts_with(dir + "/upgrade-")) << path;
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, static_cast<uid_t>(kUser));
  ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, static_cast<uid_t>(kUser));
  auto saved = base::ReadFile(path);
  ASSERT_TRUE(saved);
  const nlohmann::json report = nlohmann::json::parse(*saved, nullptr, false);
  ASSERT_TRUE(report.is_object()) << *saved;
  EXPECT_EQ(report.at("operation"), "upgrade");
  EXPECT_EQ(report.at("interface"), "en0");
  EXPECT_EQ(report.at("stop_reason"), "operation_finished");
  EXPECT_EQ(report.at("target_direct_packets"), 2);
  EXPECT_EQ(report.at("maintenance").at("exit_code"), 3);
  EXPECT_EQ(report.at("maintenance").at("fully_covered"), true);
  EXPECT_TRUE(e2e::WaitUntil(no_process_left, 15s)) << "a process of the audit was left";

  // With --json standard output holds the report alone; the command's own output, its arguments
  // never given to a shell, goes to standard error.
  const base::ProcessResult json = wrap_command({"--json"}, {"printf", "%s\\n", "$(id)"});
  EXPECT_EQ(json.exit_code, 0) << json.error_output;
  EXPECT_THAT(json.error_output, testing::HasSubstr("\n$(id)\n"));
  const nlohmann::json printed = nlohmann::json::parse(json.output, nullptr, false);
  ASSERT_TRUE(printed.is_object()) << json.output;
  EXPECT_EQ(printed.at("maintenance").at("exit_code"), 0);
  EXPECT_EQ(printed.at("maintenance").at("fully_covered"), true);
  // A capture that saw no packet at all proves nothing.
  EXPECT_EQ(printed.at("verdict"), printed.at("outbound_ip_packets") == 0 ? "inconclusive" : "no_target_packets_observed");
  EXPECT_TRUE(e2e::WaitUntil(no_process_left, 15s)) << "a process of the audit was left";

  // Interrupted during the command: the command ends, the capture is still stopped through its
  // stop file and its report saved, and nothing of the audit keeps running as root.
  {
    e2e::LineLog progress;
    auto interrupted = client_->Start(
        {.path = "setpriv",
         .args = {"--reuid=" + std::to_string(kUser), "--regid=" + std::to_string(kUser), "--clear-groups",
                  TRELM_EXE_PATH, "leak-audit", "--interface", "en0", "--", "sleep", "60"},
         .env_add = {"HOME=" + home.path()},
         .stdout_to = base::Output::Discard(),
         .stderr_to = base::Output::Lines([&](std::string_view l) { progress.Add(l); })});
    ASSERT_TRUE(interrupted) << interrupted.error().message();
    ASSERT_TRUE(progress.WaitFor("Capture ready on en0.", 30s)) << progress.Text();
    ASSERT_TRUE((*interrupted)->Signal(SIGINT));
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
    auto ended = (*interrupted)->Wait(ctx);
    cancel();
    ASSERT_TRUE(ended) << ended.error().message();
    EXPECT_EQ(ended->exit_code, 1) << progress.Text();
    EXPECT_TRUE(progress.Has("Capture stopping.")) << progress.Text();
    EXPECT_THAT(progress.Text(), testing::HasSubstr("Local leak audit: ")) << progress.Text();
    EXPECT_TRUE(e2e::WaitUntil(no_process_left, 15s)) << "a process of the audit was left";
  }

  // sudo -v passes (every rule the user has needs no password) but the capture may not run.
  ASSERT_EQ(::unlink(ran.c_str()), 0);
  allow("/bin/true");
  const base::ProcessResult refused = wrap("touch " + ran);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_THAT(refused.error_output, testing::HasSubstr("capture ended before maintenance began: exit status 1"));
  struct stat none {};
  EXPECT_NE(::stat(ran.c_str(), &none), 0) << "the maintenance command ran without a capture";
  EXPECT_TRUE(e2e::WaitUntil(no_process_left, 15s)) << "a process of the audit was left";

  // No rule at all: sudo would need the password, and there is no terminal to ask on.
  ASSERT_TRUE(client_->Exec({"rm", "-f", "/etc/sudoers.d/trelm-leakaudit-e2e"}));
  const base::ProcessResult unauthorized = wrap("touch " + ran);
  EXPECT_EQ(unauthorized.exit_code, 1);
  EXPECT_THAT(unauthorized.error_output, testing::HasSubstr("authorizing packet capture: exit status 1"));
  EXPECT_NE(::stat(ran.c_str(), &none), 0) << "the maintenance command ran without a capture";
  EXPECT_TRUE(e2e::WaitUntil(no_process_left, 15s)) << "a process of the audit was left";
}

// The wrapper's probe against nginx answering "ip=$remote_addr" on the router's side: with no
// protection the receiver sees the client's own address, not the exit it was told to expect,
// and the probe's own packets cross en0 straight to the receiver, which the capture counts as
// target packets.
TEST_F(LeakAuditTest, TheWrappersProbeAsksARealReceiver) {
  if (IsSkipped()) return;
  for (const char* tool : {"sudo", "setpriv", "nginx"}) {
    if (!base::LookPath(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  constexpr int kUser = 65534;
  constexpr char kReceiver[] = "192.0.2.10";
  base::TempDir web;
  ASSERT_TRUE(router_->Exec({"ip", "addr", "add", std::string(kReceiver) + "/32", "dev", "lo"}));
  ASSERT_TRUE(base::MkdirAll(web.Join("nginx/logs"), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(
      web.Join("nginx.conf"),
      "daemon off;\nerror_log stderr;\npid " + web.Join("nginx.pid") +
          ";\nevents {}\nhttp {\n  access_log off;\n  server {\n    listen " + kReceiver +
          ":80;\n    location /ip {\n      default_type text/plain;\n      return 200 \"ip=$remote_addr\\n\";\n"
          "    }\n  }\n}\n",
      {.mode = 0644}));
  e2e::Peers peers(*router_);
  ASSERT_NE(peers.Serve({"nginx", "-p", web.Join("nginx"), "-c", web.Join("nginx.conf")}), nullptr);
  ASSERT_TRUE(e2e::WaitAccepting(*client_, kReceiver, 80));

  base::TempDir home;
  ASSERT_EQ(::chown(home.path().c_str(), kUser, kUser), 0);
  ASSERT_TRUE(client_->Exec({"sh", "-c",
                             "mkdir -p /etc/sudoers.d && printf '%s\\n' 'nobody ALL=(root) NOPASSWD: " +
                                 std::string(TRELM_EXE_PATH) +
                                 "' > /etc/sudoers.d/trelm-leakaudit-e2e && chmod 0440 /etc/sudoers.d/trelm-leakaudit-e2e"}));
  auto ran = client_->Run(
      {.path = "setpriv",
       .args = {"--reuid=" + std::to_string(kUser), "--regid=" + std::to_string(kUser), "--clear-groups", TRELM_EXE_PATH,
                "leak-audit", "--operation", "test", "--interface", "en0", "--probe-url",
                "http://" + std::string(kReceiver) + "/ip", "--expected-ip", "198.51.100.1", "--json", "--", "sleep", "1.5"},
       .env_add = {"HOME=" + home.path()}},
      120s);
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(ran->exit_code, 0) << ran->error_output;
  const nlohmann::json report = nlohmann::json::parse(ran->output, nullptr, false);
  ASSERT_TRUE(report.is_object()) << ran->output << ran->error_output;
  std::printf("probe evidence: %s\n", report.value("probe", nlohmann::json()).dump().c_str());
  EXPECT_EQ(report.at("target_count"), 1);
  EXPECT_GT(report.at("target_direct_packets"), 0);
  EXPECT_EQ(report.at("verdict"), "direct_target_observed");
  EXPECT_EQ(report.at("probe").at("before"), "unexpected");
  EXPECT_EQ(report.at("probe").at("after"), "unexpected");
  EXPECT_GE(report.at("probe").at("during").at("unexpected"), 1);
  EXPECT_EQ(report.at("probe").at("during").at("invalid_response"), 0);
  EXPECT_EQ(report.at("maintenance").at("fully_covered"), true);
}

}  // namespace
}  // namespace trelm
