// A rule added through the Guardian's rules route reaches a real running `trelm run` without a
// restart: the Core runs in a client namespace with private /var/run/trelm, its veth leading to
// a server namespace with a real Shadowsocks server and nginx on an address off the client's
// subnet. Through the tunnel nginx sees the Shadowsocks server as its peer; after the direct
// rule it sees the client's own address. The explain route then names the rule set that matched.
// A capture on the physical veth for the whole test sees nothing but the proxy server, and the
// web server only once the direct rule is in place.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/defer.h"
#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/url.h"
#include "coreapi/client.h"
#include "e2e/server_side.h"
#include "e2e/wait_until.h"
#include "guardian/logs/logs_route.h"
#include "guardian/rules/rules_route.h"
#include "pid_namespace.h"
#include "support/netns.h"
#include "support/protection_proof.h"
#include "trelm_test_paths.h"

namespace trelm {
namespace {

using namespace std::chrono_literals;
using testsupport::NetNamespace;

constexpr char kSecret[] = "rule-edit-secret";
constexpr int kTLSPort = 8443;

class RuleEditReloadTest : public testing::Test {
 protected:
  void SetUp() override {
    testsupport::SkipUnlessRoot();
    if (IsSkipped()) return;
    auto server = NetNamespace::Create();
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    auto client = e2e::MakeCoreClientNamespace();
    ASSERT_TRUE(client) << client.error().message();
    client_ = std::move(*client);
    const int tag_number = ::getpid() % 250 + 1;
    const std::string subnet = "10.235." + std::to_string(tag_number) + ".";
    client_ip_ = subnet + "1";
    server_ip_ = subnet + "2";
    // Off the client's subnet, and no private block: by default it goes through the tunnel.
    web_ip_ = "203.0.113." + std::to_string(tag_number);
    const std::string tag = std::to_string(::getpid() % 100000);
    physical_ = "rec" + tag;
    ASSERT_TRUE(client_->AddVeth({.name = physical_, .address = client_ip_ + "/24"},
                                 {.name = "res" + tag, .address = server_ip_ + "/24"}, server_.get()));
    ASSERT_TRUE(client_->Exec({"ip", "route", "add", "default", "via", server_ip_, "dev", physical_}));
    ASSERT_TRUE(server_->Exec({"ip", "addr", "add", web_ip_ + "/32", "dev", "lo"}));
    peers_ = std::make_unique<e2e::Peers>(*server_);
    ASSERT_TRUE(e2e::MakeProbeCertificate(dir_));
    peers_->Serve(e2e::ShadowsocksServer(server_ip_, e2e::kSSPort, kSecret));
    peers_->Serve({"dnsmasq", "-k", "--no-resolv", "--no-hosts", "--bind-interfaces",
                   "--listen-address=" + server_ip_, "--pid-file="});
    peers_->Serve(e2e::ProbeServer(dir_, server_ip_ + ":" + std::to_string(kTLSPort)));
    StartNginx();
    routes_before_ = Routes();
    auto capture = testsupport::PhysicalCapture::Start(*client_, physical_, dir_.Join("physical.pcap"));
    ASSERT_TRUE(capture) << capture.error().message();
    capture_ = std::move(*capture);
  }

  // Now, in the capture's clock (seconds since the epoch).
  static double Now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  }

  // The capture, ended: nothing crossed the physical link but the proxy server's traffic, the
  // kernel's IPv6 link control (the veth has a link-local address) and, from `direct_since` on
  // (when the direct rule went in), the direct fetches of the web server.
  void ExpectNoLeak(double direct_since) {
    ASSERT_TRUE(capture_->Stop()) << capture_->Messages();
    EXPECT_THAT(capture_->LeaksBesideIPv6LinkControl({server_ip_, web_ip_}), testing::IsEmpty());
    const auto direct = capture_->Packets("host " + web_ip_);
    EXPECT_THAT(direct, testing::Not(testing::IsEmpty())) << "the direct fetch crossed the physical link";
    for (const std::string& packet : direct) {
      EXPECT_GE(std::stod(packet), direct_since) << "the web server reached outside the tunnel before the rule";
    }
  }

  void StartNginx() {
    std::filesystem::create_directories(dir_.Join("www"));
    ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("www/index.html"), "hello\n"));
    ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("nginx.conf"), fmt::format(R"(daemon off;
user root;
worker_processes 1;
pid {0}/nginx.pid;
error_log {0}/nginx-error.log;
events {{ worker_connections 64; }}
http {{
  log_format peer '$remote_addr';
  access_log {0}/access.log peer;
  server {{
    listen {1}:80;
    root {0}/www;
  }}
}}
)",
                                                                          dir_.path(), web_ip_)));
    peers_->Serve({"nginx", "-c", dir_.Join("nginx.conf"), "-p", dir_.path()});
    ASSERT_TRUE(e2e::WaitUntil(
        [&] { return server_->Exec({"curl", "-sS", "--max-time", "2", "http://" + web_ip_ + "/"}).has_value(); }, 10s))
        << "nginx does not answer";
  }

  std::string Link() const { return e2e::ShadowsocksLink(e2e::kSSMethod, kSecret, server_ip_, e2e::kSSPort); }

  std::string WriteConfig() {
    const std::string path = dir_.Join("config.yaml");
    EXPECT_TRUE(base::WriteFileAtomic(path, "server: \"" + Link() +
                                                "\"\nglobal: true\nsingbox_bin: " TRELM_SINGBOX_STANDIN_PATH
                                                "\ndns:\n  china: \"" +
                                                server_ip_ + ":53\"\n"));
    return path;
  }

  // Both routing tables and the rules, as protection must leave them.
  std::string Routes() { return testsupport::RoutingTables(*client_); }

  std::unique_ptr<base::Process> StartCore(const std::string& config) {
    base::ProcessSpec spec{.path = TRELM_EXE_PATH,
                           .args = {"run", "-c", config, "--probe", server_ip_ + ":" + std::to_string(kTLSPort),
                                    "--health-timeout", "15s"}};
    spec.env_add = {"TRELM_MACOS_STANDIN=" TRELM_MACOS_STANDIN_PATH};
    spec.stdout_to = base::Output::Lines([this](std::string_view line) { core_log_.Add(line); });
    spec.stderr_to = base::Output::Lines([this](std::string_view line) { core_log_.Add(line); });
    auto started = client_->Start(std::move(spec));
    EXPECT_TRUE(started) << started.error().message();
    return started ? std::move(*started) : nullptr;
  }

  // The Core's socket seen from this process, through the Core's own mount namespace.
  std::string SocketOf(std::int64_t pid) const {
    const std::string path = std::filesystem::canonical("/var/run").string() + "/trelm/core.sock";
    return "/proc/" + std::to_string(pid) + "/root" + path;
  }

  std::int64_t WaitServing() {
    std::int64_t pid = 0;
    const bool up = e2e::WaitUntil(
        [&] {
          auto runtime = client_->Exec({"curl", "-sS", "--max-time", "2", "--unix-socket", "/var/run/trelm/core.sock",
                                        "http://local/v0/runtime"});
          if (!runtime) return false;
          auto state = coreapi::ParseRuntimeState(*runtime);
          if (!state || !state->RoutesInstalled || !state->TunnelHealthy) return false;
          pid = state->PID;
          return true;
        },
        40s);
    EXPECT_TRUE(up) << "the Core never became healthy\n" << core_log_.Text();
    return pid;
  }

  // The peer nginx logged for one fetch from the client namespace.
  std::string PeerOfOneFetch() {
    const std::string log_path = dir_.Join("access.log");
    const std::size_t before = base::ReadFile(log_path).value_or("").size();
    auto fetched = client_->Exec({"curl", "-sS", "--max-time", "10", "http://" + web_ip_ + "/"});
    EXPECT_TRUE(fetched) << fetched.error().message();
    std::string added;
    e2e::WaitUntil(
        [&] {
          added = base::ReadFile(log_path).value_or("").substr(before);
          return added.find('\n') != std::string::npos;
        },
        5s);
    return std::string(base::TrimSpace(added));
  }

  base::http::Response Rules(const guardian::RulesRouteOptions& options, std::string body) {
    base::http::Request request;
    request.method = "POST";
    request.path = "/v1/rules";
    request.body = std::move(body);
    request.peer = base::PeerCredentials{.uid = 0, .gid = 0, .pid = 1};
    return guardian::ServeRules(options, request);
  }

  nlohmann::json Explain(const std::string& socket) {
    base::http::Request request;
    request.path = "/v1/explain";
    request.raw_query = "target=" + base::QueryEscape(web_ip_);
    base::http::Response response = guardian::ServeExplain(socket, request);
    EXPECT_EQ(response.status, 200) << response.body;
    return nlohmann::json::parse(response.body, nullptr, false);
  }

  base::TempDir dir_;
  std::unique_ptr<NetNamespace> server_;
  std::unique_ptr<NetNamespace> client_;
  std::unique_ptr<e2e::Peers> peers_;
  std::string client_ip_, server_ip_, web_ip_;
  std::string physical_;
  std::string routes_before_;
  e2e::LineLog core_log_;
  std::unique_ptr<testsupport::PhysicalCapture> capture_;
};

TEST_F(RuleEditReloadTest, ADirectRuleReachesTheRunningCoreWithoutARestart) {
  if (IsSkipped()) return;
  const std::string config = WriteConfig();
  auto core = StartCore(config);
  ASSERT_TRUE(core);
  const std::int64_t pid = WaitServing();
  ASSERT_GT(pid, 0);
  const std::string socket = SocketOf(pid);

  const std::string tunnelled_peer = PeerOfOneFetch();
  EXPECT_NE(tunnelled_peer, client_ip_) << "through the tunnel the Shadowsocks side connects";
  EXPECT_NE(tunnelled_peer, "");
  nlohmann::json before = Explain(socket);
  EXPECT_EQ(before["tcp"]["effective"], "tunnel") << before;
  EXPECT_EQ(before["tcp"]["source"], "default") << before;

  guardian::ConfigEditLock edits;
  guardian::RulesRouteOptions options{.config_path = config,
                                      .origins_path = dir_.Join("rule-origins.json"),
                                      .reload = [socket] { return guardian::ReloadCoreRulesAt(socket); },
                                      .fleet_issue_soon = nullptr,
                                      .edit_lock = edits};
  const double direct_since = Now();
  base::http::Response added =
      Rules(options, R"({"action":"add","kind":"direct","pattern":")" + web_ip_ + R"(","app":"curl"})");
  ASSERT_EQ(added.status, 200) << added.body;
  auto reply = nlohmann::json::parse(added.body);
  EXPECT_EQ(reply["changed"], true);
  EXPECT_EQ(reply["requires_restart"], false) << "the Core took the rules over its socket";

  EXPECT_EQ(PeerOfOneFetch(), client_ip_) << "direct: nginx sees the client itself";
  nlohmann::json explained = Explain(socket);
  EXPECT_EQ(explained["tcp"]["effective"], "direct") << explained;
  // An address rule is named by its rule set and its prefix; this run's count (the rule set's)
  // holds the fetch above.
  EXPECT_EQ(explained["tcp"]["source"], "user_direct_ip") << explained;
  EXPECT_EQ(explained["tcp"]["rule"], web_ip_ + "/32") << explained;
  EXPECT_EQ(explained["tcp"]["run"]["attempts"], 1) << explained;
  EXPECT_EQ(coreapi::FetchRuntimeState(socket)->PID, pid) << "the same Core, not a restart";

  ASSERT_TRUE(coreapi::ShutdownControl(base::Context::Background(), socket, pid));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 40s);
  auto ended = core->Wait(ctx);
  cancel();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->exit_code, 0) << core_log_.Text();
  EXPECT_EQ(Routes(), routes_before_);
  ExpectNoLeak(direct_since);

  // The Core's own lines, handed out by the logs route, carry no share link.
  const std::string core_log = dir_.Join("trelm.log");
  ASSERT_TRUE(base::WriteFileAtomic(core_log, core_log_.Text() + "started with " + Link() + "\n"));
  base::http::Request logs;
  logs.path = "/v1/logs";
  logs.raw_query = "lines=2000";
  base::http::Response tail = guardian::ServeLogs(std::vector<guardian::LogSource>{{"core", core_log}}, report::LogRedaction(), logs);
  ASSERT_EQ(tail.status, 200);
  EXPECT_EQ(tail.body.find(Link().substr(5)), std::string::npos) << tail.body;
  EXPECT_NE(tail.body.find("ss://\\u003credacted\\u003e"), std::string::npos) << tail.body;
}


// The same through a real `trelm guardian` protecting the namespace: the route of the
// Guardian's own socket, its reload of the Core it started, and its explain route.
TEST_F(RuleEditReloadTest, ThroughARealGuardian) {
  if (IsSkipped()) return;
  const std::string config = WriteConfig();
  // The Core the Guardian starts probes its tunnel through the default target.
  ASSERT_TRUE(server_->Exec({"ip", "addr", "add", "1.1.1.1/32", "dev", "lo"}));
  peers_->Serve(e2e::ProbeServer(dir_, "1.1.1.1:443"));
  // The Guardian scans every process for Cores: its own PID namespace keeps other tests' out.
  auto pid_ns = e2e::PidNamespace::Start(*client_);
  ASSERT_TRUE(pid_ns) << pid_ns.error().message();
  base::ProcessSpec spec = (*pid_ns)->Enter({TRELM_EXE_PATH, "guardian", "--config", config, "--listen-dns", ""});
  spec.env_add = {"TRELM_MACOS_STANDIN=" TRELM_MACOS_STANDIN_PATH};
  spec.stdout_to = base::Output::Lines([this](std::string_view line) { core_log_.Add(line); });
  spec.stderr_to = base::Output::Lines([this](std::string_view line) { core_log_.Add(line); });
  auto started = base::Process::Start(base::Context::Background(), std::move(spec));
  ASSERT_TRUE(started) << started.error().message();
  std::unique_ptr<base::Process> guardian = std::move(*started);
  auto api = [&](const std::string& method, const std::string& path, const std::string& body = "") {
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "70", "--unix-socket", "/var/run/trelm/guardian.sock",
                                     "-X", method};
    if (!body.empty()) argv.insert(argv.end(), {"-d", body});
    argv.push_back("http://local" + path);
    auto ran = client_->Run({.path = argv[0], .args = {argv.begin() + 1, argv.end()}}, 75s);
    return ran ? ran->output : "error: " + ran.error().message();
  };
  ASSERT_TRUE(e2e::WaitUntil([&] { return api("GET", "/v1/status").find("protection_state") != std::string::npos; }, 20s))
      << core_log_.Text();
  const std::string before = Routes();
  const std::string up = api("POST", "/v1/up");
  ASSERT_THAT(up, testing::HasSubstr("\"protection_state\":\"protected\"")) << up << "\n" << core_log_.Text();

  EXPECT_NE(PeerOfOneFetch(), client_ip_);
  const double direct_since = Now();
  const std::string added = api("POST", "/v1/rules", R"({"action":"add","kind":"direct","pattern":")" + web_ip_ + R"("})");
  EXPECT_THAT(added, testing::HasSubstr("\"requires_restart\":false")) << added;
  EXPECT_EQ(PeerOfOneFetch(), client_ip_) << "direct without a restart";
  const std::string explained = api("GET", "/v1/explain?target=" + web_ip_);
  EXPECT_THAT(explained, testing::HasSubstr("\"source\":\"user_direct_ip\"")) << explained;

  const std::string down = api("POST", "/v1/down");
  EXPECT_THAT(down, testing::HasSubstr("\"protection_state\":\"off\"")) << down << "\n" << core_log_.Text();
  EXPECT_EQ(Routes(), before);
  EXPECT_EQ(Routes(), routes_before_);
  ExpectNoLeak(direct_since);
}

}  // namespace
}  // namespace trelm
