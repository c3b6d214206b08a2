// `trelm doctor` as a person runs it against the real `trelm guardian`, Core and Shadowsocks
// server: the owner, who may not read the root-owned configuration, and root, with the server
// probed through a temporary tunnel to nginx; the same judgement from the Guardian's own doctor
// route; and the tunnel's verdict with the server gone and back with another password. Then the
// status's observation against its claim, protected and after the Core is killed, and how
// `explain` and `observe` see the tunnel, a direct rule, a stopped Core and a silent resolver.
// The client runs in namespaces of its own (system folders private, launchd the macOS stand-in's)
// under a capture on its only link for the whole test.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/dir.h"
#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/time_text.h"
#include "pid_namespace.h"
#include "server_side.h"
#include "support/netns.h"
#include "support/protection_proof.h"
#include "trelm_test_paths.h"
#include "wait_until.h"

namespace trelm {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::MatchesRegex;
using testsupport::NetNamespace;

constexpr char kSecret[] = "doctor-secret";
constexpr char kOwner[] = "daemon";
constexpr int kOwnerUID = 1;
constexpr char kConfig[] = "/etc/trelm/config.yaml";
// The probe's target: nginx with TLS behind the proxy server.
constexpr char kTarget[] = "198.51.100.80";
// Names the server side's resolver answers with the probe's target; the second one is the
// configuration's direct rule.
constexpr char kExplainName[] = "explain.test";
constexpr char kDirectName[] = "direct.test";
// An address the configuration's direct rule names.
constexpr char kDirectAddress[] = "203.0.113.80/32";

struct Ran {
  int code = -1;
  std::string out;
  std::string err;
};

class DoctorTest : public testing::Test {
 protected:
  void SetUp() override {
    testsupport::SkipUnlessRoot();
    if (IsSkipped()) return;
    for (const char* tool : {"ss-server", "tcpdump", "openssl", "dnsmasq", "python3", "runuser", "nginx", "curl"}) {
      if (!base::LookPath(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    auto server = NetNamespace::Create();
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    ASSERT_TRUE(server_->Exec({"sysctl", "-qw", "net.ipv6.conf.default.disable_ipv6=1"}));
    auto client = e2e::MakeCoreClientNamespace();
    ASSERT_TRUE(client) << client.error().message();
    client_ = std::move(*client);
    const std::string subnet = "10.238." + std::to_string(::getpid() % 250 + 1) + ".";
    server_ip_ = subnet + "2";
    const std::string tag = std::to_string(::getpid() % 100000);
    physical_ = "dcc" + tag;
    ASSERT_TRUE(client_->AddVeth({.name = physical_, .address = subnet + "1/24"},
                                 {.name = "dcs" + tag, .address = server_ip_ + "/24"}, server_.get()));
    ASSERT_TRUE(client_->Exec({"ip", "route", "add", "default", "via", server_ip_, "dev", physical_}));
    ASSERT_TRUE(server_->Exec({"ip", "addr", "add", "1.1.1.1/32", "dev", "lo"}));
    ASSERT_TRUE(server_->Exec({"ip", "addr", "add", std::string(kTarget) + "/32", "dev", "lo"}));
    ASSERT_TRUE(e2e::MakeProbeCertificate(dir_));
    peers_ = std::make_unique<e2e::Peers>(*server_);
    StartProxy(kSecret);
    peers_->Serve(e2e::ProbeServer(dir_, "1.1.1.1:443"));
    peers_->Serve({"dnsmasq", "-k", "--no-resolv", "--no-hosts", "--bind-interfaces",
                   "--listen-address=" + server_ip_, "--pid-file=",
                   "--address=/" + std::string(kExplainName) + "/" + std::string(kTarget),
                   "--address=/" + std::string(kDirectName) + "/" + std::string(kTarget)});
    StartNginx();
    ASSERT_TRUE(e2e::WaitAccepting(*client_, server_ip_, e2e::kSSPort));
    ASSERT_TRUE(base::WriteFileAtomic(
        dir_.Join("config.yaml"),
        "server: \"" + e2e::ShadowsocksLink(e2e::kSSMethod, kSecret, server_ip_, e2e::kSSPort) +
            "\"\nglobal: true\nsingbox_bin: " TRELM_SINGBOX_STANDIN_PATH "\nowner_uid: " +
            std::to_string(kOwnerUID) + "\ndns:\n  china: \"" + server_ip_ + ":53\"\nrules:\n  - direct: [" +
            std::string(kDirectName) + ", " + kDirectAddress + "]\n",
        {.mode = 0644}));
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_TRUE(base::WriteFileAtomic(resolv_, "nameserver " + server_ip_ + "\n", {.mode = 0644}));
    auto pid_ns = e2e::PidNamespace::Start(*client_);
    ASSERT_TRUE(pid_ns) << pid_ns.error().message();
    pid_ns_ = std::move(*pid_ns);
    // Root's own configuration: the owner may not read it and asks the Guardian for the rules.
    auto installed = pid_ns_->InstallLikeAMac(dir_.Join("config.yaml"), 0600);
    ASSERT_TRUE(installed) << installed.error().message();
    ASSERT_TRUE(pid_ns_->BindResolverFile(resolv_));
    tables_before_ = testsupport::RoutingTables(*client_);
    auto capture = testsupport::PhysicalCapture::Start(*client_, physical_, dir_.Join("physical.pcap"));
    ASSERT_TRUE(capture) << capture.error().message();
    capture_ = std::move(*capture);
  }

  void TearDown() override {
    capture_.reset();
    pid_ns_.reset();
  }

  void StartProxy(const std::string& secret) {
    proxy_ = peers_->Serve(e2e::ShadowsocksServer(server_ip_, e2e::kSSPort, secret, {"-d", server_ip_}));
    ASSERT_NE(proxy_, nullptr);
  }
  void StopProxy() {
    ASSERT_NE(proxy_, nullptr);
    ASSERT_TRUE(proxy_->Kill());
    (void)proxy_->Wait();
    proxy_ = nullptr;
  }

  void StartNginx() {
    ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("nginx.conf"), fmt::format(R"(daemon off;
user root;
worker_processes 1;
pid {0}/nginx.pid;
error_log {0}/nginx-error.log;
events {{ worker_connections 64; }}
http {{
  access_log off;
  server {{
    listen {1}:443 ssl;
    ssl_certificate {0}/cert.pem;
    ssl_certificate_key {0}/key.pem;
    return 200 "ok\n";
  }}
}}
)",
                                                                               dir_.path(), kTarget)));
    peers_->Serve({"nginx", "-c", dir_.Join("nginx.conf"), "-p", dir_.path()});
  }

  base::ProcessSpec Spec(std::vector<std::string> argv) const {
    base::ProcessSpec spec = pid_ns_->Enter(std::move(argv));
    spec.env_add = {"TRELM_MACOS_STANDIN=" TRELM_MACOS_STANDIN_PATH,
                    "TRELM_STANDIN_STATE_DIR=" + dir_.Join("standin"),
                    "TRELM_STANDIN_RESOLV_CONF=" + resolv_};
    return spec;
  }
  Ran Inside(std::vector<std::string> argv, std::chrono::seconds limit = 120s) const {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
    auto ran = base::RunProcess(ctx, Spec(std::move(argv)));
    cancel();
    if (!ran) return {.code = -1, .out = "", .err = ran.error().message()};
    return {.code = ran->exit_code, .out = ran->output, .err = ran->error_output};
  }
  Ran AsRoot(std::vector<std::string> args, std::chrono::seconds limit = 150s) const {
    args.insert(args.begin(), TRELM_EXE_PATH);
    return Inside(std::move(args), limit);
  }
  Ran AsOwner(std::vector<std::string> args) const {
    args.insert(args.begin(), {"runuser", "-u", kOwner, "--", TRELM_EXE_PATH});
    return Inside(std::move(args), 120s);
  }

  nlohmann::json StatusReport() const {
    const Ran status = AsRoot({"status", "--json"});
    EXPECT_EQ(status.code, 0) << status.err;
    nlohmann::json report = nlohmann::json::parse(status.out, nullptr, false);
    EXPECT_TRUE(report.is_object()) << status.out;
    return report.is_object() ? report : nlohmann::json::object();
  }

  // The checks of a JSON doctor report by name.
  static std::map<std::string, nlohmann::json> ChecksOf(const std::string& json) {
    std::map<std::string, nlohmann::json> checks;
    auto parsed = nlohmann::json::parse(json, nullptr, false);
    if (!parsed.is_object() || !parsed["checks"].is_array()) return checks;
    for (const auto& check : parsed["checks"]) checks[check.value("name", "")] = check;
    return checks;
  }
  // The checks of a doctor document with each of `needed` present: a missing one fails the test
  // with the document beside it, and reads as an empty object rather than throwing.
  static std::map<std::string, nlohmann::json> ChecksWith(const std::string& json,
                                                          std::initializer_list<const char*> needed) {
    auto checks = ChecksOf(json);
    for (const char* name : needed) {
      if (checks.contains(name)) continue;
      ADD_FAILURE() << "no check " << name << " in: " << json;
      checks[name] = nlohmann::json::object();
    }
    return checks;
  }
  std::map<std::string, nlohmann::json> RootDoctor(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"doctor", "--json", "-c", kConfig, "--target", std::string(kTarget) + ":443",
                                     "--timeout", "15s"};
    args.insert(args.end(), extra.begin(), extra.end());
    const Ran ran = AsRoot(args);
    EXPECT_EQ(ran.code, 0) << ran.err;
    return ChecksOf(ran.out);
  }

  std::string GuardianLog() { return Inside({"cat", "/var/log/trelm-guard.err.log"}).out; }

  // /etc/resolv.conf inside bound to the file the stand-in wrote last: it replaces the file
  // when DNS is taken over and when it is given back.
  void FollowResolverFile() {
    auto bound = pid_ns_->BindResolverFile(resolv_);
    ASSERT_TRUE(bound) << bound.error().message();
  }

  base::TempDir dir_;
  std::string resolv_ = dir_.Join("resolv.conf");
  std::unique_ptr<NetNamespace> server_;
  std::unique_ptr<NetNamespace> client_;
  std::unique_ptr<e2e::Peers> peers_;
  std::unique_ptr<e2e::PidNamespace> pid_ns_;
  base::Process* proxy_ = nullptr;
  std::string server_ip_;
  std::string physical_;
  std::string tables_before_;
  std::unique_ptr<testsupport::PhysicalCapture> capture_;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::string_view line : base::Split(text, "\n")) {
    if (!line.empty()) lines.emplace_back(line);
  }
  return lines;
}

TEST_F(DoctorTest, TheOwnerRootAndTheGuardianJudgeTheSameMachine) {
  const Ran up = AsRoot({"up"});
  ASSERT_EQ(up.code, 0) << up.out << up.err << GuardianLog();

  // The owner cannot read root's 0600 file: the rules come through the Guardian.
  const Ran owner = AsOwner({"doctor", "-c", kConfig, "--skip-probe"});
  ASSERT_EQ(owner.code, 0) << owner.err;
  const std::vector<std::string> lines = Lines(owner.out);
  ASSERT_GE(lines.size(), 3U) << owner.out;
  EXPECT_EQ(lines[0], "trelm doctor");
  EXPECT_THAT(lines[1], testing::StartsWith("[OK] version: v"));
  EXPECT_EQ(lines[2], "[INFO] config: /etc/trelm/config.yaml");
  EXPECT_THAT(owner.out, HasSubstr("[INFO] config readable: open /etc/trelm/config.yaml: permission denied; rules "
                                   "were read through Guardian instead"));
  // The Guardian's review of the same file: global mode skips the China list, and the Core's
  // short history cannot tell dead rules yet.
  EXPECT_THAT(owner.out, HasSubstr("[INFO] rule builtin list check: Not checked: in global mode the built-in china "
                                   "list does not apply at all, so this class was not compared\n"));
  EXPECT_THAT(owner.out, HasSubstr("[INFO] rule dead rules: Not checked: "));
  EXPECT_THAT(owner.out, HasSubstr("[OK] tunnel: the tunnel to your server is working\n"));
  EXPECT_THAT(owner.out, MatchesRegex("(.|\n)*\\[OK\\] bypass routes: trelm's [1-9][0-9]* bypass route\\(s\\) go "
                                      "through today's gateway \\(" + server_ip_ + "\\)\n(.|\n)*"));
  EXPECT_THAT(owner.out, MatchesRegex("(.|\n)*\\[OK\\] guardian dns: trelm is handling this Mac's DNS on [^\n]+\n(.|\n)*"));
  EXPECT_THAT(owner.out, HasSubstr("[OK] service installed: com.orvane.trelm.guard\n[OK] service active: active\n"
                                   "[OK] service enabled: enabled\n"));
  EXPECT_THAT(owner.out, HasSubstr("[OK] status socket: trelm is running\n"));
  EXPECT_THAT(owner.out, testing::Not(HasSubstr("[OK] config permissions")));

  // Root reads the file and probes the server through a tunnel of its own to nginx.
  auto root = RootDoctor();
  EXPECT_EQ(root["config_permissions"].value("detail", ""), "0600") << root["config_permissions"].dump();
  EXPECT_EQ(root["server_link"].value("detail", ""), "<redacted>");
  EXPECT_EQ(root["probe"].value("status", ""), "ok") << root["probe"].dump();
  EXPECT_THAT(root["probe"].value("detail", ""), MatchesRegex(std::string(kTarget) + ":443 [0-9]+ms"));
  EXPECT_EQ(root["tunnel"].value("status", ""), "ok") << root["tunnel"].dump();
  EXPECT_EQ(Inside({"test", "-e", "/var/lib/trelm/sing-box-probe.json"}).code, 1) << "the probe cleans up";

  // The Guardian's own route judges the same facts, as root; its probe is the Core's.
  const Ran route = Inside({"curl", "-sS", "--max-time", "20", "--unix-socket", "/var/run/trelm/guardian.sock",
                            "http://local/v1/doctor"});
  ASSERT_EQ(route.code, 0) << route.err;
  auto guardian = ChecksOf(route.out);
  for (const char* name : {"config", "config_readable", "config_permissions", "config_parse", "server_link", "tunnel",
                           "service_installed", "service_active", "service_enabled", "status_socket", "udp_policy",
                           "guardian_dns", "network_recovery", "bypass_routes"}) {
    EXPECT_EQ(guardian[name].value("status", "missing"), root[name].value("status", "missing")) << name;
    EXPECT_EQ(guardian[name].value("detail", ""), root[name].value("detail", "")) << name;
  }
  EXPECT_THAT(guardian["probe"].value("detail", ""),
              MatchesRegex("tcp " + server_ip_ + ":" + std::to_string(e2e::kSSPort) + " [0-9]+ms"));

  // The server gone: the Core probes it outside the tunnel and it does not answer.
  StopProxy();
  const std::string rule9 = "the tunnel is down because " + server_ip_ + ":" + std::to_string(e2e::kSSPort) +
                            " does not answer from this Mac";
  std::map<std::string, nlohmann::json> down;
  EXPECT_TRUE(e2e::WaitUntil([&] {
    down = RootDoctor({"--timeout", "1s"});
    return down["tunnel"].value("detail", "").starts_with(rule9);
  }, 90s)) << down["tunnel"].dump() << "\n" << down["probe"].dump();
  EXPECT_EQ(down["tunnel"].value("status", ""), "fail");
  EXPECT_EQ(down["probe"].value("status", ""), "fail");
  // The Core's own flag follows later; the next step needs the Core to have seen the outage.
  EXPECT_TRUE(e2e::WaitUntil([&] {
    return StatusReport().value("observed", nlohmann::json::object()).value("tunnel_healthy", "") == "false";
  }, 90s)) << GuardianLog();

  // Back with another password: it answers, but no tunnel can be made with the old link.
  StartProxy("another-password");
  ASSERT_TRUE(e2e::WaitAccepting(*client_, server_ip_, e2e::kSSPort));
  std::map<std::string, nlohmann::json> answered;
  EXPECT_TRUE(e2e::WaitUntil([&] {
    answered = RootDoctor({"--timeout", "1s"});
    return answered["tunnel"].value("detail", "").find(" answers, but the tunnel cannot be established") !=
           std::string::npos;
  }, 60s)) << answered["tunnel"].dump();

  const Ran off = AsRoot({"down"});
  EXPECT_EQ(off.code, 0) << off.err;
  EXPECT_EQ(testsupport::RoutingTables(*client_), tables_before_);
  ASSERT_TRUE(capture_->Stop()) << capture_->Messages();
  EXPECT_THAT(capture_->Leaks({server_ip_}), IsEmpty()) << "a packet left outside the proxy server";
}

TEST_F(DoctorTest, TheStatusComparesTheClaimWithWhatTheMachineShows) {
  const Ran up = AsRoot({"up"});
  ASSERT_EQ(up.code, 0) << up.out << up.err << GuardianLog();
  const base::Clock::TimePoint guardedat = base::RealClock().Now();

  // Protected: captured, DNS taken over, the Core answering, no barrier, nothing to contradict.
  nlohmann::json report = StatusReport();
  const nlohmann::json observed = report.value("observed", nlohmann::json::object());
  for (const char* fact : {"capture_ok", "dns_managed", "core_socket", "tunnel_healthy"}) {
    EXPECT_EQ(observed.value(fact, ""), "true") << fact << " " << observed.dump();
  }
  EXPECT_EQ(observed.value("barrier_present", ""), "false") << observed.dump();
  EXPECT_FALSE(report.contains("divergence")) << report["divergence"].dump();
  // The Guardian's own round after protection came (the change wakes it) saw every fact.
  nlohmann::json round;
  EXPECT_TRUE(e2e::WaitUntil([&] {
    round = StatusReport().value("reconcile", nlohmann::json::object());
    auto at = base::ParseRFC3339(round.value("at", ""));
    return at && at->time >= guardedat;
  }, 60s)) << round.dump() << GuardianLog();
  EXPECT_FALSE(round.contains("unobservable")) << round.dump();

  // The Core killed with its server gone: the Guardian holds the machine behind the barrier
  // while no Core answers.
  StopProxy();
  const std::string core = std::string(base::TrimSpace(Inside({"cat", "/var/run/trelm/core.pid"}).out));
  ASSERT_FALSE(core.empty());
  ASSERT_EQ(Inside({"kill", "-9", core}).code, 0);
  EXPECT_TRUE(e2e::WaitUntil([&] {
    report = StatusReport();
    return report.value("protection_state", "") == "blocked";
  }, 60s)) << report.dump(2) << GuardianLog();
  const nlohmann::json blocked = report.value("observed", nlohmann::json::object());
  EXPECT_EQ(blocked.value("barrier_present", ""), "true") << blocked.dump();
  EXPECT_EQ(blocked.value("core_socket", ""), "false") << blocked.dump();
  std::string socket_error;
  for (const auto& error : blocked.value("errors", nlohmann::json::array())) {
    if (error.value("item", "") == "core_socket") socket_error = error.value("err", "");
  }
  EXPECT_THAT(socket_error, HasSubstr("/var/run/trelm/core.sock")) << blocked.dump();
  // Each row as "field believed observed note"; the barrier is where "blocked" says it is.
  std::vector<std::string> rows;
  for (const auto& row : report.value("divergence", nlohmann::json::array())) {
    rows.push_back(row.value("field", "") + " " + row.value("believed", "") + " " + row.value("observed", "") + " " +
                   row.value("note", ""));
  }
  EXPECT_THAT(rows, testing::Contains("core_socket on false 意图是保护,但 Core 的控制 socket 不应答:此刻没有保护在跑"
                                      "(该项无法观测:" + socket_error + ")"))
      << report["divergence"].dump(2);
  EXPECT_THAT(rows, testing::Not(testing::Contains(testing::StartsWith("barrier_present "))));
  // Direct egress is judged by the scoped route the stand-in has at that moment: its row
  // follows the observation.
  const std::string egress_row = "direct_egress on false 意图是保护,但 trelm 自己的直连出不去:每一条 direct rule"
                                 "(用户规则 / china 列表)都会失败,而隧道看起来一切正常";
  EXPECT_EQ(std::ranges::count(rows, egress_row), blocked.value("direct_egress", "") == "false" ? 1 : 0)
      << report["divergence"].dump(2);

  StartProxy(kSecret);
  ASSERT_TRUE(e2e::WaitAccepting(*client_, server_ip_, e2e::kSSPort));
  const Ran off = AsRoot({"down"});
  EXPECT_EQ(off.code, 0) << off.err;
  EXPECT_EQ(testsupport::RoutingTables(*client_), tables_before_);
  ASSERT_TRUE(capture_->Stop()) << capture_->Messages();
  EXPECT_THAT(capture_->Leaks({server_ip_}), IsEmpty()) << "a packet left outside the proxy server";
}

TEST_F(DoctorTest, ExplainAndObserveSeeTheTunnelAndAStoppedCore) {
  const Ran up = AsRoot({"up"});
  ASSERT_EQ(up.code, 0) << up.out << up.err << GuardianLog();
  ASSERT_NO_FATAL_FAILURE(FollowResolverFile());

  // The machine's resolver is the Core's now: the name resolves to a fake address, whose route
  // is trelm's TUN.
  const Ran explained = AsOwner({"explain", kExplainName});
  ASSERT_EQ(explained.code, 0) << explained.err;
  EXPECT_THAT(explained.out, MatchesRegex("(.|\n)*\nResolves  resolved locally to fake IP 198\\.1[89]\\.[0-9.]+ — DNS "
                                          "belongs to trelm(.|\n)*"))
      << explained.out;
  EXPECT_THAT(explained.out, HasSubstr("\nKind      one of trelm's fake IPs"));
  EXPECT_THAT(explained.out, MatchesRegex("(.|\n)*\nRoute     [^\n]*trelm's TUN[^\n]*\n(.|\n)*")) << explained.out;
  EXPECT_THAT(explained.out, HasSubstr("\nTCP       "));
  EXPECT_THAT(explained.out, HasSubstr("\n  Because  "));
  const Ran as_json = AsOwner({"explain", "--json", kExplainName});
  ASSERT_EQ(as_json.code, 0) << as_json.err;
  const nlohmann::json view = nlohmann::json::parse(as_json.out, nullptr, false);
  ASSERT_TRUE(view.is_object()) << as_json.out;
  EXPECT_EQ(view["machine"].value("enters_trelm", ""), "true") << as_json.out;
  EXPECT_EQ(view["machine"].value("kind", ""), "fake_ip") << as_json.out;
  EXPECT_FALSE(view.contains("core_unavailable"));

  // The configuration's direct rule decides its host, and the text names it.
  const Ran direct = AsOwner({"explain", kDirectName});
  ASSERT_EQ(direct.code, 0) << direct.err;
  EXPECT_THAT(direct.out, HasSubstr("\n  Because  your direct rule: " + std::string(kDirectName) + "\n")) << direct.out;
  // A URL is asked about by its host, a flag after the target counts, an address rule is named.
  const Ran url = AsOwner({"explain", "https://" + std::string(kDirectName) + "/some/path?q=1"});
  ASSERT_EQ(url.code, 0) << url.err;
  EXPECT_THAT(url.out, HasSubstr("\n  Because  your direct rule: " + std::string(kDirectName) + "\n")) << url.out;
  const Ran url_json = AsOwner({"explain", "https://" + std::string(kDirectName) + "/x", "--json"});
  ASSERT_EQ(url_json.code, 0) << url_json.err;
  EXPECT_THAT(url_json.out, testing::StartsWith("{")) << url_json.out;
  const Ran by_address = AsOwner({"explain", "203.0.113.80"});
  ASSERT_EQ(by_address.code, 0) << by_address.err;
  EXPECT_THAT(by_address.out, HasSubstr("\n  Because  your direct rule: " + std::string(kDirectAddress) + "\n"))
      << by_address.out;
  const Ran escaped = AsOwner({"explain", "evil\x1b[2J.test"});
  EXPECT_EQ(escaped.out.find('\x1b'), std::string::npos) << escaped.out;
  EXPECT_THAT(escaped.out, HasSubstr("evil\\x1b[2J.test"));

  // Six seconds of samples while something downloads through the tunnel.
  const Ran observed = Inside(
      {"sh", "-c",
       "(for i in $(seq 1 24); do curl -sk --max-time 2 https://" + std::string(kTarget) +
           "/ >/dev/null; sleep 0.25; done) & " TRELM_EXE_PATH " observe --duration 6s --interval 1s --json; wait"});
  ASSERT_EQ(observed.code, 0) << observed.err;
  const nlohmann::json window = nlohmann::json::parse(observed.out, nullptr, false);
  ASSERT_TRUE(window.is_object()) << observed.out;
  EXPECT_GE(window.value("samples", 0), 6) << observed.out;
  std::map<std::string, std::string> statuses;
  for (const auto& check : window["checks"]) statuses[check.value("name", "")] = check.value("status", "");
  EXPECT_EQ(statuses["activity"], "ok") << observed.out;
  EXPECT_EQ(statuses["tunnel"], "ok") << observed.out;

  const Ran off = AsRoot({"down"});
  ASSERT_EQ(off.code, 0) << off.err;
  ASSERT_NO_FATAL_FAILURE(FollowResolverFile());

  // With the Core gone: the machine half alone, the name resolved by the machine's own resolver.
  const Ran alone = AsOwner({"explain", kExplainName});
  EXPECT_EQ(alone.code, 0) << alone.err;
  EXPECT_THAT(alone.out, HasSubstr("\nResolves  resolved locally to " + std::string(kTarget) + " (a real IP"));
  EXPECT_THAT(alone.out, HasSubstr("\ntrelm is not running (its control socket is unreachable)"));

  // A resolver that takes every query and never answers: the lookup ends with the machine
  // half's 6 s, where the system resolver alone would wait 30 s.
  const std::string ready = dir_.Join("silent-ready");
  const std::string silent = dir_.Join("silent-resolv.conf");
  ASSERT_TRUE(base::WriteFileAtomic(silent, "nameserver 127.0.0.2\noptions timeout:30 attempts:1\n", {.mode = 0644}));
  ASSERT_TRUE(pid_ns_->BindResolverFile(silent));
  const Ran unanswered = Inside(
      {"sh", "-c",
       "python3 -c 'import socket, time; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
       "s.bind((\"127.0.0.2\", 53)); open(\"" + ready + "\", \"w\").close(); time.sleep(60)' & "
       "while [ ! -e " + ready + " ]; do sleep 0.05; done; "
       "started=$(date +%s%N); "
       "runuser -u " + std::string(kOwner) + " -- " TRELM_EXE_PATH " explain " + std::string(kExplainName) +
           "; status=$?; echo \"explain took $((($(date +%s%N) - started) / 1000000)) ms\" >&2; "
           "kill $!; exit $status"});
  ASSERT_NO_FATAL_FAILURE(FollowResolverFile());
  EXPECT_EQ(unanswered.code, 0) << unanswered.err;
  EXPECT_THAT(unanswered.out, HasSubstr("\nResolves  failed: lookup " + std::string(kExplainName) +
                                        ": context deadline exceeded\n"))
      << unanswered.out;
  // Timed around the command alone: the silent resolver's own start (python3's imports) takes
  // long on a busy machine and is no part of the bound.
  constexpr std::string_view kTook = "explain took ";
  const auto took_at = unanswered.err.find(kTook);
  ASSERT_NE(took_at, std::string::npos) << unanswered.err;
  const auto took = std::chrono::milliseconds(std::stoll(unanswered.err.substr(took_at + kTook.size())));
  EXPECT_LT(took, 15s) << unanswered.out;

  // The observation without a Core: an error report, still a successful run.
  const Ran stopped = AsOwner({"observe", "--duration", "2s", "--json"});
  EXPECT_EQ(stopped.code, 0) << stopped.err;
  const nlohmann::json failed = nlohmann::json::parse(stopped.out, nullptr, false);
  ASSERT_TRUE(failed.is_object()) << stopped.out;
  EXPECT_EQ(failed.value("risk", ""), "high");
  EXPECT_THAT(failed.value("error", ""), testing::StartsWith("could not reach trelm (is it running?): "));

  EXPECT_EQ(testsupport::RoutingTables(*client_), tables_before_);
  ASSERT_TRUE(capture_->Stop()) << capture_->Messages();
  EXPECT_THAT(capture_->Leaks({server_ip_}), IsEmpty()) << "a packet left outside the proxy server";
}

// Other software the platform checks find on the machine: programs named as Tailscale's,
// WARP's and mihomo's daemons, the system proxy on, a terminal proxy with credentials, and the
// pf token a Core killed during its reset left behind; the Guardian's doctor route finds the
// same.
TEST_F(DoctorTest, PlatformChecksFindConflictingSoftware) {
  const Ran started = Inside({"bash", "-c",
                              "for name in tailscaled warp-svc mihomo; do (exec -a $name sleep 600 "
                              ">/dev/null 2>&1 &); done"});
  ASSERT_EQ(started.code, 0) << started.err;
  ASSERT_TRUE(base::MkdirAll(dir_.Join("standin"), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("standin/scutil-proxy.txt"),
                                    "<dictionary> {\n  HTTPEnable : 1\n  HTTPPort : 7890\n}\n", {.mode = 0644}));
  // The terminal's proxy with credentials in the environment of what runs.
  const auto with_proxy = [&](std::vector<std::string> argv) {
    base::ProcessSpec spec = Spec(std::move(argv));
    spec.env_add.push_back("HTTPS_PROXY=http://user:pw@proxy:8080");
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 120s);
    auto ran = base::RunProcess(ctx, std::move(spec));
    cancel();
    if (!ran) ADD_FAILURE() << ran.error().message();
    return ran ? Ran{.code = ran->exit_code, .out = ran->output, .err = ran->error_output} : Ran{};
  };
  const auto doctor = [&](bool as_root, std::initializer_list<const char*> needed) {
    std::vector<std::string> argv = {"doctor", "--json", "-c", kConfig, "--skip-probe"};
    argv.insert(argv.begin(), TRELM_EXE_PATH);
    if (!as_root) argv.insert(argv.begin(), {"runuser", "-u", kOwner, "--"});
    const Ran ran = with_proxy(std::move(argv));
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.out.find("pw@"), std::string::npos);
    return ChecksWith(ran.out, needed);
  };

  // Without root and without a token file the pf anchor cannot be read.
  auto owner = doctor(false, {"pf_reset_residue"});
  EXPECT_EQ(owner["pf_reset_residue"].value("status", ""), "not_checked") << owner["pf_reset_residue"];
  EXPECT_EQ(owner["pf_reset_residue"].value("hint", ""), "sudo trelm doctor");

  ASSERT_EQ(Inside({"touch", "/var/run/trelm/pf.token"}).code, 0);
  auto root = doctor(true, {"pf_reset_residue", "terminal_proxy", "tailscale", "local_proxy", "warp"});
  EXPECT_EQ(root["terminal_proxy"].value("detail", ""), "HTTPS_PROXY=http://<redacted>@proxy:8080");
  for (const char* name : {"tailscale", "local_proxy", "pf_reset_residue"}) {
    EXPECT_EQ(root[name].value("status", ""), "warn") << name << " " << root[name];
  }
  EXPECT_EQ(root["warp"].value("status", ""), "info") << root["warp"];
  EXPECT_EQ(root["local_proxy"].value("hint", ""),
            "turn off the other proxy app's system proxy mode or verify app traffic with trelm apps");
  EXPECT_EQ(root["pf_reset_residue"].value("detail", ""),
            "trelm's pf token file is still present: a pf reference from a previous Core was never released");
  EXPECT_EQ(Inside({"rm", "/var/run/trelm/pf.token"}).code, 0);

  // The Guardian, started by launchd from this environment, runs the same checks for its own
  // doctor route.
  const Ran up = with_proxy({TRELM_EXE_PATH, "up"});
  ASSERT_EQ(up.code, 0) << up.out << up.err << GuardianLog();
  const Ran route = Inside({"curl", "-sS", "--max-time", "20", "--unix-socket", "/var/run/trelm/guardian.sock",
                            "http://local/v1/doctor"});
  ASSERT_EQ(route.code, 0) << route.err;
  EXPECT_EQ(route.out.find("pw@"), std::string::npos);
  auto guardian = ChecksWith(route.out, {"tailscale", "local_proxy", "warp", "terminal_proxy"});
  for (const char* name : {"tailscale", "local_proxy"}) {
    EXPECT_EQ(guardian[name].value("status", ""), "warn") << name << " " << guardian[name];
  }
  for (const char* name : {"warp", "terminal_proxy"}) {
    EXPECT_EQ(guardian[name].value("status", "missing"), root[name].value("status", "")) << name;
    EXPECT_EQ(guardian[name].value("detail", "missing"), root[name].value("detail", "")) << name;
  }
  EXPECT_TRUE(guardian.contains("pf_reset_residue")) << route.out;
  const Ran down = AsRoot({"down"});
  EXPECT_EQ(down.code, 0) << down.err;
  EXPECT_EQ(testsupport::RoutingTables(*client_), tables_before_);
  ASSERT_TRUE(capture_->Stop()) << capture_->Messages();
  EXPECT_THAT(capture_->Leaks({server_ip_}), IsEmpty()) << "a packet left outside the proxy server";
}

// A Core killed (its Guardian with it) while its pf reset waits for another user's idle
// connection to move leaves the reset's anchor rules and pf token behind: the doctor as root
// warns of both; the next `trelm up` clears them before it protects and records the incident,
// and after `trelm down` the doctor finds nothing left. The idle connection is the one destination besides the proxy
// server the physical link may carry: it was opened before protection, which is what the
// reset is for.
TEST_F(DoctorTest, APFResetLeftByAKilledCoreIsFoundAndClearedByTheNextStart) {
  constexpr char kStrayPeer[] = "203.0.113.77";
  constexpr int kStrayPort = 7000;
  ASSERT_TRUE(server_->Exec({"ip", "addr", "add", std::string(kStrayPeer) + "/32", "dev", "lo"}));
  peers_->Serve({"python3", "-c",
                 fmt::format("import socket\ns = socket.socket()\ns.bind(('{}', {}))\ns.listen(4)\nheld = []\n"
                             "while True:\n    held.append(s.accept())\n",
                             kStrayPeer, kStrayPort)});
  ASSERT_TRUE(e2e::WaitAccepting(*client_, kStrayPeer, kStrayPort));
  const Ran stray = Inside({"bash", "-c",
                            fmt::format("(setpriv --reuid=65534 --regid=65534 --clear-groups bash -c 'exec 3<>/dev/tcp/{}/{} "
                                        "&& exec sleep 600' >/dev/null 2>&1 &)",
                                        kStrayPeer, kStrayPort)});
  ASSERT_EQ(stray.code, 0) << stray.err;
  const std::string established = fmt::format("ss -Htn state established dst {} | grep -q .", kStrayPeer);
  ASSERT_TRUE(e2e::WaitUntil([&] { return Inside({"sh", "-c", established}).code == 0; }, 10s));

  base::ProcessSpec up_spec = Spec({TRELM_EXE_PATH, "up"});
  up_spec.stdout_to = base::Output::Discard();
  up_spec.stderr_to = base::Output::Discard();
  auto up = base::Process::Start(base::Context::Background(), std::move(up_spec));
  ASSERT_TRUE(up) << up.error().message();
  ASSERT_TRUE(e2e::WaitUntil(
      [&] {
        return Inside({"grep", "-q", "connection(s) opened before protection was on are being reset on",
                       "/var/log/trelm.log"})
                   .code == 0;
      },
      90s))
      << Inside({"cat", "/var/log/trelm.log"}).out << GuardianLog();
  const nlohmann::json record =
      nlohmann::json::parse(Inside({"cat", "/var/lib/trelm/core-process.json"}).out, nullptr, false);
  ASSERT_TRUE(record.is_object() && record.value("pid", 0) > 0) << record.dump();
  const std::string core = std::to_string(record.value("pid", 0));
  const std::string guardian = Inside({"pgrep", "-o", "-f", "/trelm guardian( |$)"}).out;
  ASSERT_FALSE(base::TrimSpace(guardian).empty());
  // launchd's keeper of the Guardian frozen first: a Guardian it started again at once would
  // clear the residue before the doctor looks, as the next start is meant to. The Core is
  // frozen before either dies, so that it never sees its Guardian go.
  const std::string guardian_pid(base::TrimSpace(guardian));
  const std::string keeper(base::TrimSpace(Inside({"ps", "-o", "ppid=", "-p", guardian_pid}).out));
  ASSERT_FALSE(keeper.empty());
  ASSERT_EQ(Inside({"sh", "-c",
                    fmt::format("kill -STOP {0} && kill -STOP {1} && kill -KILL {1} {2}", keeper, core, guardian_pid)})
                .code,
            0);
  const auto gone = [&](const std::string& pid) {
    const std::string stat = Inside({"cat", "/proc/" + pid + "/stat"}).out;
    return stat.empty() || stat.find(") Z ") != std::string::npos;
  };
  ASSERT_TRUE(e2e::WaitUntil([&] { return gone(core) && gone(guardian_pid); }, 10s));
  (void)(*up)->Wait();

  const auto residue = ChecksOf(AsRoot({"doctor", "--json", "-c", kConfig, "--skip-probe"}).out);
  ASSERT_TRUE(residue.contains("pf_reset_residue"));
  EXPECT_EQ(residue.at("pf_reset_residue").value("status", ""), "warn") << residue.at("pf_reset_residue");
  EXPECT_THAT(residue.at("pf_reset_residue").value("detail", ""),
              testing::StartsWith("trelm's pf reset anchor still holds rules and its pf token file is still present"));
  EXPECT_EQ(residue.at("pf_reset_residue").value("hint", ""), "trelm down clears it (then trelm up)");

  // The idle connection ends before protection comes back, so the next reset has nothing to wait for;
  // then launchd starts the Guardian again.
  ASSERT_EQ(Inside({"pkill", "-KILL", "-u", "65534", "-x", "sleep"}).code, 0);
  ASSERT_EQ(Inside({"kill", "-CONT", keeper}).code, 0);
  const Ran again = AsRoot({"up"});
  ASSERT_EQ(again.code, 0) << again.out << again.err << GuardianLog();
  // The Guardian flushed it before it started the Core, and reported it.
  EXPECT_THAT(GuardianLog(), HasSubstr("guardian_pf_reset_stale flushed=true err=<nil>"));
  EXPECT_TRUE(e2e::WaitUntil(
      [&] { return GuardianLog().find("guardian_report_stored signature=pf_residue file=") != std::string::npos; },
      30s))
      << GuardianLog();
  const Ran off = AsRoot({"down"});
  ASSERT_EQ(off.code, 0) << off.err;
  ASSERT_NO_FATAL_FAILURE(FollowResolverFile());
  const auto cleared = ChecksOf(AsRoot({"doctor", "--json", "-c", kConfig, "--skip-probe"}).out);
  ASSERT_TRUE(cleared.contains("pf_reset_residue"));
  EXPECT_EQ(cleared.at("pf_reset_residue").value("status", ""), "ok") << cleared.at("pf_reset_residue");
  EXPECT_EQ(testsupport::RoutingTables(*client_), tables_before_);
  ASSERT_TRUE(capture_->Stop()) << capture_->Messages();
  EXPECT_THAT(capture_->Leaks({server_ip_, kStrayPeer}), IsEmpty()) << "a packet left outside the proxy server";
}

// `trelm leak-check --json` as the owner, as a script runs it: risk low and the service ok while
// the Guardian protects; a program named as Tailscale's daemon raises it to medium; the Core
// killed (its server gone, so it stays down behind the barrier) takes the service away and
// makes it high.
TEST_F(DoctorTest, LeakCheckRiskFollowsTheServiceAndOtherTunnels) {
  const Ran up = AsRoot({"up"});
  ASSERT_EQ(up.code, 0) << up.out << up.err << GuardianLog();
  struct Verdict {
    std::string risk;
    std::map<std::string, nlohmann::json> checks;
    nlohmann::json report;
  };
  const auto leak_check = [&] {
    const Ran ran = AsOwner({"leak-check", "--json", "-c", kConfig});
    EXPECT_EQ(ran.code, 0) << ran.err;
    Verdict verdict{.report = nlohmann::json::parse(ran.out, nullptr, false)};
    if (!verdict.report.is_object()) {
      ADD_FAILURE() << ran.out << ran.err;
      return verdict;
    }
    verdict.risk = verdict.report.value("risk", "");
    for (const auto& check : verdict.report["checks"]) verdict.checks[check.value("name", "")] = check;
    return verdict;
  };
  const auto next_actions = [](const Verdict& verdict) {
    return verdict.report.value("next_actions", nlohmann::json::array()).get<std::vector<std::string>>();
  };

  // The owner may not read root's 0600 configuration: the running service's UDP policy stands in.
  Verdict guarded = leak_check();
  EXPECT_EQ(guarded.risk, "low") << guarded.report.dump(2);
  EXPECT_EQ(guarded.report.value("ok", false), true);
  EXPECT_EQ(guarded.report["webrtc"]["checks"][0].value("status", ""), "info") << guarded.report.dump(2);
  EXPECT_EQ(guarded.checks["service"].value("status", ""), "ok") << guarded.report.dump(2);
  EXPECT_EQ(guarded.checks["udp"].value("status", ""), "ok") << guarded.report.dump(2);
  EXPECT_EQ(guarded.report["webrtc"].value("leak_proof", ""), "not_proven");
  EXPECT_EQ(guarded.report["webrtc"].value("browser_verification_required", false), true);
  EXPECT_EQ(guarded.checks.count("tailscale"), 0u);
  EXPECT_THAT(next_actions(guarded), testing::Contains("trelm leakcheck"));

  const Ran tailscale = Inside({"bash", "-c", "exec -a tailscaled sleep 600 >/dev/null 2>&1 & echo $!"});
  ASSERT_EQ(tailscale.code, 0) << tailscale.err;
  Verdict beside = leak_check();
  EXPECT_EQ(beside.risk, "medium") << beside.report.dump(2);
  EXPECT_EQ(beside.checks["tailscale"].value("status", ""), "warn") << beside.report.dump(2);
  EXPECT_EQ(beside.checks["service"].value("status", ""), "ok");
  ASSERT_EQ(Inside({"kill", std::string(base::TrimSpace(tailscale.out))}).code, 0);

  StopProxy();
  const std::string core = std::string(base::TrimSpace(Inside({"cat", "/var/run/trelm/core.pid"}).out));
  ASSERT_FALSE(core.empty());
  ASSERT_EQ(Inside({"kill", "-9", core}).code, 0);
  ASSERT_TRUE(e2e::WaitUntil([&] { return StatusReport().value("protection_state", "") == "blocked"; }, 60s))
      << GuardianLog();
  Verdict killed = leak_check();
  EXPECT_EQ(killed.risk, "high") << killed.report.dump(2);
  EXPECT_EQ(killed.report.value("ok", true), false);
  // The doctor's "status_socket" warns when no Core answers, and the service takes it over.
  EXPECT_EQ(killed.checks["service"].value("status", ""), "warn") << killed.report.dump(2);
  EXPECT_THAT(killed.checks["service"].value("detail", ""), testing::StartsWith("trelm is not running: "));
  EXPECT_EQ(killed.report["webrtc"]["checks"][1].value("status", ""), "fail") << "the WebRTC half's own service";
  EXPECT_EQ(killed.checks.count("tailscale"), 0u) << "the daemon is gone";
  EXPECT_THAT(next_actions(killed), testing::Contains("trelm leakcheck"));

  StartProxy(kSecret);
  ASSERT_TRUE(e2e::WaitAccepting(*client_, server_ip_, e2e::kSSPort));
  const Ran down = AsRoot({"down"});
  EXPECT_EQ(down.code, 0) << down.err;
  EXPECT_EQ(testsupport::RoutingTables(*client_), tables_before_);
  ASSERT_TRUE(capture_->Stop()) << capture_->Messages();
  EXPECT_THAT(capture_->Leaks({server_ip_}), IsEmpty()) << "a packet left outside the proxy server";
}

// A link and a password written into the Core's log never come out of `trelm logs`, as the
// owner (through the Guardian) or as root (from the files), nor out of an archive; the reports
// folder is root's alone.
TEST_F(DoctorTest, LogsArchivesAndReportsKeepSecretsAndRights) {
  const Ran up = AsRoot({"up"});
  ASSERT_EQ(up.code, 0) << up.out << up.err << GuardianLog();
  EXPECT_THAT(up.err, MatchesRegex("(.|\n)*Diagnostics archived: /Library/Logs/trelm/diagnostics/trelm-logs-[^\n]+\n"));
  const std::string link = e2e::ShadowsocksLink(e2e::kSSMethod, kSecret, server_ip_, e2e::kSSPort);
  ASSERT_EQ(Inside({"sh", "-c", "echo \"$(date '+%Y/%m/%d %H:%M:%S') imported " + link + " password=" +
                                     std::string(kSecret) + "\" >> /var/log/trelm.log"})
                .code,
            0);
  for (const Ran& ran : {AsOwner({"logs", "-n", "50"}), AsRoot({"logs", "-n", "50"}), AsOwner({"logs", "--json"})}) {
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_THAT(ran.out, HasSubstr("imported ss://<redacted> password=<redacted>")) << ran.out;
    EXPECT_THAT(ran.out, testing::Not(HasSubstr(kSecret)));
  }
  EXPECT_THAT(AsOwner({"logs", "--json"}).out, HasSubstr("\"secrets_redacted\": true,"));

  const Ran archived = AsRoot({"logs", "--archive", "--dir", "/tmp/trelm-archive-test"});
  ASSERT_EQ(archived.code, 0) << archived.err;
  EXPECT_THAT(archived.out, MatchesRegex("Logs archived: /tmp/trelm-archive-test/trelm-logs-[0-9.-]+\n"));
  const Ran grep = Inside({"sh", "-c", "cat /tmp/trelm-archive-test/trelm-logs-*/*; rm -rf /tmp/trelm-archive-test"});
  EXPECT_THAT(grep.out, HasSubstr("imported ss://<redacted>"));
  EXPECT_THAT(grep.out, testing::Not(HasSubstr(kSecret)));

  ASSERT_EQ(Inside({"sh", "-c", "mkdir -p -m 0700 /var/lib/trelm/reports && printf '{}' > "
                                "/var/lib/trelm/reports/20261213T234406Z-stuck_starting.json && chmod 0700 "
                                "/var/lib/trelm/reports"})
                .code,
            0);
  const Ran listed = AsRoot({"reports"});
  EXPECT_EQ(listed.code, 0) << listed.err;
  EXPECT_THAT(listed.out, HasSubstr("pending    2026-12-13 23:44:06    20261213T234406Z-stuck_starting.json\n"));
  const Ran shown = AsRoot({"reports", "show", "20261213T234406Z-stuck_starting.json"});
  EXPECT_EQ(shown.out, "{}\n");
  const Ran owner_list = AsOwner({"reports"});
  EXPECT_EQ(owner_list.code, 1);
  EXPECT_THAT(owner_list.err, HasSubstr("reading /var/lib/trelm/reports needs administrator rights: sudo trelm reports"));
  const Ran owner_show = AsOwner({"reports", "show", "20261213T234406Z-stuck_starting.json"});
  EXPECT_EQ(owner_show.code, 1);
  EXPECT_THAT(owner_show.err, HasSubstr("needs administrator rights: sudo trelm reports show "
                                        "20261213T234406Z-stuck_starting.json"));

  const Ran down = AsRoot({"down"});
  EXPECT_EQ(down.code, 0) << down.err;
  EXPECT_EQ(testsupport::RoutingTables(*client_), tables_before_);
  ASSERT_TRUE(capture_->Stop()) << capture_->Messages();
  EXPECT_THAT(capture_->Leaks({server_ip_}), IsEmpty()) << "a packet left outside the proxy server";
}

// The doctor judges what the machine shows at the moment it runs, right after each fault: the
// server killed (the Core's health flag still says healthy), the DNS takeover undone by hand
// (before the Guardian repairs it), a barrier left behind with protection off.
TEST_F(DoctorTest, TheDoctorNamesEachFaultAtOnce) {
  const Ran up = AsRoot({"up"});
  ASSERT_EQ(up.code, 0) << up.out << up.err << GuardianLog();
  const std::string server = server_ip_ + ":" + std::to_string(e2e::kSSPort);
  const auto timed_doctor = [&](std::vector<std::string> extra) {
    const auto started = base::RealClock().Now();
    auto checks = RootDoctor(std::move(extra));
    std::printf("doctor after the fault: %lld ms\n",
                static_cast<long long>((base::RealClock().Now() - started) / std::chrono::milliseconds(1)));
    return checks;
  };

  StopProxy();
  auto killed = timed_doctor({"--timeout", "1s"});
  EXPECT_NE(killed["tunnel"].value("status", ""), "ok") << killed["tunnel"].dump();
  EXPECT_THAT(killed["tunnel"].value("detail", ""), HasSubstr(server)) << killed["tunnel"].dump();
  StartProxy(kSecret);
  ASSERT_TRUE(e2e::WaitAccepting(*client_, server_ip_, e2e::kSSPort));
  EXPECT_TRUE(e2e::WaitUntil([&] { return RootDoctor({"--skip-probe"})["tunnel"].value("status", "") == "ok"; }, 90s));

  const std::string service = StatusReport().value("dns_service", "");
  ASSERT_FALSE(service.empty());
  const Ran undone = Inside({TRELM_MACOS_STANDIN_PATH, "networksetup", "-setdnsservers", service, "Empty"});
  ASSERT_EQ(undone.code, 0) << service << ": " << undone.out << undone.err;
  auto dns = timed_doctor({"--skip-probe"});
  EXPECT_EQ(dns["guardian_dns"].value("status", ""), "fail") << dns["guardian_dns"].dump();
  EXPECT_EQ(dns["guardian_dns"].value("detail", ""),
            "the machine shows otherwise: 保护状态声称已保护,但未观测到系统 DNS 由 trelm 接管")
      << dns["guardian_dns"].dump();
  EXPECT_EQ(dns["guardian_dns"].value("hint", ""), "trelm down, then trelm up, takes DNS over again");

  const Ran off = AsRoot({"down"});
  ASSERT_EQ(off.code, 0) << off.err;
  ASSERT_NO_FATAL_FAILURE(FollowResolverFile());
  ASSERT_EQ(Inside({"ip", "route", "add", "unreachable", "0.0.0.0/2"}).code, 0);
  auto stale = timed_doctor({"--skip-probe"});
  ASSERT_TRUE(stale.contains("barrier")) << "no barrier line";
  EXPECT_EQ(stale["barrier"].value("status", ""), "fail");
  EXPECT_EQ(stale["barrier"].value("detail", ""),
            "the machine shows otherwise: 意图是关闭,但内核里仍有 trelm 装的阻断路由;它们会让整机断网且不随 trelm 退出而消失")
      << stale["barrier"].dump();
  EXPECT_EQ(stale["barrier"].value("hint", ""), "trelm down removes trelm's blocking routes");
  ASSERT_EQ(Inside({"ip", "route", "del", "unreachable", "0.0.0.0/2"}).code, 0);

  EXPECT_EQ(testsupport::RoutingTables(*client_), tables_before_);
  ASSERT_TRUE(capture_->Stop()) << capture_->Messages();
  EXPECT_THAT(capture_->Leaks({server_ip_}), IsEmpty()) << "a packet left outside the proxy server";
}

// Every form of secret a log can hold, and the owner's home folder, planted in the Core's and
// the Guardian's logs: none of them leaves through `trelm logs` (owner and root), `logs --json`,
// `logs -f`, `logs --archive`, the archive of an `up` that failed (another program holds port
// 53), the problem report the Guardian made of that failure, or the agents' logs tool.
TEST_F(DoctorTest, PlantedSecretsLeaveThroughNoPath) {
  // The owner is a person with a home folder: alice, known to this namespace alone.
  ASSERT_EQ(Inside({"sh", "-c",
                    "cp /etc/passwd " + dir_.Join("passwd") + " && cp /etc/group " + dir_.Join("group") +
                        " && echo 'alice:x:1500:1500::/Users/alice:/bin/sh' >> " + dir_.Join("passwd") +
                        " && echo 'alice:x:1500:' >> " + dir_.Join("group") + " && mount --bind " +
                        dir_.Join("passwd") + " /etc/passwd && mount --bind " + dir_.Join("group") +
                        " /etc/group && sed -i 's/^owner_uid: .*/owner_uid: 1500/' " + kConfig})
                .code,
            0);
  const std::string link = e2e::ShadowsocksLink(e2e::kSSMethod, kSecret, server_ip_, e2e::kSSPort);
  // Each planted form with the text a grep must never find.
  const std::vector<std::pair<std::string, std::string>> forms = {
      {R"(json token {"token":"tokvalue-p1","n":1})", "tokvalue-p1"},
      {"bearer header Authorization: Bearer bearervalue-p2", "bearervalue-p2"},
      {"key=value api_key=apikeyvalue-p3 next=1", "apikeyvalue-p3"},
      {"key=value client_secret=clientsecretvalue-p4", "clientsecretvalue-p4"},
      {R"(json spaced {"private_key": "privkeyvalue-p5"})", "privkeyvalue-p5"},
      {"basic header Proxy-Authorization: Basic YmFzaWN2YWx1ZS1wNg==", "YmFzaWN2YWx1ZS1wNg"},
      {"colon form password: passwordvalue-p7", "passwordvalue-p7"},
      {"a share link " + link + " imported", link.substr(5, 20)},
      {"a share code trelm://codevaluep8AAAA here", "codevaluep8"},
      {"the password of the link alone: ss-server said " + std::string(kSecret), kSecret},
      {"a home path /Users/alice/Library/Logs/trelm/x.log opened", "/Users/alice"},
  };
  const auto plant = [&] {
    std::string script;
    for (const auto& [line, secret] : forms) {
      for (const char* log : {"/var/log/trelm.log", "/var/log/trelm-guard.err.log"}) {
        script += "printf '%s %s\\n' \"$(date '+%Y/%m/%d %H:%M:%S')\" '" + line + "' >> " + log + "; ";
      }
    }
    const Ran planted = Inside({"sh", "-c", script});
    ASSERT_EQ(planted.code, 0) << planted.err;
  };
  std::map<std::string, std::string> paths;
  const auto archive_text = [&](const std::string& folder) {
    return Inside({"sh", "-c", "cat " + folder + "/*"}).out;
  };

  // Another program holds port 53: the start fails and leaves its archive and a report.
  plant();
  const std::string ready = dir_.Join("dnsmasq.pid");
  base::ProcessSpec holder = Spec({"dnsmasq", "-k", "--no-resolv", "--no-hosts", "--bind-interfaces",
                                   "--listen-address=127.0.0.1", "--port=53", "--pid-file=" + ready});
  holder.stdout_to = base::Output::Discard();
  holder.stderr_to = base::Output::Discard();
  auto dnsmasq = base::Process::Start(base::Context::Background(), std::move(holder));
  ASSERT_TRUE(dnsmasq) << dnsmasq.error().message();
  ASSERT_TRUE(e2e::WaitUntil([&] { return Inside({"test", "-s", ready}).code == 0; }, 10s));
  const Ran failed = AsRoot({"up"});
  EXPECT_NE(failed.code, 0) << failed.out << failed.err;
  // The failure and the doctor both name the program on port 53 and its PID.
  const std::string holder_pid(base::TrimSpace(Inside({"cat", ready}).out));
  const std::string named = "another program holds port 53, which trelm needs for this Mac's DNS: dnsmasq (PID " +
                            holder_pid + ")";
  EXPECT_THAT(failed.err, HasSubstr(named)) << failed.err;
  EXPECT_THAT(failed.err, HasSubstr("Stop it: sudo kill " + holder_pid)) << failed.err;
  auto held = ChecksWith(AsRoot({"doctor", "--json", "-c", kConfig, "--skip-probe"}).out, {"dns_port"});
  EXPECT_EQ(held["dns_port"].value("status", ""), "fail") << held["dns_port"].dump();
  EXPECT_EQ(held["dns_port"].value("detail", ""), named) << held["dns_port"].dump();
  std::smatch archived;
  ASSERT_TRUE(std::regex_search(failed.err, archived, std::regex("Diagnostics archived: (\\S+)"))) << failed.err;
  paths["archive of a failed up"] = archive_text(archived[1]);
  std::string report;
  EXPECT_TRUE(e2e::WaitUntil([&] {
    report = Inside({"sh", "-c", "cat /var/lib/trelm/reports/*.json 2>/dev/null"}).out;
    return !report.empty();
  }, 60s)) << GuardianLog();
  // The pid file names dnsmasq itself, not the process that entered the namespace for it.
  ASSERT_EQ(Inside({"sh", "-c", "kill $(cat " + ready + ")"}).code, 0);
  (void)(*dnsmasq)->Wait();

  const Ran up = AsRoot({"up"});
  ASSERT_EQ(up.code, 0) << up.out << up.err << GuardianLog();
  // The report held for its second half is finished by now or kept as first written.
  paths["problem report"] = Inside({"sh", "-c", "cat /var/lib/trelm/reports/*.json"}).out;
  plant();
  const auto as_alice = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"runuser", "-u", "alice", "--", TRELM_EXE_PATH});
    return Inside(std::move(args));
  };
  paths["logs (owner, through the Guardian)"] = as_alice({"logs", "-n", "2000"}).out;
  paths["logs (root, from the files)"] = AsRoot({"logs", "-n", "2000"}).out;
  const Ran json = AsRoot({"logs", "--json", "-n", "2000"});
  EXPECT_THAT(json.out, HasSubstr("\"secrets_redacted\": true,"));
  paths["logs --json"] = json.out;
  paths["logs -f"] = Inside({"timeout", "-s", "INT", "3", TRELM_EXE_PATH, "logs", "-f", "-n", "2000"}).out;
  const Ran manual = AsRoot({"logs", "--archive", "--dir", "/tmp/trelm-planted"});
  ASSERT_EQ(manual.code, 0) << manual.err;
  paths["logs --archive"] = Inside({"sh", "-c", "cat /tmp/trelm-planted/trelm-logs-*/*; rm -rf /tmp/trelm-planted"}).out;
  paths["agents' logs tool"] =
      Inside({"sh", "-c",
              "(printf '%s\\n' "
              "'{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2025-03-26\","
              "\"capabilities\":{},\"clientInfo\":{\"name\":\"t\",\"version\":\"1\"}}}' "
              "'{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}' "
              "'{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"trelm_logs\","
              "\"arguments\":{\"lines\":2000}}}'; sleep 5) | " TRELM_EXE_PATH " mcp"})
          .out;

  // The table: each path showed the planted lines, redacted, and no planted text.
  std::string table = fmt::format("{:<36}", "form \\ path");
  for (const auto& [path, text] : paths) table += fmt::format(" | {}", path);
  table += "\n";
  for (const auto& [line, secret] : forms) {
    table += fmt::format("{:<36}", secret.substr(0, 36));
    for (const auto& [path, text] : paths) {
      const bool leaked = text.find(secret) != std::string::npos;
      EXPECT_FALSE(leaked) << secret << " leaves through " << path;
      table += fmt::format(" | {}", leaked ? "LEAKED" : "hidden");
    }
    table += "\n";
  }
  std::printf("%s", table.c_str());
  // A JSON writer may escape the placeholder's brackets.
  for (const auto& [path, text] : paths) {
    const bool shown = text.find("<redacted>") != std::string::npos ||
                       text.find("\\u003credacted\\u003e") != std::string::npos;
    EXPECT_TRUE(shown) << path << " never showed the planted lines: " << text.substr(0, 2000);
  }
  EXPECT_THAT(paths["logs (root, from the files)"], HasSubstr("a home path <home>/Library/Logs/trelm/x.log opened"));

  const Ran off = AsRoot({"down"});
  EXPECT_EQ(off.code, 0) << off.err;
  EXPECT_EQ(testsupport::RoutingTables(*client_), tables_before_);
  ASSERT_TRUE(capture_->Stop()) << capture_->Messages();
  EXPECT_THAT(capture_->Leaks({server_ip_}), IsEmpty()) << "a packet left outside the proxy server";
}

}  // namespace
}  // namespace trelm
