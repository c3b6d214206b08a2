// The Guardian's underlay observer under a real `trelm guardian` protecting a client that has
// two physical links into the server namespace: the default route moved from the first link's
// gateway to the second's, and the first link taken down, leads to one path-recovery request
// of the Core per quiet window, and the tunnel carries again. A capture on each physical veth
// for the whole test sees nothing but the proxy server, and the routing tables and rules are
// given back byte for byte once protection is off and the first link is back.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

namespace trelm {
namespace {

using namespace std::chrono_literals;
using e2e::LineLog;
using testing::HasSubstr;
using testsupport::NetNamespace;

constexpr char kSecret[] = "underlay-observer-secret";
constexpr int kWebPort = 8080;
constexpr char kGuardianSocket[] = "/var/run/trelm/guardian.sock";
constexpr char kCoreSocket[] = "/var/run/trelm/core.sock";
constexpr char kRequested[] = "guardian_path_recovery_requested reason=underlay_changed generation=";
// The Mac's owner in the configuration: `trelm reconnect` runs as this user.
constexpr char kOwner[] = "daemon";
constexpr int kOwnerUID = 1;

// One physical link of the client: its veth end and the gateway at the far end.
struct Link {
  std::string client_end;
  std::string server_end;
  std::string client_ip;
  std::string gateway;
};

class UnderlayObserverTest : public testing::Test {
 protected:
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
    auto client = e2e::MakeCoreClientNamespace();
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
        config_, "server: \"" + e2e::ShadowsocksLink(e2e::kSSMethod, kSecret, server_ip_, e2e::kSSPort) +
                     "\"\nglobal: true\nsingbox_bin: " TRELM_SINGBOX_STANDIN_PATH "\nowner_uid: " +
                     std::to_string(kOwnerUID) + "\ndns:\n  china: \"" + server_ip_ + ":53\"\n"));
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_TRUE(base::WriteFileAtomic(resolv_, "nameserver " + server_ip_ + "\n", {.mode = 0644}));
    StartPIDNamespace();
  }

  void TearDown() override {
    captures_.clear();
    // Ending the namespace's first process ends the Guardian, the Core and its proxy core.
    pid_ns_.reset();
  }

  void StartServerSide() {
    ASSERT_TRUE(e2e::MakeProbeCertificate(dir_));
    ASSERT_TRUE(base::MkdirAll(dir_.Join("www"), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("www/index.html"), "hello through the tunnel\n"));
    peers_ = std::make_unique<e2e::Peers>(*server_);
    peers_->Serve(e2e::ShadowsocksServer(server_ip_, e2e::kSSPort, kSecret, {"-d", server_ip_}));
    peers_->Serve(e2e::ProbeServer(dir_, "1.1.1.1:443"));
    peers_->Serve({"python3", "-m", "http.server", std::to_string(kWebPort), "--bind", web_ip_,
                   "--directory", dir_.Join("www")});
    peers_->Serve({"dnsmasq", "-k", "--no-resolv", "--no-hosts", "--bind-interfaces",
                   "--listen-address=" + server_ip_, "--address=/web.test/" + web_ip_,
                   "--pid-file="});
    for (const auto& [ip, port] :
         std::vector<std::pair<std::string, int>>{{server_ip_, e2e::kSSPort}, {web_ip_, kWebPort}}) {
      ASSERT_TRUE(e2e::WaitUntil([&] { return e2e::Accepts(*client_, ip, port); },
                                 e2e::kPeerListenLimit))
          << ip;
    }
    // The probes' connections are over before any capture starts: a peer that closes its side
    // late (on a loaded machine) would send its FIN to the client's physical address then.
    for (const std::string& ip : {server_ip_, web_ip_}) {
      ASSERT_TRUE(e2e::WaitUntil([&] { return NoProbeConnectionTo(ip); }, e2e::kPeerListenLimit)) << ip;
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
    auto pid_ns = e2e::PidNamespace::Start(*client_);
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

  void StartGuardian() {
    base::ProcessSpec spec = Inside({TRELM_EXE_PATH, "guardian", "--config", config_,
                                     "--log-file", "/var/lib/trelm/guardian.log"});
    spec.stdout_to = base::Output::Lines([this](std::string_view l) { guardian_log_.Add(l); });
    spec.stderr_to = base::Output::Lines([this](std::string_view l) { guardian_log_.Add(l); });
    auto started = base::Process::Start(base::Context::Background(), std::move(spec));
    ASSERT_TRUE(started) << started.error().message();
    guardian_ = std::move(*started);
    ASSERT_TRUE(e2e::WaitUntil(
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
    ASSERT_TRUE(e2e::WaitUntil([&] { return Requested().size() >= n; }, 20s)) << GuardianLog();
    const std::string generation = Requested().back();
    nlohmann::json last;
    ASSERT_TRUE(e2e::WaitUntil(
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
    ASSERT_TRUE(e2e::WaitUntil(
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

  void StartCapture(const std::string& device) {
    auto started = testsupport::PhysicalCapture::Start(*client_, device, dir_.Join(device + ".pcap"));
    ASSERT_TRUE(started) << started.error().message();
    captures_.push_back(std::move(*started));
  }

  base::TempDir dir_;
  std::string resolv_ = dir_.Join("resolv.conf");
  std::unique_ptr<NetNamespace> server_;
  std::unique_ptr<NetNamespace> client_;
  std::unique_ptr<e2e::Peers> peers_;
  std::unique_ptr<e2e::PidNamespace> pid_ns_;
  std::unique_ptr<base::Process> guardian_;
  LineLog guardian_log_;
  Link first_;
  Link second_;
  std::string server_ip_;
  std::string web_ip_;
  std::string config_;
  // One capture per physical link: links[0] is the first link's, [1] the second's.
  std::vector<std::unique_ptr<testsupport::PhysicalCapture>> captures_;
};

TEST_F(UnderlayObserverTest, AGatewayChangeIsRecoveredOncePerQuietWindowWithoutLeaking) {
  const std::string before = Tables();
  ASSERT_NO_FATAL_FAILURE(StartCapture(first_.client_end));
  ASSERT_NO_FATAL_FAILURE(StartCapture(second_.client_end));
  StartGuardian();
  auto up = Curl(kGuardianSocket, "POST", "/v1/up");
  ASSERT_EQ(up.first, 200) << up.second << GuardianLog() << CoreLog();
  ASSERT_TRUE(e2e::WaitUntil(
      [&] { return GuardianLog().find("guardian_network_observer_watching generation=") !=
                   std::string::npos; },
      10s))
      << GuardianLog();
  FollowResolverFile();
  ASSERT_EQ(FetchPage(), "hello through the tunnel\n") << CoreLog();
  EXPECT_TRUE(Requested().empty()) << "the starting network is not reported";

  // The default route moves to the second link's gateway and the first link goes down, with a
  // few more route changes on the new link in the same second: one request.
  ASSERT_TRUE(client_->Exec({"ip", "route", "replace", "default", "via", second_.gateway, "dev",
                             second_.client_end}));
  ASSERT_TRUE(client_->Exec({"ip", "link", "set", first_.client_end, "down"}));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client_->Exec({"ip", "route", "add", "192.0.2.0/24", "via", second_.gateway}));
    ASSERT_TRUE(client_->Exec({"ip", "route", "del", "192.0.2.0/24"}));
  }
  WaitForRecovery(1);
  if (HasFatalFailure()) return;
  EXPECT_EQ(FetchPage(), "hello through the tunnel\n") << CoreLog();
  const std::string first_generation = Requested().back();
  ExpectGuardianRecovered(first_generation);

  // A second address on the new link is a new network state: a second window, one request.
  const std::string other_ip = second_.client_ip.substr(0, second_.client_ip.size() - 1) + "3";
  ASSERT_TRUE(client_->Exec({"ip", "addr", "add", other_ip + "/24", "dev", second_.client_end}));
  WaitForRecovery(2);
  if (HasFatalFailure()) return;
  EXPECT_EQ(FetchPage(), "hello through the tunnel\n") << CoreLog();
  // Well past the quiet window of the last change, nothing more was asked.
  std::this_thread::sleep_for(2500ms);
  const auto requested = Requested();
  ASSERT_EQ(requested.size(), 2u) << GuardianLog();
  EXPECT_NE(requested[0], requested[1]);
  EXPECT_EQ(CoreRecovery().value("recovery_id", ""), "recovery-2") << CoreRecovery().dump();

  auto down = Curl(kGuardianSocket, "POST", "/v1/down");
  ASSERT_EQ(down.first, 200) << down.second << GuardianLog();
  const std::string guardian_pid(
      base::TrimSpace(InsideOutput({"pgrep", "-o", "-f", "^" TRELM_EXE_PATH " guardian"})));
  ASSERT_FALSE(guardian_pid.empty());
  ASSERT_TRUE(InsideSucceeds({"kill", "-TERM", guardian_pid}));
  EXPECT_EQ(guardian_->Wait().exit_code, 0) << GuardianLog();

  // The first link comes back before the captures end: a capture proves itself drained by a
  // frame it sends on its interface.
  ASSERT_TRUE(client_->Exec({"ip", "addr", "del", other_ip + "/24", "dev", second_.client_end}));
  ASSERT_TRUE(client_->Exec({"ip", "link", "set", first_.client_end, "up"}));
  for (auto& capture : captures_) EXPECT_TRUE(capture->Stop()) << capture->Messages();
  ASSERT_TRUE(client_->Exec({"ip", "route", "replace", "default", "via", first_.gateway, "dev",
                             first_.client_end}));
  EXPECT_EQ(Tables(), before) << GuardianLog() << CoreLog();
  // The second link's gateway is first resolved when the tunnel moves to it: its address
  // resolution carries nothing of the user's, every other packet not to the server is a leak.
  for (auto& capture : captures_) {
    EXPECT_THAT(capture->Packets("not arp and not host " + server_ip_), testing::IsEmpty())
        << GuardianLog() << CoreLog();
    EXPECT_THAT(capture->Packets("host " + server_ip_ + " and tcp port " + std::to_string(e2e::kSSPort)),
                testing::Not(testing::IsEmpty()))
        << "the tunnel ran over each link in turn";
  }
}

// The server answers nothing over the second link for a while after the default route moved
// to it: the Guardian's recovery fails while the Core cannot reach the server and is tried
// again under the same ID until the link carries, without a packet outside the tunnel.
TEST_F(UnderlayObserverTest, ARecoveryIsRetriedUntilTheNewLinkReachesTheServer) {
  const std::string before = Tables();
  ASSERT_NO_FATAL_FAILURE(StartCapture(first_.client_end));
  ASSERT_NO_FATAL_FAILURE(StartCapture(second_.client_end));
  StartGuardian();
  auto up = Curl(kGuardianSocket, "POST", "/v1/up");
  ASSERT_EQ(up.first, 200) << up.second << GuardianLog() << CoreLog();
  ASSERT_TRUE(e2e::WaitUntil(
      [&] { return GuardianLog().find("guardian_network_observer_watching generation=") != std::string::npos; },
      10s))
      << GuardianLog();
  FollowResolverFile();
  ASSERT_EQ(FetchPage(), "hello through the tunnel\n") << CoreLog();

  // Replies to the client's second address are dropped silently, so nothing but the client's
  // own tries to reach the server shows on the link.
  const std::vector<std::string> drop = {"ip", "route", "add", "blackhole", second_.client_ip + "/32"};
  ASSERT_TRUE(server_->Exec(drop));
  ASSERT_TRUE(client_->Exec({"ip", "route", "replace", "default", "via", second_.gateway, "dev",
                             second_.client_end}));
  ASSERT_TRUE(client_->Exec({"ip", "link", "set", first_.client_end, "down"}));
  std::vector<nlohmann::json> outcomes;
  ASSERT_TRUE(e2e::WaitUntil(
      [&] {
        outcomes = RecoveryOutcomes();
        return !outcomes.empty() && outcomes.back().value("state", "") == "failed";
      },
      90s))
      << GuardianLog() << CoreLog();
  const std::string id = outcomes.back().value("recovery_id", "");
  EXPECT_EQ(outcomes.back().value("reason", ""), "underlay_changed");
  EXPECT_NE(outcomes.back().value("error_code", ""), "") << outcomes.back().dump();
  ASSERT_TRUE(server_->Exec({"ip", "route", "del", "blackhole", second_.client_ip + "/32"}));
  ASSERT_TRUE(e2e::WaitUntil(
      [&] {
        outcomes = RecoveryOutcomes();
        return outcomes.back().value("state", "") == "succeeded";
      },
      90s))
      << GuardianLog() << CoreLog();
  // Every attempt was the same recovery's, numbered one after the other.
  std::int64_t attempt = 0;
  for (const auto& outcome : outcomes) {
    EXPECT_EQ(outcome.value("recovery_id", ""), id) << outcome.dump();
    EXPECT_EQ(outcome.value("attempt", 0), ++attempt) << outcome.dump();
  }
  EXPECT_GE(attempt, 2);
  auto current = Curl(kGuardianSocket, "GET", "/v1/recoveries/current", 10s);
  auto snapshot = nlohmann::json::parse(current.second, nullptr, false);
  ASSERT_TRUE(snapshot.is_object()) << current.second;
  EXPECT_EQ(snapshot.value("state", ""), "succeeded") << current.second;
  EXPECT_EQ(snapshot.value("recovery_id", ""), id) << current.second;
  EXPECT_EQ(Protection(), "protected") << GuardianLog();
  EXPECT_EQ(FetchPage(), "hello through the tunnel\n") << CoreLog();

  auto down = Curl(kGuardianSocket, "POST", "/v1/down");
  ASSERT_EQ(down.first, 200) << down.second << GuardianLog();
  const std::string guardian_pid(
      base::TrimSpace(InsideOutput({"pgrep", "-o", "-f", "^" TRELM_EXE_PATH " guardian"})));
  ASSERT_FALSE(guardian_pid.empty());
  ASSERT_TRUE(InsideSucceeds({"kill", "-TERM", guardian_pid}));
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

// SIGTERM while a recovery keeps failing: the retry wait (or the attempt in flight) is cut
// short, no further attempt runs and the Guardian is gone within two seconds; a new Guardian
// then turns protection off and nothing leaked on either link.
TEST_F(UnderlayObserverTest, SigtermWhileARecoveryIsRetriedEndsItAtOnce) {
  const std::string before = Tables();
  ASSERT_NO_FATAL_FAILURE(StartCapture(first_.client_end));
  ASSERT_NO_FATAL_FAILURE(StartCapture(second_.client_end));
  StartGuardian();
  auto up = Curl(kGuardianSocket, "POST", "/v1/up");
  ASSERT_EQ(up.first, 200) << up.second << GuardianLog() << CoreLog();
  ASSERT_TRUE(e2e::WaitUntil(
      [&] { return GuardianLog().find("guardian_network_observer_watching generation=") != std::string::npos; },
      10s))
      << GuardianLog();
  ASSERT_TRUE(server_->Exec({"ip", "route", "add", "blackhole", second_.client_ip + "/32"}));
  ASSERT_TRUE(client_->Exec({"ip", "route", "replace", "default", "via", second_.gateway, "dev",
                             second_.client_end}));
  ASSERT_TRUE(client_->Exec({"ip", "link", "set", first_.client_end, "down"}));
  std::vector<nlohmann::json> outcomes;
  ASSERT_TRUE(e2e::WaitUntil(
      [&] {
        outcomes = RecoveryOutcomes();
        return !outcomes.empty() && outcomes.back().value("state", "") == "failed";
      },
      90s))
      << GuardianLog() << CoreLog();
  const std::size_t seen = outcomes.size();
  const std::string guardian_pid(
      base::TrimSpace(InsideOutput({"pgrep", "-o", "-f", "^" TRELM_EXE_PATH " guardian"})));
  ASSERT_FALSE(guardian_pid.empty());
  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_TRUE(InsideSucceeds({"kill", "-TERM", guardian_pid}));
  EXPECT_EQ(guardian_->Wait().exit_code, 0) << GuardianLog();
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 2s) << GuardianLog();
  // At most the attempt that was running when the signal came ends, cancelled.
  outcomes = RecoveryOutcomes();
  ASSERT_LE(outcomes.size(), seen + 1) << GuardianLog();
  if (outcomes.size() == seen + 1) {
    EXPECT_EQ(outcomes.back().value("error_code", ""), "recovery_canceled") << outcomes.back().dump();
  }

  ASSERT_TRUE(server_->Exec({"ip", "route", "del", "blackhole", second_.client_ip + "/32"}));
  StartGuardian();
  auto down = Curl(kGuardianSocket, "POST", "/v1/down");
  ASSERT_EQ(down.first, 200) << down.second << GuardianLog();
  const std::string next_pid(
      base::TrimSpace(InsideOutput({"pgrep", "-o", "-f", "^" TRELM_EXE_PATH " guardian"})));
  ASSERT_FALSE(next_pid.empty());
  ASSERT_TRUE(InsideSucceeds({"kill", "-TERM", next_pid}));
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

// `trelm reconnect` as the owner: while protection is off the recovery is recorded as ignored
// and the command fails; after the gateway changed it asks the Guardian's path recovery, which
// the Core carries out, follows it to its end and prints its two lines; the page loads through the tunnel after it,
// nothing leaks on either link and the tables come back byte for byte.
TEST_F(UnderlayObserverTest, ReconnectAfterTheGatewayChangedRecoversThePathAsTheOwner) {
  const std::string before = Tables();
  ASSERT_NO_FATAL_FAILURE(StartCapture(first_.client_end));
  ASSERT_NO_FATAL_FAILURE(StartCapture(second_.client_end));
  StartGuardian();
  const auto reconnect = [&] {
    auto ran = RunInside({"runuser", "-u", kOwner, "--", TRELM_EXE_PATH, "reconnect"}, 100s);
    EXPECT_TRUE(ran) << ran.error().message();
    return ran ? *ran : base::ProcessResult{};
  };
  const auto off = reconnect();
  EXPECT_FALSE(off.Success()) << off.output;
  EXPECT_THAT(off.output, HasSubstr("recovery was not started: off")) << GuardianLog();

  auto up = Curl(kGuardianSocket, "POST", "/v1/up");
  ASSERT_EQ(up.first, 200) << up.second << GuardianLog() << CoreLog();
  FollowResolverFile();
  ASSERT_EQ(FetchPage(), "hello through the tunnel\n") << CoreLog();

  ASSERT_TRUE(client_->Exec({"ip", "route", "replace", "default", "via", second_.gateway, "dev",
                             second_.client_end}));
  ASSERT_TRUE(client_->Exec({"ip", "link", "set", first_.client_end, "down"}));
  // The observer's own recovery has done the Core's part; the one asked by hand may still
  // wait behind the rest of it.
  WaitForRecovery(1);
  if (HasFatalFailure()) return;
  const auto recovered = reconnect();
  EXPECT_EQ(recovered.exit_code, 0) << recovered.output << GuardianLog() << CoreLog();
  EXPECT_EQ(recovered.output, "• Protection  Reconnecting\n✓ Protection  Reconnected\n")
      << GuardianLog();
  EXPECT_THAT(GuardianLog(), HasSubstr("guardian_path_recovery_requested reason=manual"));
  auto current = Curl(kGuardianSocket, "GET", "/v1/recoveries/current", 10s);
  ASSERT_EQ(current.first, 200) << current.second;
  auto snapshot = nlohmann::json::parse(current.second, nullptr, false);
  ASSERT_TRUE(snapshot.is_object()) << current.second;
  EXPECT_EQ(snapshot.value("state", ""), "succeeded") << current.second;
  EXPECT_EQ(snapshot.value("reason", ""), "manual") << current.second;
  EXPECT_THAT(GuardianLog(), HasSubstr("network_recovery {\"recovery_id\":\"" +
                                       snapshot.value("recovery_id", "") +
                                       "\",\"generation\":\"\",\"reason\":\"manual\",\"state\":\"succeeded\""));
  EXPECT_EQ(FetchPage(), "hello through the tunnel\n") << CoreLog();

  auto down = Curl(kGuardianSocket, "POST", "/v1/down");
  ASSERT_EQ(down.first, 200) << down.second << GuardianLog();
  const std::string guardian_pid(
      base::TrimSpace(InsideOutput({"pgrep", "-o", "-f", "^" TRELM_EXE_PATH " guardian"})));
  ASSERT_FALSE(guardian_pid.empty());
  ASSERT_TRUE(InsideSucceeds({"kill", "-TERM", guardian_pid}));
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
  EXPECT_THAT(captures_[1]->Packets("host " + server_ip_ + " and tcp port " +
                                    std::to_string(e2e::kSSPort)),
              testing::Not(testing::IsEmpty()))
      << "the tunnel ran over the second link after the reconnect";
}

}  // namespace
}  // namespace trelm
