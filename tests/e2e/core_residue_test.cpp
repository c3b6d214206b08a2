// What one `trelm run` leaves for the next: a Core killed with its capture in place, and a
// second Core started while the first serves. The client namespace has IPv6 on its physical
// veth, so the capture installs the IPv6 reject halves as well; its physical veth leads to a
// server namespace with real Shadowsocks servers, a DNS server and the health probe's TLS
// server; the proxy core is the sing-box stand-in.
#include <signal.h>
#include <unistd.h>

#include <chrono>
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
#include "pfreset/rules.h"
#include "support/netns.h"
#include "support/protection_proof.h"
#include "trelm_test_paths.h"

namespace trelm {
namespace {

using namespace std::chrono_literals;
using e2e::LineLog;
using testing::HasSubstr;
using testsupport::NetNamespace;

constexpr char kSecret[] = "core-residue-secret";
constexpr int kTLSPort = 8443;
constexpr char kTakenOver[] = "✅ trelm has taken over this machine.";

class CoreResidueTest : public testing::Test {
 protected:
  void SetUp() override {
    testsupport::SkipUnlessRoot();
    if (IsSkipped()) return;
    // The server namespace first: the client's private mounts must already see its name.
    auto server = NetNamespace::Create();
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    auto client = NetNamespace::Create({.system_paths = true});
    ASSERT_TRUE(client) << client.error().message();
    client_ = std::move(*client);
    // Devices made later (the utun) get no IPv6 and so no kernel routes of their own.
    ASSERT_TRUE(client_->Exec({"sysctl", "-qw", "net.ipv6.conf.default.disable_ipv6=1"}));
    const std::string subnet = "10.236." + std::to_string(::getpid() % 250 + 1) + ".";
    client_ip_ = subnet + "1";
    server_a_ = subnet + "2";
    server_b_ = subnet + "3";
    static int made = 0;
    const std::string tag = std::to_string(::getpid() % 100000) + "x" + std::to_string(made++ % 10);
    physical_ = "cqc" + tag;
    ASSERT_TRUE(client_->AddVeth({.name = physical_, .address = client_ip_ + "/24"},
                                 {.name = "cqs" + tag, .address = server_a_ + "/24"},
                                 server_.get()));
    ASSERT_TRUE(server_->Exec({"ip", "addr", "add", server_b_ + "/24", "dev", "cqs" + tag}));
    ASSERT_TRUE(client_->Exec(
        {"sysctl", "-qw", "net.ipv6.conf." + physical_ + ".disable_ipv6=0"}));
    ASSERT_TRUE(client_->Exec({"ip", "route", "add", "default", "via", server_a_}));
    StartServerSide();
    // The link-local address settles (duplicate detection) before any table is compared.
    for (int i = 0; i < 100 && Client({"ip", "-6", "addr", "show", "dev", physical_})
                                       .find("tentative") != std::string::npos;
         ++i) {
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_THAT(Client({"ip", "-6", "addr", "show", "dev", physical_}), HasSubstr("fe80::"));
    before_ = Tables();
  }

  void StartServerSide() {
    ASSERT_TRUE(e2e::MakeProbeCertificate(dir_));
    peers_.emplace(*server_);
    for (const std::string& ip : {server_a_, server_b_}) {
      peers_->Serve(e2e::ShadowsocksServer(ip, e2e::kSSPort, kSecret, {"-d", server_a_}));
    }
    peers_->Serve({"dnsmasq", "-k", "--no-resolv", "--no-hosts", "--bind-interfaces",
                  "--listen-address=" + server_a_, "--pid-file="});
    peers_->Serve(e2e::ProbeServer(dir_, server_a_ + ":" + std::to_string(kTLSPort)));
    for (const auto& [ip, port] :
         std::vector<std::pair<std::string, int>>{{server_a_, e2e::kSSPort}, {server_b_, e2e::kSSPort}, {server_a_, kTLSPort}}) {
      ASSERT_TRUE(e2e::WaitAccepting(*client_, ip, port)) << ip << ":" << port;
    }
  }

  std::string Client(std::vector<std::string> argv) {
    auto out = client_->Exec(std::move(argv));
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : std::string();
  }

  // Everything the kill switch promise compares: both routing tables and the policy rules.
  std::string Tables() { return testsupport::RoutingTables(*client_); }

  std::string File(const std::string& path) {
    auto out = client_->Exec({"cat", path});
    return out ? *out : std::string("<missing>");
  }

  std::string WriteConfig(const std::string& server, const std::string& file) {
    const std::string path = dir_.Join(file);
    const std::string text =
        "server: \"" + e2e::ShadowsocksLink(e2e::kSSMethod, kSecret, server, e2e::kSSPort) + "\"\n" +
        "global: true\n"
        "singbox_bin: " TRELM_SINGBOX_STANDIN_PATH "\n"
        "dns:\n  china: \"" + server_a_ + ":53\"\n";
    EXPECT_TRUE(base::WriteFileAtomic(path, text));
    return path;
  }

  // The pf stand-in's enable references of this test alone.
  std::string StandinState() const { return dir_.Join("standin"); }

  // What a Core killed in the middle of its pf reset leaves: pf enabled with its reference
  // in the Core's token file, and the reset's blocking anchor loaded.
  void LeaveAnInterruptedPFReset() {
    const std::string rules = dir_.Join("pf.rules");
    ASSERT_TRUE(base::WriteFileAtomic(rules, pfreset::Rules(physical_, {})));
    auto left = client_->Exec(
        {"env", "TRELM_STANDIN_STATE_DIR=" + StandinState(), "bash", "-c",
         "set -e; token=$(\"$0\" pfctl -E 2>&1 | sed -n 's/^Token : //p'); "
         "echo \"$token\" > /var/run/trelm/pf.token; \"$0\" pfctl -a \"$1\" -f - < \"$2\"",
         TRELM_MACOS_STANDIN_PATH, std::string(pfreset::kAnchor), rules});
    ASSERT_TRUE(left) << left.error().message();
    ASSERT_THAT(Client({"nft", "list", "tables"}), HasSubstr("trelm_pf_"));
  }

  std::unique_ptr<base::Process> StartTrelm(const std::string& config, LineLog& log,
                                            const std::string& tun = "trelm0") {
    base::ProcessSpec spec{.path = TRELM_EXE_PATH,
                           .args = {"run", "-c", config, "--tun", tun, "--probe",
                                    server_a_ + ":" + std::to_string(kTLSPort),
                                    "--health-timeout", "15s"}};
    spec.env_add = {"TRELM_MACOS_STANDIN=" TRELM_MACOS_STANDIN_PATH, "TRELM_DEBUG=1",
                    "TRELM_STANDIN_STATE_DIR=" + StandinState()};
    spec.stdout_to = base::Output::Lines([&log](std::string_view l) { log.Add(l); });
    spec.stderr_to = base::Output::Lines([&log](std::string_view l) { log.Add(l); });
    auto started = client_->Start(std::move(spec));
    EXPECT_TRUE(started) << started.error().message();
    return started ? std::move(*started) : nullptr;
  }

  // Ends within `limit`; its exit code, 128 + the signal that ended it, or -1.
  static int WaitExit(base::Process& process, std::chrono::seconds limit = 30s) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
    auto ended = process.Wait(ctx);
    cancel();
    if (!ended) return -1;
    return ended->term_signal != 0 ? 128 + ended->term_signal : ended->exit_code;
  }

  base::TempDir dir_;
  std::unique_ptr<NetNamespace> server_;
  std::unique_ptr<NetNamespace> client_;
  std::optional<e2e::Peers> peers_;  // in the server namespace
  std::string client_ip_;
  std::string server_a_;
  std::string server_b_;
  std::string physical_;
  std::string before_;
};

// A Core killed with its capture in place leaves the scoped default and its rule, the private
// ranges, the server route and the IPv6 reject halves behind (and here an unfinished pf
// reset too); the next start removes exactly those before its own capture, and its stop
// leaves the tables as they were before the first start.
TEST_F(CoreResidueTest, KilledCoreLeavesNothingAfterTheNextRunStops) {
  if (IsSkipped()) return;
  const std::string config = WriteConfig(server_a_, "config.yaml");
  LineLog first_log;
  auto first = StartTrelm(config, first_log);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first_log.WaitFor(kTakenOver, 40s)) << first_log.Text();
  ASSERT_TRUE(first_log.Has("v6blocked=true")) << first_log.Text();
  ASSERT_TRUE(first->Signal(SIGKILL));
  EXPECT_EQ(WaitExit(*first), 128 + SIGKILL);
  const std::string residue = Tables();
  EXPECT_THAT(residue, HasSubstr("unreachable ::/1"));
  EXPECT_THAT(residue, HasSubstr(server_a_ + " via " + server_a_));
  EXPECT_THAT(residue, HasSubstr("10.0.0.0/8 via " + server_a_));
  LeaveAnInterruptedPFReset();

  LineLog second_log;
  auto second = StartTrelm(config, second_log);
  ASSERT_TRUE(second);
  ASSERT_TRUE(second_log.WaitFor(kTakenOver, 40s)) << second_log.Text();
  const std::string started = second_log.Text();
  EXPECT_THAT(started, HasSubstr("removed what an earlier trelm core left of its capture: "));
  // The stale anchor goes before this run's capture, not only at its stop.
  const auto flushed = started.find("pf reset: stale anchor flushed=true err=<nil>");
  EXPECT_LT(flushed, started.find("the default route is hijacked into")) << started;
  EXPECT_THAT(Client({"nft", "list", "tables"}), testing::Not(HasSubstr("trelm_pf_")));
  ASSERT_TRUE(second->Signal(SIGTERM));
  EXPECT_EQ(WaitExit(*second), 0) << second_log.Text();
  EXPECT_EQ(Tables(), before_);
  auto tokens = base::ReadFile(StandinState() + "/pf.tokens");
  EXPECT_EQ(tokens ? std::string(base::TrimSpace(*tokens)) : "", "") << "pf was left enabled";
  EXPECT_EQ(File("/var/run/trelm/capture-routes.json"), "<missing>") << "an empty record is no file";
  EXPECT_EQ(File("/var/run/trelm/bypass-routes.json"), "<missing>");
}

// A second `trelm run` (here for another server, whose start would drop the first one's
// server route from the record) finds the first Core serving before it changes anything:
// routes, rules and records stay as the first Core made them.
TEST_F(CoreResidueTest, SecondRunChangesNothingWhileACoreServes) {
  if (IsSkipped()) return;
  LineLog first_log;
  auto first = StartTrelm(WriteConfig(server_a_, "a.yaml"), first_log);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first_log.WaitFor(kTakenOver, 40s)) << first_log.Text();
  const std::string captured = Tables();
  const std::string bypass = File("/var/run/trelm/bypass-routes.json");
  const std::string record = File("/var/run/trelm/capture-routes.json");
  ASSERT_THAT(bypass, HasSubstr(server_a_ + "/32"));

  LineLog second_log;
  auto second = StartTrelm(WriteConfig(server_b_, "b.yaml"), second_log, "trelm9");
  ASSERT_TRUE(second);
  EXPECT_EQ(WaitExit(*second), 1) << second_log.Text();
  EXPECT_TRUE(second_log.Has("the control socket did not start: another trelm core (PID "))
      << second_log.Text();
  EXPECT_TRUE(second_log.Has(") is serving /var/run/trelm/core.sock")) << second_log.Text();
  EXPECT_EQ(Tables(), captured);
  EXPECT_EQ(File("/var/run/trelm/bypass-routes.json"), bypass);
  EXPECT_EQ(File("/var/run/trelm/capture-routes.json"), record);

  ASSERT_TRUE(first->Signal(SIGTERM));
  EXPECT_EQ(WaitExit(*first), 0) << first_log.Text();
  EXPECT_EQ(Tables(), before_);
}

}  // namespace
}  // namespace trelm
