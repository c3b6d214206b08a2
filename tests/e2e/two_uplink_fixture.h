// The landed two-uplink fixture of the underlay observer's tests: a real `trelm guardian` and
// its real Core in a client namespace with two physical links (veths) to two gateways in one
// server namespace, which holds the proxy server, a web server, the DNS server and the Core's
// probe target on addresses of its own, so either link reaches them. Helpers read the
// Guardian's and the Core's logs and their recovery records; captures run per link.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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

namespace trelm::e2e {

using namespace std::chrono_literals;

class TwoUplinkFixture : public testing::Test {
 protected:
  using NetNamespace = testsupport::NetNamespace;

  static constexpr char kSecret[] = "underlay-observer-secret";
  static constexpr int kWebPort = 8080;
  static constexpr char kGuardianSocket[] = "/var/run/trelm/guardian.sock";
  static constexpr char kCoreSocket[] = "/var/run/trelm/core.sock";
  static constexpr char kRequested[] = "guardian_path_recovery_requested reason=underlay_changed generation=";
  // The Mac's owner in the configuration: `trelm reconnect` runs as this user.
  static constexpr char kOwner[] = "daemon";
  static constexpr int kOwnerUID = 1;

  // One physical link of the client: its veth end and the gateway at the far end.
  struct Link {
    std::string client_end;
    std::string server_end;
    std::string client_ip;
    std::string gateway;
  };

  void SetUp() override {
    testsupport::SkipUnlessRoot();
    if (IsSkipped()) return;
    for (const char* tool : {"ss-server", "tcpdump", "openssl", "dnsmasq", "curl"}) {
      if (!base::LookPath(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    auto server = NetNamespace::Create();
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    ASSERT_TRUE(server_->Exec({"sysctl", "-qw", "net.ipv6.conf.default.disable_ipv6=1"}));
    auto client = MakeCoreClientNamespace();
    ASSERT_TRUE(client) << client.error().message();
    client_ = std::move(*client);
    ASSERT_TRUE(client_->Exec({"sysctl", "-qw", "net.ipv6.conf.default.disable_ipv6=1"}));
    const std::string octet = std::to_string(::getpid() % 250 + 1);
    const std::string tag = std::to_string(::getpid() % 100000);
    first_ = {"uoa" + tag, "usa" + tag, "10.241." + octet + ".1", "10.241." + octet + ".2"};
    second_ = {"uob" + tag, "usb" + tag, "10.242." + octet + ".1", "10.242." + octet + ".2"};
    for (const Link* link : {&first_, &second_}) {
      ASSERT_TRUE(client_->AddVeth({.name = link->client_end, .address = link->client_ip + "/24"},
                                   {.name = link->server_end, .address = link->gateway + "/24"},
                                   server_.get()));
    }
    // The proxy server and everything behind it sit on the server's own addresses, reached
    // through whichever link carries the default route.
    server_ip_ = "198.18." + octet + ".10";
    web_ip_ = "93.184.216.34";
    for (const std::string& address : {server_ip_, web_ip_, std::string("1.1.1.1")}) {
      ASSERT_TRUE(server_->Exec({"ip", "addr", "add", address + "/32", "dev", "lo"}));
    }
    ASSERT_TRUE(client_->Exec({"ip", "route", "add", "default", "via", first_.gateway, "dev",
                               first_.client_end}));
    StartServerSide();
    config_ = dir_.Join("config.yaml");
    ASSERT_TRUE(base::WriteFileAtomic(
        config_, "server: \"" + ShadowsocksLink(kSSMethod, kSecret, server_ip_, kSSPort) +
                     "\"\nglobal: true\nsingbox_bin: " TRELM_SINGBOX_STANDIN_PATH "\nowner_uid: " +
                     std::to_string(kOwnerUID) + "\ndns:\n  china: \"" + server_ip_ + ":53\"\n"));
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_TRUE(base::WriteFileAtomic(resolv_, "nameserver " + server_ip_ + "\n", {.mode = 0644}));
    StartPIDNamespace();
  }

  void TearDown() override {
    StopTraffic();
    captures_.clear();
    // Ending the namespace's first process ends the Guardian, the Core and its proxy core.
    pid_ns_.reset();
  }

  void StartServerSide() {
    ASSERT_TRUE(MakeProbeCertificate(dir_));
    ASSERT_TRUE(base::MkdirAll(dir_.Join("www"), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("www/index.html"), "hello through the tunnel\n"));
    peers_ = std::make_unique<Peers>(*server_);
    peers_->Serve(ShadowsocksServer(server_ip_, kSSPort, kSecret, {"-d", server_ip_}));
    peers_->Serve(ProbeServer(dir_, "1.1.1.1:443"));
    peers_->Serve({"python3", "-m", "http.server", std::to_string(kWebPort), "--bind", web_ip_,
                   "--directory", dir_.Join("www")});
    peers_->Serve({"dnsmasq", "-k", "--no-resolv", "--no-hosts", "--bind-interfaces",
                   "--listen-address=" + server_ip_, "--address=/web.test/" + web_ip_,
                   "--pid-file="});
    for (const auto& [ip, port] :
         std::vector<std::pair<std::string, int>>{{server_ip_, kSSPort}, {web_ip_, kWebPort}}) {
      ASSERT_TRUE(WaitUntil([&] { return Accepts(*client_, ip, port); },
                                 kPeerListenLimit))
          << ip;
    }
    // The probes' connections are over before any capture starts: a peer that closes its side
    // late (on a loaded machine) would send its FIN to the client's physical address then.
    for (const std::string& ip : {server_ip_, web_ip_}) {
      ASSERT_TRUE(WaitUntil([&] { return NoProbeConnectionTo(ip); }, kPeerListenLimit)) << ip;
    }
  }

  bool NoProbeConnectionTo(const std::string& ip) {
    auto open = client_->Run({.path = "bash",
                              .args = {"-c", "[ -z \"$(ss -Htn state established state fin-wait-1 state fin-wait-2 "
                                             "state close-wait state last-ack state closing dst " + ip + ")\" ]"}},
                             std::chrono::seconds(2));
    return open && open->Success();
  }

  // A reaping init as the first process of a PID namespace inside the client namespace, with
  // the client's resolver configuration a file of the test's own in its mount namespace.
  void StartPIDNamespace() {
    auto pid_ns = PidNamespace::Start(*client_);
    ASSERT_TRUE(pid_ns) << pid_ns.error().message();
    pid_ns_ = std::move(*pid_ns);
    // The Core's log goes to /var/log: a folder of this namespace's own.
    auto log_folder = pid_ns_->MountTmpfs("/var/log");
    ASSERT_TRUE(log_folder) << log_folder.error().message();
    FollowResolverFile();
  }

  // The client's /etc/resolv.conf bound to the file the stand-in wrote last.
  void FollowResolverFile() {
    auto bound = pid_ns_->BindResolverFile(resolv_);
    ASSERT_TRUE(bound) << bound.error().message();
  }

  base::ProcessSpec Inside(std::vector<std::string> argv) const {
    base::ProcessSpec spec = pid_ns_->Enter(std::move(argv));
    spec.env_add = {"TRELM_MACOS_STANDIN=" TRELM_MACOS_STANDIN_PATH,
                    "TRELM_STANDIN_STATE_DIR=" + dir_.Join("standin"),
                    "TRELM_STANDIN_RESOLV_CONF=" + resolv_};
    return spec;
  }
  base::Result<base::ProcessResult> RunInside(std::vector<std::string> argv,
                                              std::chrono::milliseconds limit = 30s) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
    auto ran = base::RunProcess(ctx, Inside(std::move(argv)).Combined());
    cancel();
    return ran;
  }
  std::string InsideOutput(std::vector<std::string> argv) {
    auto ran = RunInside(std::move(argv));
    return ran ? ran->output : "";
  }
  bool InsideSucceeds(std::vector<std::string> argv) {
    auto ran = RunInside(std::move(argv));
    return ran && ran->Success();
  }

  // curl on a unix socket: the HTTP status code, then the body.
  std::pair<int, std::string> Curl(const std::string& socket, const std::string& method,
                                   const std::string& target, std::chrono::seconds limit = 90s) {
    auto ran = RunInside({"curl", "-sS", "--max-time", std::to_string(limit.count()),
                          "--unix-socket", socket, "-X", method, "-w", "\n%{http_code}",
                          "http://local" + target},
                         limit + 5s);
    if (!ran) return {0, ran.error().message()};
    const auto last = ran->output.rfind('\n');
    if (last == std::string::npos) return {0, ran->output};
    return {std::atoi(ran->output.c_str() + last + 1), ran->output.substr(0, last)};
  }
  // A JSON body posted to the Guardian as `user`: the HTTP status code, then the body.
  std::pair<int, std::string> PostAs(const std::string& user, const std::string& target,
                                     const std::string& body) {
    auto ran = RunInside({"runuser", "-u", user, "--", "curl", "-sS", "--max-time", "20", "--unix-socket",
                          kGuardianSocket, "-X", "POST", "-H", "Content-Type: application/json",
                          "--data-binary", body, "-w", "\n%{http_code}", "http://local" + target},
                         25s);
    if (!ran) return {0, ran.error().message()};
    const auto last = ran->output.rfind('\n');
    if (last == std::string::npos) return {0, ran->output};
    return {std::atoi(ran->output.c_str() + last + 1), ran->output.substr(0, last)};
  }
  // The Guardian's published recovery, as GET /v1/recoveries/current gives it.
  nlohmann::json CurrentRecovery() {
    auto [code, body] = Curl(kGuardianSocket, "GET", "/v1/recoveries/current", 10s);
    auto parsed = nlohmann::json::parse(body, nullptr, false);
    return code == 200 && parsed.is_object() ? parsed : nlohmann::json::object();
  }
  // The Guardian's socket as this process reaches it: through the PID namespace's root.
  std::string GuardianSocketFromHere() const {
    std::error_code failed;
    const auto run = std::filesystem::canonical("/var/run", failed);
    return fmt::format("/proc/{}/root{}/trelm/guardian.sock", pid_ns_->init(),
                       failed ? "/var/run" : run.string());
  }
  std::string GuardianPID() {
    return std::string(base::TrimSpace(InsideOutput({"pgrep", "-o", "-f", "^" TRELM_EXE_PATH " guardian"})));
  }
  // Protection on through the Guardian, with the observer watching and a page through the tunnel.
  void ProtectAndWatch() {
    auto up = Curl(kGuardianSocket, "POST", "/v1/up");
    ASSERT_EQ(up.first, 200) << up.second << GuardianLog() << CoreLog();
    ASSERT_TRUE(WaitUntil(
        [&] { return GuardianLog().find("guardian_network_observer_watching generation=") != std::string::npos; },
        10s))
        << GuardianLog();
    FollowResolverFile();
    ASSERT_EQ(FetchPage(), "hello through the tunnel\n") << CoreLog();
  }
  // The second link carries the default route and the first one is down.
  void MoveToTheSecondLink() {
    ASSERT_TRUE(client_->Exec({"ip", "route", "replace", "default", "via", second_.gateway, "dev",
                               second_.client_end}));
    ASSERT_TRUE(client_->Exec({"ip", "link", "set", first_.client_end, "down"}));
  }
  // The second gateway answers whatever comes over the second link as a router without a
  // route to the server does, at once and every time: "host unreachable".
  void CutTheSecondLinkOffTheServer() {
    ASSERT_TRUE(server_->Exec({"sysctl", "-qw", "net.ipv4.icmp_ratelimit=0"}));
    ASSERT_TRUE(server_->Exec({"nft", "add", "table", "inet", "trelmtest_cut"}));
    ASSERT_TRUE(server_->Exec({"nft", "add", "chain", "inet", "trelmtest_cut", "input",
                               "{ type filter hook input priority 0 ; }"}));
    ASSERT_TRUE(server_->Exec({"nft", "add", "rule", "inet", "trelmtest_cut", "input", "iifname",
                               second_.server_end, "reject", "with", "icmpx", "type", "host-unreachable"}));
  }
  void ReconnectTheSecondLinkToTheServer() {
    ASSERT_TRUE(server_->Exec({"nft", "delete", "table", "inet", "trelmtest_cut"}));
  }
  // The Guardian ended as launchd ends it (protection already off), the first link back, and
  // then the tables as `before` and nothing on either link but the proxy server.
  void StopAndCompare(const std::string& before) {
    const std::string pid = GuardianPID();
    ASSERT_FALSE(pid.empty());
    ASSERT_TRUE(InsideSucceeds({"kill", "-TERM", pid}));
    EXPECT_EQ(guardian_->Wait().exit_code, 0) << GuardianLog();
    ASSERT_TRUE(client_->Exec({"ip", "link", "set", first_.client_end, "up"}));
    for (auto& capture : captures_) EXPECT_TRUE(capture->Stop()) << capture->Messages();
    ASSERT_TRUE(client_->Exec({"ip", "route", "replace", "default", "via", first_.gateway, "dev",
                               first_.client_end}));
    EXPECT_EQ(Tables(), before) << GuardianLog() << CoreLog();
    for (auto& capture : captures_) {
      EXPECT_THAT(capture->Packets("not arp and not host " + server_ip_), testing::IsEmpty())
          << GuardianLog() << CoreLog();
    }
  }
  std::string Protection() {
    auto [code, body] = Curl(kGuardianSocket, "GET", "/v1/status", 10s);
    auto parsed = nlohmann::json::parse(body, nullptr, false);
    return code == 200 && parsed.is_object() ? parsed.value("protection_state", "") : "";
  }
  // The Core's own record of its last path recovery.
  nlohmann::json CoreRecovery() {
    auto [code, body] = Curl(kCoreSocket, "GET", "/v0/path-recovery", 10s);
    auto parsed = nlohmann::json::parse(body, nullptr, false);
    return code == 200 && parsed.is_object() ? parsed : nlohmann::json::object();
  }
  std::string FetchPage() {
    auto page = RunInside({"curl", "-sS", "--max-time", "10",
                           "http://web.test:" + std::to_string(kWebPort) + "/"});
    return page ? page->output : page.error().message();
  }

  // Downloads of a 1 MiB page from the web server, each after a DNS look-up of its own, one
  // after another until StopTraffic: what the captures must never see outside the tunnel
  // while the path under it changes.
  void StartTraffic() {
    ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("www/large.bin"), std::string(1 << 20, 'x'), {.mode = 0644}));
    const std::string loop = "while [ ! -e " + dir_.Join("traffic.stop") +
                             " ]; do curl -s -o /dev/null --max-time 5 -w '%{http_code}\\n' http://web.test:" +
                             std::to_string(kWebPort) + "/large.bin >> " + dir_.Join("traffic.codes") +
                             "; sleep 0.1; done";
    auto started = base::Process::Start(base::Context::Background(), Inside({"sh", "-c", loop}));
    ASSERT_TRUE(started) << started.error().message();
    traffic_ = std::move(*started);
  }
  // Ends the downloads (before protection goes off) and gives the number that completed. A
  // test can end a few seconds after the path settled, before a busy machine finished one
  // download, so it gives them time for one to complete first.
  int StopTraffic() {
    if (!traffic_) return 0;
    (void)WaitUntil([&] { return CompletedDownloads() > 0; }, 30s);
    (void)base::WriteFileAtomic(dir_.Join("traffic.stop"), "");
    traffic_->Wait();
    traffic_.reset();
    return CompletedDownloads();
  }
  int CompletedDownloads() {
    int completed = 0;
    const std::string codes = base::ReadFile(dir_.Join("traffic.codes")).value_or("");
    for (std::string_view code : base::Split(codes, "\n")) {
      if (code == "200") ++completed;
    }
    return completed;
  }

  void StartGuardian() {
    base::ProcessSpec spec = Inside({TRELM_EXE_PATH, "guardian", "--config", config_,
                                     "--log-file", "/var/lib/trelm/guardian.log"});
    spec.env_add.insert(spec.env_add.end(), guardian_env_.begin(), guardian_env_.end());
    spec.stdout_to = base::Output::Lines([this](std::string_view l) { guardian_log_.Add(l); });
    spec.stderr_to = base::Output::Lines([this](std::string_view l) { guardian_log_.Add(l); });
    auto started = base::Process::Start(base::Context::Background(), std::move(spec));
    ASSERT_TRUE(started) << started.error().message();
    guardian_ = std::move(*started);
    ASSERT_TRUE(WaitUntil(
        [&] { return Curl(kGuardianSocket, "GET", "/v1/status", 5s).first == 200; }, 30s))
        << GuardianLog();
  }
  std::string GuardianLog() {
    return InsideOutput({"cat", "/var/lib/trelm/guardian.log"}) + guardian_log_.Text();
  }
  std::string CoreLog() { return InsideOutput({"cat", "/var/log/trelm.log"}); }
  // The generations the Guardian asked the Core to recover for, in order.
  std::vector<std::string> Requested() {
    std::vector<std::string> out;
    // The log is read while the Guardian writes it: a last line without its end may be half
    // written, so only whole lines count.
    const std::string log = InsideOutput({"cat", "/var/lib/trelm/guardian.log"});
    const std::string_view whole(log.data(), log.rfind('\n') + 1);
    for (std::string_view line : base::Split(whole, "\n")) {
      const auto at = line.find(kRequested);
      if (at != std::string_view::npos) {
        out.emplace_back(base::TrimSpace(line.substr(at + std::string_view(kRequested).size())));
      }
    }
    return out;
  }
  // Waits until the Guardian has asked `n` recoveries in all and the Core's last one, for the
  // last generation asked, succeeded.
  void WaitForRecovery(std::size_t n) {
    ASSERT_TRUE(WaitUntil([&] { return Requested().size() >= n; }, 20s)) << GuardianLog();
    const std::string generation = Requested().back();
    nlohmann::json last;
    ASSERT_TRUE(WaitUntil(
        [&] {
          last = CoreRecovery();
          return last.value("generation", "") == generation &&
                 last.value("state", "") == "succeeded";
        },
        40s))
        << last.dump() << GuardianLog() << CoreLog();
  }

  std::string Tables() { return testsupport::RoutingTables(*client_); }

  // The Guardian's own record of the recovery for `generation`: one attempt that succeeded,
  // shown by `trelm status --json` beside protection "protected", and its outcome line.
  void ExpectGuardianRecovered(const std::string& generation) {
    nlohmann::json status;
    ASSERT_TRUE(WaitUntil(
        [&] {
          status = nlohmann::json::parse(InsideOutput({TRELM_EXE_PATH, "status", "--json"}), nullptr, false);
          return status.is_object() && status.contains("recovery") &&
                 status["recovery"].value("state", "") == "succeeded";
        },
        20s))
        << status.dump() << GuardianLog();
    EXPECT_EQ(status.value("protection_state", ""), "protected") << status.dump();
    const nlohmann::json& recovery = status["recovery"];
    EXPECT_EQ(recovery.value("reason", ""), "underlay_changed") << recovery.dump();
    EXPECT_EQ(recovery.value("generation", ""), generation) << recovery.dump();
    EXPECT_EQ(recovery.value("attempt", 0), 1) << recovery.dump();
    EXPECT_EQ(status.value("network_generation", ""), generation) << status.dump();
    const std::string id = recovery.value("recovery_id", "");
    const std::string log = GuardianLog();
    const std::string line = std::string("network_recovery {\"recovery_id\":\"") + id +
                             "\",\"generation\":\"" + generation +
                             "\",\"reason\":\"underlay_changed\",\"state\":\"succeeded\",";
    const auto at = log.find(line);
    ASSERT_NE(at, std::string::npos) << log;
    const std::string rest = log.substr(at + line.size(), log.find('\n', at) - at - line.size());
    EXPECT_THAT(rest, testing::MatchesRegex(R"re("stage":"[a-z_]+","attempt":1,"duration_ms":[0-9]+,"error_code":""\})re"));
  }

  // The Guardian's "network_recovery" outcome records, in the order written.
  std::vector<nlohmann::json> RecoveryOutcomes() {
    std::vector<nlohmann::json> out;
    constexpr std::string_view kPrefix = "network_recovery {";
    const std::string log = InsideOutput({"cat", "/var/lib/trelm/guardian.log"});
    for (std::string_view line : base::Split(log, "\n")) {
      const auto at = line.find(kPrefix);
      if (at == std::string_view::npos) continue;
      auto record = nlohmann::json::parse(line.substr(at + kPrefix.size() - 1), nullptr, false);
      if (record.is_object()) out.push_back(std::move(record));
    }
    return out;
  }

  // Whether the Guardian stored a problem report of a failed recovery.
  bool RecoveryIncidentStored() {
    return InsideOutput({"cat", "/var/lib/trelm/guardian.log"}).find("guardian_report_stored signature=recovery:") !=
           std::string::npos;
  }

  void StartCapture(const std::string& device) {
    auto started = testsupport::PhysicalCapture::Start(*client_, device, dir_.Join(device + ".pcap"));
    ASSERT_TRUE(started) << started.error().message();
    captures_.push_back(std::move(*started));
  }

  base::TempDir dir_;
  std::string resolv_ = dir_.Join("resolv.conf");
  std::unique_ptr<NetNamespace> server_;
  std::unique_ptr<NetNamespace> client_;
  std::unique_ptr<Peers> peers_;
  std::unique_ptr<PidNamespace> pid_ns_;
  std::unique_ptr<base::Process> guardian_;
  std::unique_ptr<base::Process> traffic_;
  LineLog guardian_log_;
  // More of the Guardian's environment ("NAME=value"), which its Core inherits.
  std::vector<std::string> guardian_env_;
  Link first_;
  Link second_;
  std::string server_ip_;
  std::string web_ip_;
  std::string config_;
  // One capture per physical link: links[0] is the first link's, [1] the second's.
  std::vector<std::unique_ptr<testsupport::PhysicalCapture>> captures_;
};

}  // namespace trelm::e2e
