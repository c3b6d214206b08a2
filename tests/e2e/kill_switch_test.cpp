// The kill switch under a real `trelm run`: while a probe sends TCP, UDP and ICMP to a public
// address once per millisecond, the Core re-captures, switches server, relays a blob through a
// third server and recovers its path on a changed underlay, then stops on a SIGTERM that races
// re-capture requests. A packet capture on the client's physical veth for the whole test sees
// nothing but the proxy servers, and the routing tables and rules end byte for byte as they
// began.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/defer.h"
#include "base/file.h"
#include "base/json_writer.h"
#include "base/process.h"
#include "base/strings.h"
#include "coreapi/blob_via.h"
#include "coreapi/client.h"
#include "coreapi/records.h"
#include "policysync/store_addr.h"
#include "server_side.h"
#include "support/netns.h"
#include "support/protection_proof.h"
#include "trelm_test_paths.h"
#include "wait_until.h"

namespace trelm {
namespace {

using namespace std::chrono_literals;
using testsupport::NetNamespace;

constexpr char kSecret[] = "kill-switch-secret";
constexpr int kTLSPort = 8443;
constexpr char kPublic[] = "93.184.216.34";
const std::string kBlobID = "0123456789abcdef0123456789abcdef";

class KillSwitchTest : public testing::Test {
 protected:
  void SetUp() override {
    testsupport::SkipUnlessRoot();
    if (IsSkipped()) return;
    for (const char* tool : {"ss-server", "tcpdump", "openssl", "dnsmasq"}) {
      if (!base::LookPath(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    // The server's own system paths hold its sync store's data folder.
    auto server = NetNamespace::Create({.system_paths = true});
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    // Nor does the server's end speak IPv6 onto the link the capture watches.
    ASSERT_TRUE(server_->Exec({"sysctl", "-qw", "net.ipv6.conf.default.disable_ipv6=1"}));
    auto client = NetNamespace::Create({.system_paths = true});
    ASSERT_TRUE(client) << client.error().message();
    client_ = std::move(*client);
    // Devices made from here on (the veth, the utun) carry no IPv6 of their own, so the
    // kernel sends nothing on the physical link and adds no routes while the tables are
    // compared.
    ASSERT_TRUE(client_->Exec({"sysctl", "-qw", "net.ipv6.conf.default.disable_ipv6=1"}));
    const std::string subnet = "10.235." + std::to_string(::getpid() % 250 + 1) + ".";
    moved_ = subnet + "50";
    servers_ = {subnet + "2", subnet + "3", subnet + "4"};
    const std::string tag = std::to_string(::getpid() % 100000);
    physical_ = "ksc" + tag;
    const std::string server_end = "kss" + tag;
    ASSERT_TRUE(client_->AddVeth({.name = physical_, .address = subnet + "1/24"},
                                 {.name = server_end, .address = servers_[0] + "/24"},
                                 server_.get()));
    ASSERT_TRUE(client_->Exec(
        {"sysctl", "-qw", "net.ipv6.conf." + physical_ + ".disable_ipv6=1"}));
    for (std::size_t i = 1; i < servers_.size(); ++i) {
      ASSERT_TRUE(server_->Exec({"ip", "addr", "add", servers_[i] + "/24", "dev", server_end}));
    }
    ASSERT_TRUE(client_->Exec(
        {"ip", "route", "add", "default", "via", servers_[0], "dev", physical_}));
    GiveTheClientIPv6();
    StartServerSide();
  }

  void TearDown() override {
    if (probe_) (void)probe_->Signal(SIGKILL);
    if (core_) {
      (void)core_->Signal(SIGTERM);
      WaitExit(*core_);
    }
  }

  // An IPv6 address on a link of its own (no link-local address, no duplicate detection), so
  // the Core blocks IPv6 with its reject halves.
  void GiveTheClientIPv6() {
    for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
             {"ip", "link", "add", "ksv6", "type", "veth", "peer", "name", "ksv6peer"},
             {"sysctl", "-qw", "net.ipv6.conf.ksv6.disable_ipv6=0"},
             {"ip", "link", "set", "ksv6", "addrgenmode", "none"},
             {"ip", "addr", "add", "fd35:6b73::1/64", "dev", "ksv6", "nodad"},
             {"ip", "link", "set", "ksv6", "up"},
             {"ip", "link", "set", "ksv6peer", "up"}}) {
      auto done = client_->Exec(step);
      ASSERT_TRUE(done) << done.error().message();
    }
  }

  void StartServerSide() {
    ASSERT_TRUE(e2e::MakeProbeCertificate(dir_));
    peers_ = std::make_unique<e2e::Peers>(*server_);
    for (const std::string& ip : servers_) {
      peers_->Serve(e2e::ShadowsocksServer(ip, e2e::kSSPort, kSecret));
    }
    peers_->Serve(e2e::ProbeServer(dir_, servers_[0] + ":" + std::to_string(kTLSPort)));
    peers_->Serve({"dnsmasq", "-k", "--no-resolv", "--no-hosts", "--bind-interfaces",
                   "--listen-address=" + servers_[0], "--pid-file="});
    ASSERT_NE(peers_->Serve({TRELM_EXE_PATH, "server", "sync-store"}), nullptr);
    ASSERT_TRUE(e2e::WaitAccepting(*server_, "127.0.0.1", policysync::StorePort));
    for (const std::string& ip : servers_) {
      ASSERT_TRUE(e2e::WaitAccepting(*client_, ip, e2e::kSSPort)) << ip;
    }
    ASSERT_TRUE(e2e::WaitAccepting(*client_, servers_[0], kTLSPort));
  }


  std::string Link(int server) const {
    return e2e::ShadowsocksLink(e2e::kSSMethod, kSecret, servers_[server], e2e::kSSPort);
  }

  void StartCapture() {
    auto started = testsupport::PhysicalCapture::Start(*client_, physical_, pcap_);
    ASSERT_TRUE(started) << started.error().message();
    capture_ = std::move(*started);
  }

  void StartCore() {
    const std::string config = dir_.Join("config.yaml");
    ASSERT_TRUE(base::WriteFileAtomic(
        config, "server: \"" + Link(0) + "\"\nglobal: true\nsingbox_bin: " +
                    TRELM_SINGBOX_STANDIN_PATH + "\ndns:\n  china: \"" + servers_[0] + ":53\"\n"));
    base::ProcessSpec spec{.path = TRELM_EXE_PATH,
                           .args = {"run", "-c", config, "--probe",
                                    servers_[0] + ":" + std::to_string(kTLSPort),
                                    "--health-timeout", "15s", "--listen-dns",
                                    "127.0.0.1:15353"}};
    spec.env_add = {"TRELM_MACOS_STANDIN=" TRELM_MACOS_STANDIN_PATH};
    spec.stdout_to = base::Output::Lines([this](std::string_view l) { core_log_.Add(l); });
    spec.stderr_to = base::Output::Lines([this](std::string_view l) { core_log_.Add(l); });
    auto started = client_->Start(std::move(spec));
    ASSERT_TRUE(started) << started.error().message();
    core_ = std::move(*started);
  }

  // The Core's PID once its socket answers with the routes installed, 0 when it never does.
  std::int64_t WaitServing() {
    for (int i = 0; i < 150; ++i) {
      auto ran = client_->Run({.path = "curl",
                               .args = {"-sS", "--max-time", "5", "--unix-socket",
                                        "/var/run/trelm/core.sock", "http://local/v0/runtime"}},
                              10s);
      if (ran && ran->Success()) {
        auto runtime = coreapi::ParseRuntimeState(ran->output);
        if (runtime && runtime->RoutesInstalled) return runtime->PID;
      }
      std::this_thread::sleep_for(200ms);
    }
    return 0;
  }

  // The Core's socket seen from this process, through the Core's own mount namespace.
  static std::string SocketOf(std::int64_t pid) {
    return "/proc/" + std::to_string(pid) + "/root" +
           std::filesystem::canonical("/var/run").string() + "/trelm/core.sock";
  }

  void StartProbe() {
    base::ProcessSpec spec{.path = TRELM_LEAK_PROBE_PATH, .args = {kPublic}};
    spec.stdout_to = base::Output::Lines([this](std::string_view l) { probe_log_.Add(l); });
    spec.stderr_to = base::Output::Lines([this](std::string_view l) { probe_log_.Add(l); });
    auto started = client_->Start(std::move(spec));
    ASSERT_TRUE(started) << started.error().message();
    probe_ = std::move(*started);
    ASSERT_TRUE(probe_log_.WaitFor("probing", 5s)) << probe_log_.Text();
  }

  // Ends within `limit`; its exit code, 128 + the signal that ended it, or -1.
  static int WaitExit(base::Process& process, std::chrono::seconds limit = 30s) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
    auto ended = process.Wait(ctx);
    cancel();
    if (!ended) return -1;
    return ended->term_signal != 0 ? 128 + ended->term_signal : ended->exit_code;
  }

  // A change request with room for the stand-in's slower route commands.
  static coreapi::ChangeReply Post(const std::string& socket, std::string_view route,
                                   std::optional<base::json::Object> body = std::nullopt) {
    return coreapi::detail::postControlBodyWithin(socket, route, body, 30s);
  }

  // An armed change made to stay.
  static void Keep(const std::string& socket, const coreapi::ChangeReply& armed) {
    ASSERT_TRUE(armed.Result) << armed.Result.error().message();
    ASSERT_EQ(armed.State, "armed");
    auto committed = coreapi::CommitControl(socket);
    ASSERT_TRUE(committed.Result) << committed.Result.error().message();
  }

  base::TempDir dir_;
  std::string pcap_ = dir_.Join("physical.pcap");
  std::unique_ptr<NetNamespace> server_;
  std::unique_ptr<NetNamespace> client_;
  std::string physical_;
  std::string moved_;                 // an address the physical veth gains mid-run
  std::vector<std::string> servers_;  // first (configured), second (switched to), relay
  std::unique_ptr<e2e::Peers> peers_;
  e2e::LineLog core_log_;
  e2e::LineLog probe_log_;

  std::unique_ptr<testsupport::PhysicalCapture> capture_;
  std::unique_ptr<base::Process> core_;
  std::unique_ptr<base::Process> probe_;
};

TEST_F(KillSwitchTest, NothingLeavesOutsideTheProxyServersAndTheTablesEndAsTheyBegan) {
  const std::string before = testsupport::RoutingTables(*client_);
  ASSERT_NO_FATAL_FAILURE(StartCapture());
  StartCore();
  const std::int64_t pid = WaitServing();
  ASSERT_GT(pid, 0) << "the control socket never served\n" << core_log_.Text();
  const std::string socket = SocketOf(pid);
  auto captured_tables = client_->Exec({"ip", "-6", "route", "show", "table", "all"});
  ASSERT_TRUE(captured_tables);
  EXPECT_THAT(*captured_tables, testing::HasSubstr("unreachable ::/1"))
      << "the Core blocks IPv6 on a host that has it";
  StartProbe();
  ASSERT_TRUE(e2e::WaitUntil([&] { return !capture_->Packets("tcp port " + std::to_string(e2e::kSSPort)).empty(); }, 10s))
      << "the probe's traffic goes through the tunnel";

  // A re-capture, a switch to the second server, a blob relayed through the third.
  ASSERT_NO_FATAL_FAILURE(Keep(socket, Post(socket, "/v0/rehijack")));
  ASSERT_NO_FATAL_FAILURE(Keep(
      socket, Post(socket, "/v0/server", base::json::Object().Add("link", Link(1)).Add("udp", ""))));
  {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
    auto relayed = coreapi::BlobVia(
        ctx, socket, {.link = Link(2), .method = "PUT", .id = kBlobID, .body = "kept"});
    cancel();
    ASSERT_TRUE(relayed) << relayed.error().message() << "\n" << core_log_.Text();
    EXPECT_EQ(relayed->status, 204);
    EXPECT_EQ(server_->Exec({"cat", "/var/lib/trelm/sync/" + kBlobID}).value_or("(none)"), "kept");
  }
  // A path recovery on an underlay that gained an address: the bypass routes are moved.
  ASSERT_TRUE(client_->Exec({"ip", "addr", "add", moved_ + "/32", "dev", physical_}));
  {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
    auto recovered = coreapi::RecoverPathControl(ctx, socket, "kill-switch test", "");
    cancel();
    ASSERT_TRUE(recovered.Result) << recovered.Result.error().message() << "\n"
                                  << core_log_.Text();
    EXPECT_EQ(recovered.Snapshot.State, "succeeded");
  }
  ASSERT_TRUE(probe_->Signal(SIGKILL));
  WaitExit(*probe_);

  // Re-captures keep coming while the Core stops; none may land after its restore.
  std::atomic<bool> stopped = false;
  std::atomic<int> asked = 0;
  std::thread racing([&] {
    while (!stopped) {
      ++asked;
      auto armed = Post(socket, "/v0/rehijack");
      if (armed.Result && armed.State == "armed") (void)coreapi::CommitControl(socket);
    }
  });
  base::Defer end_race([&] {
    stopped = true;
    racing.join();
  });
  // The second request has started once the first one ended: SIGTERM meets one in flight.
  ASSERT_TRUE(e2e::WaitUntil([&] { return asked >= 2; }, 40s));
  ASSERT_TRUE(core_->Signal(SIGTERM));
  const int exit_code = WaitExit(*core_);
  stopped = true;
  core_.reset();
  EXPECT_EQ(exit_code, 0) << core_log_.Text();
  ASSERT_TRUE(capture_->Stop()) << capture_->Messages();

  ASSERT_TRUE(client_->Exec({"ip", "addr", "del", moved_ + "/32", "dev", physical_}));
  EXPECT_EQ(testsupport::RoutingTables(*client_), before) << core_log_.Text();
  EXPECT_THAT(capture_->Leaks(servers_), testing::IsEmpty());
  EXPECT_THAT(capture_->Packets("host " + servers_[1] + " and tcp port " + std::to_string(e2e::kSSPort)),
              testing::Not(testing::IsEmpty()))
      << "traffic went through the second server after the switch";
  EXPECT_THAT(capture_->Packets("host " + servers_[2] + " and tcp port " + std::to_string(e2e::kSSPort)),
              testing::Not(testing::IsEmpty()))
      << "the blob went through the relay server";
}

}  // namespace
}  // namespace trelm
