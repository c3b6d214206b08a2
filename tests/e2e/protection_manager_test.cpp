// The Guardian's protection manager over the real runner, barrier, DNS takeover and store,
// driving the real `trelm run`: each manager is a process of its own (a new Guardian each time)
// in a client namespace whose physical veth leads to a server namespace with the proxy server
// and a "public" web server behind it. Up protects the machine, a Core killed while traffic
// flows is replaced once behind the barrier, a restarted Guardian adopts the running Core, and
// the system DNS is taken over and given back. A packet capture on the physical veth for the
// whole run sees nothing but the proxy server, the moment of the kill included (the Guardian
// holds the Core's device, so the capture routes outlive the Core until the barrier is in),
// and the routing tables and rules end byte for byte as they began.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/dir.h"
#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "server_side.h"
#include "pid_namespace.h"
#include "support/netns.h"
#include "support/protection_proof.h"
#include "trelm_test_paths.h"
#include "wait_until.h"

namespace trelm {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testsupport::NetNamespace;

constexpr char kSecret[] = "manager-secret";
constexpr int kWebPort = 8080;
constexpr char kPublic[] = "93.184.216.34";
constexpr char kCoreVersion[] = "v0.5.21";

class ProtectionManagerTest : public testing::Test {
 protected:
  void SetUp() override {
    testsupport::SkipUnlessRoot();
    if (IsSkipped()) return;
    for (const char* tool : {"ss-server", "tcpdump", "openssl", "dnsmasq", "curl", "python3"}) {
      if (!base::LookPath(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    auto server = NetNamespace::Create();
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    ASSERT_TRUE(server_->Exec({"sysctl", "-qw", "net.ipv6.conf.default.disable_ipv6=1"}));
    auto client = NetNamespace::Create({.system_paths = true});
    ASSERT_TRUE(client) << client.error().message();
    client_ = std::move(*client);
    ASSERT_TRUE(client_->Exec({"sysctl", "-qw", "net.ipv6.conf.default.disable_ipv6=1"}));
    const std::string subnet = "10.236." + std::to_string(::getpid() % 250 + 1) + ".";
    server_ip_ = subnet + "2";
    const std::string tag = std::to_string(::getpid() % 100000);
    physical_ = "pmc" + tag;
    const std::string server_end = "pms" + tag;
    ASSERT_TRUE(client_->AddVeth({.name = physical_, .address = subnet + "1/24"},
                                 {.name = server_end, .address = server_ip_ + "/24"}, server_.get()));
    ASSERT_TRUE(client_->Exec({"sysctl", "-qw", "net.ipv6.conf." + physical_ + ".disable_ipv6=1"}));
    ASSERT_TRUE(client_->Exec({"ip", "route", "add", "default", "via", server_ip_, "dev", physical_}));
    GiveTheClientIPv6();
    ASSERT_NO_FATAL_FAILURE(PrivateEtc());
    ASSERT_NO_FATAL_FAILURE(StartServerSide());
    ASSERT_NO_FATAL_FAILURE(StartPIDNamespace());
    config_ = dir_.Join("config.yaml");
    ASSERT_TRUE(base::WriteFileAtomic(
        config_, "server: \"" + e2e::ShadowsocksLink(e2e::kSSMethod, kSecret, server_ip_, e2e::kSSPort) +
                     "\"\nglobal: true\nsingbox_bin: " TRELM_SINGBOX_STANDIN_PATH "\ndns:\n  china: \"" +
                     server_ip_ + ":53\"\n"));
  }

  void TearDown() override {
    if (probe_) (void)probe_->Signal(SIGKILL);
    StopCore();
    // Ending the PID namespace's first process ends everything left inside.
    pid_ns_.reset();
  }

  // The Guardians and their Cores run in a PID namespace of the test's own (with a reaping
  // init), so that the process-table scans see only this test's Cores.
  void StartPIDNamespace() {
    auto pid_ns = e2e::PidNamespace::Start(*client_);
    ASSERT_TRUE(pid_ns) << pid_ns.error().message();
    pid_ns_ = std::move(*pid_ns);
  }

  base::ProcessSpec Inside(std::vector<std::string> argv) const {
    return pid_ns_->Enter(std::move(argv));
  }

  // An IPv6 address on a link of its own, so that the barrier and the Core block IPv6.
  void GiveTheClientIPv6() {
    for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
             {"ip", "link", "add", "pmv6", "type", "veth", "peer", "name", "pmv6peer"},
             {"sysctl", "-qw", "net.ipv6.conf.pmv6.disable_ipv6=0"},
             {"ip", "link", "set", "pmv6", "addrgenmode", "none"},
             {"ip", "addr", "add", "fd36:6d67::1/64", "dev", "pmv6", "nodad"},
             {"ip", "link", "set", "pmv6", "up"},
             {"ip", "link", "set", "pmv6peer", "up"}}) {
      auto done = client_->Exec(step);
      ASSERT_TRUE(done) << done.error().message();
    }
  }

  // The client's /etc is an overlay of the machine's inside its own mount namespace, so the
  // stand-in's networksetup rewrites a resolv.conf only this namespace reads.
  void PrivateEtc() {
    ASSERT_TRUE(base::MkdirAll(dir_.Join("etc-upper"), 0755));
    ASSERT_TRUE(base::MkdirAll(dir_.Join("etc-work"), 0755));
    auto mounted = client_->Exec({"mount", "-t", "overlay", "overlay", "-o",
                                  "lowerdir=/etc,upperdir=" + dir_.Join("etc-upper") +
                                      ",workdir=" + dir_.Join("etc-work"),
                                  "/etc"});
    ASSERT_TRUE(mounted) << mounted.error().message();
    resolv_before_ = "nameserver " + server_ip_ + "\n";
    ASSERT_TRUE(client_->Exec({"sh", "-c", "printf 'nameserver " + server_ip_ + "\\n' > /etc/resolv.conf"}));
  }

  void StartServerSide() {
    ASSERT_TRUE(e2e::MakeProbeCertificate(dir_));
    ASSERT_TRUE(base::MkdirAll(dir_.Join("www"), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("www/index.html"), "through the tunnel\n"));
    // The Core's and the health gate's default probe target, and the "public" web server.
    ASSERT_TRUE(server_->Exec({"ip", "addr", "add", "1.1.1.1/32", "dev", "lo"}));
    ASSERT_TRUE(server_->Exec({"ip", "addr", "add", std::string(kPublic) + "/32", "dev", "lo"}));
    peers_ = std::make_unique<e2e::Peers>(*server_);
    peers_->Serve(e2e::ShadowsocksServer(server_ip_, e2e::kSSPort, kSecret));
    peers_->Serve(e2e::ProbeServer(dir_, "1.1.1.1:443"));
    peers_->Serve({"python3", "-m", "http.server", std::to_string(kWebPort), "--bind", kPublic, "--directory",
                   dir_.Join("www")});
    peers_->Serve({"dnsmasq", "-k", "--no-resolv", "--no-hosts", "--bind-interfaces",
                   "--listen-address=" + server_ip_, "--pid-file="});
    ASSERT_TRUE(e2e::WaitAccepting(*client_, server_ip_, e2e::kSSPort));
  }


  std::string Tables() { return testsupport::RoutingTables(*client_); }

  void StartCapture() {
    auto started = testsupport::PhysicalCapture::Start(*client_, physical_, pcap_);
    ASSERT_TRUE(started) << started.error().message();
    capture_ = std::move(*started);
  }

  // A new Guardian's manager running `action`; its lines go to `log`.
  std::unique_ptr<base::Process> Driver(const std::string& action, e2e::LineLog& log) {
    base::ProcessSpec spec = Inside({TRELM_MANAGER_DRIVER_PATH, action, TRELM_EXE_PATH, config_, kCoreVersion});
    spec.env_add = {"TRELM_MACOS_STANDIN=" TRELM_MACOS_STANDIN_PATH,
                    "TRELM_STANDIN_STATE_DIR=" + dir_.Join("standin")};
    spec.stdout_to = base::Output::Lines([&log](std::string_view l) { log.Add(l); });
    spec.stderr_to = base::Output::Lines([&log](std::string_view l) { log.Add(l); });
    auto started = base::Process::Start(base::Context::Background(), std::move(spec));
    EXPECT_TRUE(started) << started.error().message();
    return started ? std::move(*started) : nullptr;
  }

  static int WaitExit(base::Process& process, std::chrono::seconds limit = 30s) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
    auto ended = process.Wait(ctx);
    cancel();
    if (!ended) return -1;
    return ended->term_signal != 0 ? 128 + ended->term_signal : ended->exit_code;
  }

  // The value of the first "<key>N" after `from`.
  static std::string PIDAfter(const std::string& lines, std::string_view key, std::size_t from = 0) {
    const auto at = lines.find(key, from);
    if (at == std::string::npos) return "";
    const auto begin = at + key.size();
    return lines.substr(begin, lines.find('\n', begin) - begin);
  }
  static std::string StartedPID(const std::string& lines, std::size_t from = 0) {
    return PIDAfter(lines, "runner start pid=", from);
  }

  // A SIGTERM to the Guardian alone (not to its Core), and its exit code.
  int StopDriver(e2e::LineLog& log, base::Process& driver) {
    const std::string pid = PIDAfter(log.Text(), "driver pid=");
    EXPECT_FALSE(pid.empty()) << log.Text();
    if (!pid.empty()) Signal("-TERM", pid);
    return WaitExit(driver);
  }

  std::string Fetch() {
    auto fetched = client_->Run({.path = "curl",
                                 .args = {"-sS", "--max-time", "10", "-w", "", 
                                          "http://" + std::string(kPublic) + ":" + std::to_string(kWebPort) + "/"}},
                                15s);
    return fetched && fetched->Success() ? fetched->output : "";
  }

  // The wall-clock time that begins the driver's line holding `at`.
  static double TimeOf(const std::string& lines, std::size_t at) {
    const auto begin = lines.rfind('\n', at);
    return std::stod(lines.substr(begin == std::string::npos ? 0 : begin + 1));
  }

  std::string ResolvConf() { return client_->Exec({"cat", "/etc/resolv.conf"}).value_or(""); }

  void StartProbe() {
    base::ProcessSpec spec{.path = TRELM_LEAK_PROBE_PATH, .args = {kPublic}};
    spec.stdout_to = base::Output::Lines([this](std::string_view l) { probe_log_.Add(l); });
    spec.stderr_to = base::Output::Discard();
    auto started = client_->Start(std::move(spec));
    ASSERT_TRUE(started) << started.error().message();
    probe_ = std::move(*started);
    ASSERT_TRUE(probe_log_.WaitFor("probing", 5s)) << probe_log_.Text();
  }

  // Ends the running Core as the Guardian's stop would leave it to: a SIGTERM and its own restore.
  void StopCore() {
    if (core_pid_.empty() || !pid_ns_) return;
    Signal("-TERM", core_pid_);
    e2e::WaitUntil([&] { return Gone(core_pid_); }, 30s);
    core_pid_.clear();
  }
  bool Signal(const std::string& signal, const std::string& pid) {
    auto sent = base::RunProcess(base::Context::Background(), Inside({"kill", signal, pid}).Combined());
    return sent && sent->Success();
  }
  // Gone, or a zombie its reaper has not reaped yet.
  bool Gone(const std::string& pid) {
    auto stat = base::RunProcess(base::Context::Background(), Inside({"cat", "/proc/" + pid + "/stat"}).Combined());
    return !stat || !stat->Success() || stat->output.find(") Z ") != std::string::npos;
  }

  base::TempDir dir_;
  std::string pcap_ = dir_.Join("physical.pcap");
  std::unique_ptr<NetNamespace> server_;
  std::unique_ptr<NetNamespace> client_;
  std::string physical_;
  std::string server_ip_;
  std::string config_;
  std::string resolv_before_;
  std::unique_ptr<e2e::Peers> peers_;
  e2e::LineLog probe_log_;
  e2e::LineLog first_log_;
  e2e::LineLog second_log_;
  std::unique_ptr<testsupport::PhysicalCapture> capture_;
  std::unique_ptr<base::Process> probe_;
  std::unique_ptr<base::Process> first_;
  std::unique_ptr<base::Process> second_;
  std::string core_pid_;
  std::unique_ptr<e2e::PidNamespace> pid_ns_;
};

TEST_F(ProtectionManagerTest, UpRestartAfterAKillAndAdoptionSendNothingButTunnelTraffic) {
  const std::string before = Tables();
  ASSERT_NO_FATAL_FAILURE(StartCapture());

  // Up: a fresh Core, protection with the DNS taken over, a page through the tunnel.
  first_ = Driver("up", first_log_);
  ASSERT_TRUE(first_);
  ASSERT_TRUE(first_log_.WaitFor("up ", 90s)) << first_log_.Text();
  ASSERT_TRUE(first_log_.Has("up ok")) << first_log_.Text();
  ASSERT_TRUE(first_log_.WaitFor("status protection=protected phase=committed", 5s)) << first_log_.Text();
  EXPECT_FALSE(first_log_.Has("barrier install")) << "a fresh start installs no barrier first";
  core_pid_ = StartedPID(first_log_.Text());
  ASSERT_FALSE(core_pid_.empty()) << first_log_.Text();
  EXPECT_EQ(ResolvConf(), "nameserver 127.0.0.1\n");
  auto resolved = client_->Run({.path = "getent", .args = {"hosts", "example.com"}}, 10s);
  ASSERT_TRUE(resolved && resolved->Success()) << (resolved ? resolved->output : resolved.error().message());
  EXPECT_THAT(resolved->output, testing::StartsWith("198.18.")) << "the Core's fake-address DNS answered";
  EXPECT_EQ(Fetch(), "through the tunnel\n");

  // A Core killed while traffic flows: the barrier first, then one new Core behind it.
  ASSERT_NO_FATAL_FAILURE(StartProbe());
  const std::size_t mark = first_log_.Text().size();
  const std::string killed = core_pid_;
  const double killed_at = testsupport::EpochSecondsNow();
  ASSERT_TRUE(Signal("-KILL", killed));
  ASSERT_TRUE(e2e::WaitUntil(
      [&] {
        const std::string after = first_log_.Text().substr(mark);
        return after.find("barrier release") != std::string::npos &&
               after.find("status protection=protected phase=committed") != std::string::npos;
      },
      90s))
      << first_log_.Text();
  const std::string after = first_log_.Text().substr(mark);
  const auto installed = after.find("barrier install servers=1 block_only=false: ok");
  const auto barrier_active = after.find("status protection=blocked phase=barrier_active");
  const auto released = after.find("barrier release servers=1 block_only=false: ok");
  ASSERT_NE(installed, std::string::npos) << after;
  EXPECT_THAT(after, HasSubstr("last_error=core_unexpected_exit")) << after;
  ASSERT_NE(barrier_active, std::string::npos) << after;
  ASSERT_NE(released, std::string::npos) << after;
  EXPECT_LT(installed, after.find("runner start pid="));
  EXPECT_LT(barrier_active, released);
  core_pid_ = StartedPID(first_log_.Text(), mark);
  ASSERT_FALSE(core_pid_.empty());
  EXPECT_NE(core_pid_, killed);
  EXPECT_EQ(after.find("runner start pid=", after.find("runner start pid=") + 1), std::string::npos)
      << "exactly one restart";
  EXPECT_EQ(Fetch(), "through the tunnel\n");
  auto kept = client_->Exec({"ip", "route", "show", server_ip_ + "/32"});
  EXPECT_THAT(kept.value_or(""), HasSubstr(server_ip_)) << "the released barrier left the new Core its server route";
  ASSERT_TRUE(probe_->Signal(SIGKILL));
  WaitExit(*probe_);

  // A restarted Guardian adopts the running Core without starting another.
  EXPECT_EQ(StopDriver(first_log_, *first_), 0);
  second_ = Driver("up", second_log_);
  ASSERT_TRUE(second_);
  ASSERT_TRUE(second_log_.WaitFor("up ", 60s)) << second_log_.Text();
  ASSERT_TRUE(second_log_.Has("up ok")) << second_log_.Text();
  EXPECT_TRUE(second_log_.WaitFor("status protection=protected phase=committed pid=" + core_pid_, 5s))
      << second_log_.Text();
  EXPECT_FALSE(second_log_.Has("runner start")) << second_log_.Text();
  EXPECT_FALSE(second_log_.Has("barrier ")) << second_log_.Text();
  EXPECT_EQ(Fetch(), "through the tunnel\n");
  EXPECT_EQ(StopDriver(second_log_, *second_), 0);

  // The DNS given back, the Core stopped, the capture ended.
  e2e::LineLog restore_log;
  auto restore = Driver("restore-dns", restore_log);
  ASSERT_TRUE(restore);
  EXPECT_EQ(WaitExit(*restore), 0);
  EXPECT_TRUE(restore_log.Has("restore-dns unmanaged: ok")) << restore_log.Text();
  EXPECT_EQ(ResolvConf(), resolv_before_);
  StopCore();
  ASSERT_TRUE(capture_->Stop()) << capture_->Messages();

  EXPECT_EQ(Tables(), before);
  // The Guardian held the killed Core's device, so the capture routes through it stayed until
  // the barrier was in: not one packet outside the tunnel, the moment of the kill included.
  const double barrier_at = TimeOf(after, installed);
  RecordProperty("kill_to_barrier_ms", static_cast<int>((barrier_at - killed_at) * 1000));
  std::fprintf(stderr, "kill to barrier: %.0f ms\n", (barrier_at - killed_at) * 1000);
  EXPECT_THAT(capture_->Leaks({server_ip_}), testing::IsEmpty());
  EXPECT_THAT(capture_->Packets("host " + server_ip_ + " and tcp port " + std::to_string(e2e::kSSPort)), testing::Not(testing::IsEmpty()));
}

}  // namespace
}  // namespace trelm
