// The Guardian's protection manager over the real runner, barrier, DNS takeover and
// `trelm run`: each manager is a process of its own (a new Guardian each time), inside the client
// namespace and a PID namespace of the test's own. The client's Shadowsocks tunnel leads to a
// server namespace that also answers the Core's health probe (1.1.1.1:443). Each test runs under a
// capture on the physical veth and ends with the routing tables and rules as they began.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/dir.h"
#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "e2e/server_side.h"
#include "pid_namespace.h"
#include "support/netns.h"
#include "support/protection_proof.h"
#include "trelm_test_paths.h"

namespace trelm {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testsupport::NetNamespace;

// The server started in SetUp and the link written into the client's config both take this value;
// if they differed, the tunnel would not come up and each "up: ok" would fail.
constexpr char kSecret[] = "guardian-protection-secret";

class GuardianProtectionTest : public testing::Test {
 protected:
  void SetUp() override {
    testsupport::SkipUnlessRoot();
    // A skip inside a helper returns only from that helper, so SetUp has to look for it and leave
    // by itself.
    if (IsSkipped()) return;
    auto server = NetNamespace::Create();
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    auto client = e2e::MakeCoreClientNamespace();
    ASSERT_TRUE(client) << client.error().message();
    client_ = std::move(*client);
    const std::string subnet = "10.236." + std::to_string(::getpid() % 250 + 1) + ".";
    client_ip_ = subnet + "1";
    server_ip_ = subnet + "2";
    // At most five digits, which keeps names such as "gpc34567" well under the 15 characters Linux
    // allows for an interface.
    const std::string tag = std::to_string(::getpid() % 100000);
    physical_ = "gpc" + tag;
    ASSERT_TRUE(client_->AddVeth({.name = "gpc" + tag, .address = client_ip_ + "/24"},
                                 {.name = "gps" + tag, .address = server_ip_ + "/24"}, server_.get()));
    // No IPv6 on the physical link either: the kernel's own link-local chatter is no traffic of
    // the machine's that a capture should judge.
    ASSERT_TRUE(client_->Exec({"sysctl", "-qw", "net.ipv6.conf." + physical_ + ".disable_ipv6=1"}));
    // With a default route, a packet that escapes protection really crosses the captured link.
    // Without one it would fail for want of a route and a leak would go unseen.
    ASSERT_TRUE(client_->Exec({"ip", "route", "add", "default", "via", server_ip_, "dev", "gpc" + tag}));
    ASSERT_TRUE(server_->Exec({"sysctl", "-qw", "net.ipv6.conf.gps" + tag + ".disable_ipv6=1"}));
    // The server namespace owns the probe address, so it answers through the tunnel and would also
    // answer a client that reached it directly.
    ASSERT_TRUE(server_->Exec({"ip", "addr", "add", "1.1.1.1/32", "dev", "lo"}));
    ASSERT_TRUE(e2e::MakeProbeCertificate(dir_));
    peers_ = std::make_unique<e2e::Peers>(*server_);
    // The pointer is kept so that one test can kill this peer alone, while DNS and the probe go on
    // running.
    proxy_ = peers_->Serve(e2e::ShadowsocksServer(server_ip_, e2e::kSSPort, kSecret));
    peers_->Serve(e2e::ProbeServer(dir_, "1.1.1.1:443"));
    peers_->Serve({"dnsmasq", "-k", "--no-resolv", "--no-hosts", "--bind-interfaces",
                   "--listen-address=" + server_ip_, "--pid-file="});
    config_ = dir_.Join("config.yaml");
    // The proxy and the DNS server share one address, so a single allowed host is enough to judge
    // the whole capture.
    ASSERT_TRUE(base::WriteFileAtomic(
        config_, "server: \"" + e2e::ShadowsocksLink(e2e::kSSMethod, kSecret, server_ip_, e2e::kSSPort) +
                     "\"\nglobal: true\nsingbox_bin: " TRELM_SINGBOX_STANDIN_PATH "\ndns:\n  china: \"" +
                     server_ip_ + ":53\"\n"));
    resolv_ = dir_.Join("resolv.conf");
    ASSERT_TRUE(base::WriteFileAtomic(resolv_, "nameserver " + server_ip_ + "\n"));
    ASSERT_TRUE(base::MkdirAll(dir_.Join("standin"), 0700));
    StartPIDNamespace();
    // Taken after the test's own addresses and routes are in place and before the first Guardian
    // runs; any earlier and the setup itself would count as a difference.
    tables_before_ = Tables();
    StartCapture();
  }

  // Both work on the client namespace, so they end before it is destroyed. After a failed SetUp
  // either may still be null, which reset() accepts.
  void TearDown() override {
    capture_.reset();
    pid_ns_.reset();
  }

  void StartPIDNamespace() {
    auto pid_ns = e2e::PidNamespace::Start(*client_);
    ASSERT_TRUE(pid_ns) << pid_ns.error().message();
    pid_ns_ = std::move(*pid_ns);
  }

  base::ProcessSpec Inside(std::vector<std::string> argv) const {
    base::ProcessSpec spec = pid_ns_->Enter(std::move(argv));
    // Every process started here gets the same state folder and resolver file, so a DNS takeover
    // by one Guardian is visible to the next and can be undone by it.
    spec.env_add = {"TRELM_MACOS_STANDIN=" TRELM_MACOS_STANDIN_PATH, "TRELM_STANDIN_STATE_DIR=" + dir_.Join("standin"),
                    "TRELM_STANDIN_RESOLV_CONF=" + resolv_};
    return spec;
  }

  std::string InsideOutput(std::vector<std::string> argv) {
    auto ran = base::RunProcess(base::Context::Background(), Inside(std::move(argv)).Combined());
    // A process that could not be run gives an empty string, and the exit status is not looked at.
    return ran ? ran->output : "";
  }

  // A new Guardian running one action to its end; its lines.
  std::string Guardian(const std::string& action, std::chrono::seconds limit = 90s) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
    auto ran = base::RunProcess(ctx, Inside({TRELM_GUARDIAN_MANAGER_DRIVER_PATH, action, TRELM_EXE_PATH, config_,
                                              server_ip_, server_ip_})
                                          .Combined());
    cancel();
    // A fatal assertion cannot be used in a function that returns a value. Only a failure to run
    // is reported here; whether the action succeeded is for the caller to read in the lines.
    EXPECT_TRUE(ran) << action << ": " << (ran ? "" : ran.error().message());
    return ran ? ran->output : "";
  }

  std::string Tables() { return testsupport::RoutingTables(*client_); }

  std::string CoreLog() { return InsideOutput({"cat", "/var/lib/trelm/trelm.log"}); }

  void StartCapture() {
    auto started = testsupport::PhysicalCapture::Start(*client_, physical_, pcap_);
    ASSERT_TRUE(started) << started.error().message();
    capture_ = std::move(*started);
  }

  // The capture, ended: nothing but the proxy server's traffic crossed the physical link.
  void ExpectNoLeak() {
    // The capture is stopped before it is read, so this comes after the last "down" and the
    // packets of turning protection off are judged too.
    ASSERT_TRUE(capture_->Stop()) << capture_->Messages();
    EXPECT_THAT(capture_->Leaks({server_ip_}), testing::IsEmpty()) << "a packet left outside the proxy server";
  }

  // Declared first because the initializer of pcap_ uses it, and so destroyed last, after the
  // processes and namespaces that use its files.
  base::TempDir dir_;
  std::unique_ptr<NetNamespace> server_;
  std::unique_ptr<NetNamespace> client_;
  std::unique_ptr<e2e::Peers> peers_;
  std::unique_ptr<e2e::PidNamespace> pid_ns_;
  base::Process* proxy_ = nullptr;
  std::string physical_;
  std::string pcap_ = dir_.Join("physical.pcap");
  std::string client_ip_;
  std::string server_ip_;
  std::string config_;
  std::string resolv_;
  std::string tables_before_;
  std::unique_ptr<testsupport::PhysicalCapture> capture_;
};

TEST_F(GuardianProtectionTest, DownAfterUpRestoresTheRoutingTablesAndTheResolver) {
  const auto resolv_before = base::ReadFile(resolv_);
  ASSERT_TRUE(resolv_before);

  const std::string up = Guardian("up");
  ASSERT_THAT(up, HasSubstr("up: ok")) << up << CoreLog();
  EXPECT_THAT(up, HasSubstr("state protection=protected desired=on"));
  // These two differences give the equalities after "down" their meaning: an "up" that changed
  // nothing would pass those as well.
  EXPECT_NE(Tables(), tables_before_) << "protection captures traffic";
  EXPECT_NE(*base::ReadFile(resolv_), *resolv_before) << "the DNS is taken over";

  const std::string down = Guardian("down");
  ASSERT_THAT(down, HasSubstr("down: ok")) << down;
  EXPECT_THAT(down, HasSubstr("state protection=off desired=off"));
  EXPECT_EQ(Tables(), tables_before_);
  EXPECT_EQ(*base::ReadFile(resolv_), *resolv_before);
  EXPECT_EQ(InsideOutput({"find", "/var/run/trelm", "-name", "*-routes.json"}), "")
      << "the Core's route records go with their routes";
  ExpectNoLeak();
}

TEST_F(GuardianProtectionTest, ARestartedGuardianWithDesiredOnAndNoCoreConvergesToProtection) {
  const std::string up = Guardian("up");
  ASSERT_THAT(up, HasSubstr("up: ok")) << up << CoreLog();
  const std::string record = InsideOutput({"cat", "/var/lib/trelm/core-process.json"});
  const auto at = record.find("\"pid\":");
  ASSERT_NE(at, std::string::npos) << record;
  // The offset 6 is the length of "pid": with its quotes and colon, and stol stops at the first
  // character that is no digit: "pid":4321,"state" gives 4321.
  const std::string pid = std::to_string(std::stol(record.substr(at + 6)));
  // The Guardian that ran "up" has already exited, so nobody is left to restart this Core. The
  // kill runs inside the PID namespace, where the recorded number is valid.
  ASSERT_TRUE(base::RunProcess(base::Context::Background(), Inside({"kill", "-KILL", pid}).Combined()));

  const std::string recovered = Guardian("recover");
  EXPECT_THAT(recovered, HasSubstr("recover: ok")) << recovered << CoreLog();
  EXPECT_THAT(recovered, HasSubstr("state protection=protected desired=on"));
  const std::string down = Guardian("down");
  EXPECT_THAT(down, HasSubstr("down: ok")) << down;
  EXPECT_EQ(Tables(), tables_before_) << CoreLog();
  ExpectNoLeak();
}

TEST_F(GuardianProtectionTest, ACoreKilledWhileDesiredIsOffIsNotRestarted) {
  // One driver process does all the steps, because only a Guardian that is still running can see
  // its Core exit.
  const std::string lines = Guardian("off-kill");
  ASSERT_THAT(lines, HasSubstr("up: ok")) << lines << CoreLog();
  EXPECT_THAT(lines, HasSubstr("store off: ok"));
  EXPECT_THAT(lines, HasSubstr("guardian_core_exited_unexpectedly pid=")) << "the exit was seen";
  // This counts only together with the exit line above: a Guardian that never noticed the exit
  // would have nothing to execute either.
  EXPECT_THAT(lines, HasSubstr("reconcile executed=none")) << lines;
  EXPECT_THAT(lines, HasSubstr("cores running=0")) << lines;
  EXPECT_EQ(lines.find("runner_start"), std::string::npos);
  // "Off" is already stored and the Core is dead, yet "down" from a new Guardian must still bring
  // the routing tables back.
  const std::string down = Guardian("down");
  EXPECT_THAT(down, HasSubstr("down: ok")) << down;
  EXPECT_EQ(Tables(), tables_before_) << CoreLog();
  ExpectNoLeak();
}

// Behind a captive portal the proxy server never answers: the startup recovery keeps the
// machine behind the barrier (nothing but the proxy server on the wire), and the user can still
// turn protection off.
TEST_F(GuardianProtectionTest, WithTheProxyUnreachableRecoveryKeepsTheBarrierAndDownStillTurnsItOff) {
  ASSERT_TRUE(proxy_ && proxy_->Kill());
  const std::string up = Guardian("up");
  ASSERT_THAT(up, testing::Not(HasSubstr("up: ok"))) << up;
  // The failed start still leaves "on" as the desired state, which gives the recovery below
  // something to recover.
  EXPECT_THAT(up, HasSubstr("state protection=blocked desired=on")) << up;
  EXPECT_THAT(Tables(), HasSubstr("unreachable")) << "the failed start left the barrier";

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 120s);
  std::string lines;
  // RunProcess blocks until the driver ends, so it runs on a thread of its own while this one
  // tries to get out.
  std::thread guardian([&] {
    auto ran = base::RunProcess(ctx, Inside({TRELM_GUARDIAN_MANAGER_DRIVER_PATH, "recover-down", TRELM_EXE_PATH,
                                             config_, server_ip_, server_ip_})
                                         .Combined());
    lines = ran ? ran->output : ran.error().message();
  });
  // While the recovery fails, traffic to anywhere but the proxy server goes nowhere.
  auto leak = base::RunProcess(base::Context::Background(),
                               Inside({"curl", "-s", "-k", "--max-time", "2", "https://1.1.1.1/"}).Combined());
  // The thread writes lines and uses ctx, so neither is touched before the join; cancelling first
  // would cut the driver short. The 120 s limit bounds the wait.
  guardian.join();
  cancel();
  // A timeout and a refusal both count as held. curl's -k matters here: without it a rejected
  // certificate would also look like a blocked connection.
  EXPECT_FALSE(leak && leak->Success()) << "reached 1.1.1.1 while the barrier should hold";
  EXPECT_THAT(lines, HasSubstr("down: ok")) << lines;
  EXPECT_THAT(lines, HasSubstr("recover: ok")) << lines;
  EXPECT_THAT(lines, HasSubstr("state protection=off desired=off")) << lines;
  EXPECT_EQ(Tables(), tables_before_);
  ExpectNoLeak();
  // An empty list of leaks could also come from a capture that recorded nothing; these packets
  // show that it was recording.
  EXPECT_THAT(capture_->Packets("host " + server_ip_), testing::Not(testing::IsEmpty()))
      << "the capture saw the tries to reach the proxy server";
}

}  // namespace
}  // namespace trelm
