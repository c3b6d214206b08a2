// `trelm down` on a machine where protection got stuck: the Core was killed with its capture in
// place and the kill switch's blocking routes are still installed, with no Guardian to ask. As
// root, down runs the forced teardown through the macOS commands (here the stand-in) and leaves
// both routing tables and the policy rules exactly as they were before protection. A capture on
// the physical veth for the whole test sees nothing but the proxy server.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "e2e/server_side.h"
#include "guardian/barrier/plan.h"
#include "pid_namespace.h"
#include "support/netns.h"
#include "support/protection_proof.h"
#include "trelm_test_paths.h"

namespace trelm {
namespace {

using namespace std::chrono_literals;
using e2e::LineLog;
using testing::HasSubstr;
using testing::Not;
using testsupport::NetNamespace;

constexpr char kSecret[] = "down-teardown-secret";
constexpr int kTLSPort = 8443;
constexpr char kTakenOver[] = "✅ trelm has taken over this machine.";

class DownTeardownTest : public testing::Test {
 protected:
  void SetUp() override {
    testsupport::SkipUnlessRoot();
    if (IsSkipped()) return;
    auto server = NetNamespace::Create();
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    auto client = NetNamespace::Create({.system_paths = true});
    ASSERT_TRUE(client) << client.error().message();
    client_ = std::move(*client);
    ASSERT_TRUE(client_->Exec({"sysctl", "-qw", "net.ipv6.conf.default.disable_ipv6=1"}));
    const std::string subnet = "10.237." + std::to_string(::getpid() % 250 + 1) + ".";
    client_ip_ = subnet + "1";
    server_ip_ = subnet + "2";
    const std::string tag = std::to_string(::getpid() % 100000);
    physical_ = "dtc" + tag;
    ASSERT_TRUE(client_->AddVeth({.name = physical_, .address = client_ip_ + "/24"},
                                 {.name = "dts" + tag, .address = server_ip_ + "/24"},
                                 server_.get()));
    // IPv6 on the physical link, so the capture rejects IPv6 too.
    ASSERT_TRUE(client_->Exec({"sysctl", "-qw", "net.ipv6.conf." + physical_ + ".disable_ipv6=0"}));
    ASSERT_TRUE(client_->Exec({"ip", "route", "add", "default", "via", server_ip_}));
    StartServerSide();
    for (int i = 0; i < 100 && Client({"ip", "-6", "addr", "show", "dev", physical_})
                                       .find("tentative") != std::string::npos;
         ++i) {
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_THAT(Client({"ip", "-6", "addr", "show", "dev", physical_}), HasSubstr("fe80::"));
    before_ = Tables();
    auto capture = testsupport::PhysicalCapture::Start(*client_, physical_, dir_.Join("physical.pcap"));
    ASSERT_TRUE(capture) << capture.error().message();
    capture_ = std::move(*capture);
  }

  // The capture, ended: nothing but the proxy server's traffic (and the kernel's IPv6 link
  // control, the link having IPv6) crossed the physical link.
  void ExpectNoLeak() {
    ASSERT_TRUE(capture_->Stop()) << capture_->Messages();
    EXPECT_THAT(capture_->LeaksBesideIPv6LinkControl({server_ip_}), testing::IsEmpty());
  }

  void StartServerSide() {
    ASSERT_TRUE(e2e::MakeProbeCertificate(dir_));
    peers_.emplace(*server_);
    peers_->Serve(e2e::ShadowsocksServer(server_ip_, e2e::kSSPort, kSecret, {"-d", server_ip_}));
    peers_->Serve({"dnsmasq", "-k", "--no-resolv", "--no-hosts", "--bind-interfaces",
                   "--listen-address=" + server_ip_, "--pid-file="});
    peers_->Serve(e2e::ProbeServer(dir_, server_ip_ + ":" + std::to_string(kTLSPort)));
    for (const auto& [ip, port] : std::vector<std::pair<std::string, int>>{{server_ip_, e2e::kSSPort}, {server_ip_, kTLSPort}}) {
      ASSERT_TRUE(e2e::WaitAccepting(*client_, ip, port)) << ip << ":" << port;
    }
  }

  std::string Client(std::vector<std::string> argv) {
    auto out = client_->Exec(std::move(argv));
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : std::string();
  }

  std::string Tables() { return testsupport::RoutingTables(*client_); }

  std::vector<std::string> Env() const {
    return {"TRELM_MACOS_STANDIN=" TRELM_MACOS_STANDIN_PATH,
            "TRELM_STANDIN_STATE_DIR=" + dir_.Join("standin")};
  }

  std::string WriteConfig() {
    const std::string path = "/etc/trelm/config.yaml";
    const std::string text = "server: \"" + e2e::ShadowsocksLink(e2e::kSSMethod, kSecret, server_ip_, e2e::kSSPort) +
                             "\"\nglobal: true\nsingbox_bin: " TRELM_SINGBOX_STANDIN_PATH
                             "\ndns:\n  china: \"" + server_ip_ + ":53\"\n";
    auto written = client_->Exec({"bash", "-c", "printf '%s' \"$0\" > " + path, text});
    EXPECT_TRUE(written) << written.error().message();
    return path;
  }

  // A Core killed with its capture in place.
  void LeaveAKilledCore() {
    LineLog log;
    base::ProcessSpec spec{.path = TRELM_EXE_PATH,
                           .args = {"run", "-c", WriteConfig(), "--probe",
                                    server_ip_ + ":" + std::to_string(kTLSPort), "--health-timeout",
                                    "15s"}};
    spec.env_add = Env();
    spec.stdout_to = base::Output::Lines([&log](std::string_view l) { log.Add(l); });
    spec.stderr_to = base::Output::Lines([&log](std::string_view l) { log.Add(l); });
    auto core = client_->Start(std::move(spec));
    ASSERT_TRUE(core) << core.error().message();
    ASSERT_TRUE(log.WaitFor(kTakenOver, 40s)) << log.Text();
    ASSERT_TRUE((*core)->Signal(SIGKILL));
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
    ASSERT_TRUE((*core)->Wait(ctx));
    cancel();
  }

  // The kill switch's blocking routes, as a Guardian that went away leaves them.
  void LeaveTheBarrier() {
    for (const auto& route : guardian::blockingBarrierRoutes(true)) {
      std::vector<std::string> argv = {"env"};
      for (const auto& e : Env()) argv.push_back(e);
      argv.push_back(TRELM_MACOS_STANDIN_PATH);
      argv.push_back(route.add.Name);
      for (const auto& arg : route.add.Args) argv.push_back(arg);
      auto added = client_->Exec(argv);
      ASSERT_TRUE(added) << route.add.String() << ": " << added.error().message();
    }
  }

  base::TempDir dir_;
  std::unique_ptr<NetNamespace> server_;
  std::unique_ptr<NetNamespace> client_;
  std::optional<e2e::Peers> peers_;
  std::string client_ip_;
  std::string server_ip_;
  std::string physical_;
  std::string before_;
  std::unique_ptr<testsupport::PhysicalCapture> capture_;
};

TEST_F(DownTeardownTest, RootDownWithoutAGuardianRemovesWhatAStuckProtectionLeft) {
  if (IsSkipped()) return;
  LeaveAKilledCore();
  LeaveTheBarrier();
  const std::string stuck = Tables();
  ASSERT_THAT(stuck, HasSubstr("unreachable ::/1"));
  ASSERT_THAT(stuck, HasSubstr("10.0.0.0/8 via " + server_ip_));
  ASSERT_THAT(stuck, HasSubstr("0.0.0.0/2"));

  base::ProcessSpec down{.path = TRELM_EXE_PATH, .args = {"down"}};
  down.env_add = Env();
  auto ran = client_->Run(std::move(down), 60s);
  ASSERT_TRUE(ran) << ran.error().message();
  const std::string said = ran->output + ran->error_output;
  EXPECT_THAT(ran->output, HasSubstr("• Guardian stopping trelm protection and restoring the network\n"));
  EXPECT_EQ(Tables(), before_) << said;
  EXPECT_TRUE(ran->Success()) << said;
  EXPECT_THAT(ran->output, HasSubstr("✓ Guardian trelm was force-stopped\n"));
  EXPECT_THAT(ran->error_output,
              HasSubstr("Guardian did not respond, so the forced teardown was used instead."));
  EXPECT_THAT(said, Not(HasSubstr("the forced stop did not finish every step")));
  EXPECT_THAT(Client({"cat", "/var/lib/trelm/guardian-state.json"}), HasSubstr("off"));
  ExpectNoLeak();
}

// The status commands against a real Guardian started as launchd starts it, while protection
// is off: the plain-off panel, the JSON document, and the watch printing the first status.
TEST_F(DownTeardownTest, StatusAndWatchAgainstARealGuardian) {
  if (IsSkipped()) return;
  WriteConfig();
  // A process table of its own: the Guardian reports any Core it finds running, and other
  // tests' Cores run on this machine too. A reaping init is the namespace's first process, so
  // the Guardian is an ordinary process there and gets its SIGTERM.
  auto pid_ns = e2e::PidNamespace::Start(*client_);
  ASSERT_TRUE(pid_ns) << pid_ns.error().message();
  LineLog guardian_log;
  base::ProcessSpec daemon = (*pid_ns)->Enter(
      {TRELM_EXE_PATH, "guardian", "--config", "/etc/trelm/config.yaml", "--listen-dns", "127.0.0.1:53"});
  daemon.env_add = Env();
  daemon.stdout_to = base::Output::Lines([&](std::string_view l) { guardian_log.Add(l); });
  daemon.stderr_to = base::Output::Lines([&](std::string_view l) { guardian_log.Add(l); });
  auto guardian = base::Process::Start(base::Context::Background(), std::move(daemon));
  ASSERT_TRUE(guardian) << guardian.error().message();
  // nsenter waits for the Guardian it forked and ends with its status.
  const pid_t guardian_pid = e2e::FirstChild((*guardian)->pid());
  ASSERT_GT(guardian_pid, 0);
  const auto trelm = [&](std::vector<std::string> args) {
    base::ProcessSpec spec{.path = TRELM_EXE_PATH, .args = std::move(args)};
    spec.env_add = Env();
    auto ran = client_->Run(std::move(spec), 30s);
    EXPECT_TRUE(ran) << ran.error().message();
    return ran ? *ran : base::ProcessResult{};
  };
  base::ProcessResult json;
  for (int i = 0; i < 100; ++i) {
    json = trelm({"status", "--json"});
    if (json.Success()) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(json.Success()) << json.output << json.error_output << guardian_log.Text();
  EXPECT_THAT(json.output, HasSubstr("\n  \"core_available\": false,\n  \"core_evidence\": "
                                     "\"unavailable\",\n  \"desired\": \"off\",\n  "
                                     "\"protection_state\": \"off\",\n  \"display\": \"off\","));
  const auto off = trelm({"status"});
  EXPECT_TRUE(off.Success());
  // The loop line follows once the Guardian's reconcile loop has or has not run its first round.
  EXPECT_THAT(off.output,
              testing::StartsWith("trelm protection\n  Status  Off\n  Turn it on: sudo trelm up\n"));

  LineLog watch_log;
  base::ProcessSpec watch_spec{.path = TRELM_EXE_PATH, .args = {"status", "--watch"}};
  watch_spec.env_add = Env();
  watch_spec.stdout_to = base::Output::Lines([&](std::string_view l) { watch_log.Add(l); });
  watch_spec.stderr_to = base::Output::Lines([&](std::string_view l) { watch_log.Add(l); });
  auto watch = client_->Start(std::move(watch_spec));
  ASSERT_TRUE(watch) << watch.error().message();
  EXPECT_TRUE(watch_log.WaitFor("] generation=", 10s)) << watch_log.Text();
  EXPECT_THAT(watch_log.Text(), HasSubstr(" protection=off desired=off\n"));
  ASSERT_TRUE((*watch)->Signal(SIGTERM));
  ASSERT_EQ(::kill(guardian_pid, SIGTERM), 0);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
  auto ended = (*guardian)->Wait(ctx);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->exit_code, 0) << guardian_log.Text();
  cancel();
  EXPECT_EQ(Tables(), before_);
  ExpectNoLeak();
}

}  // namespace
}  // namespace trelm
