// Automatic server switching through a real `trelm guardian` (root, in its own PID namespace
// inside the client namespace) with two real ss-servers on the far side of the client's only
// link. With automatic switching turned on through the servers route, the first server's
// ss-server stopped makes the tunnel watch find the tunnel down, diagnose the server as
// unreachable and hot-switch the running Core to the second server; the status shows the
// switch. A packet capture on the client's physical veth for the whole test sees nothing but
// the two proxy servers, and the routing tables and rules come back byte for byte.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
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
#include "setup/servers.h"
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

constexpr char kSecret[] = "auto-switch-secret";
constexpr int kWebPort = 8080;
constexpr char kSocket[] = "/var/run/trelm/guardian.sock";

class AutoSwitchTest : public testing::Test {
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
    auto client = e2e::MakeCoreClientNamespace();
    ASSERT_TRUE(client) << client.error().message();
    client_ = std::move(*client);
    ASSERT_TRUE(client_->Exec({"sysctl", "-qw", "net.ipv6.conf.default.disable_ipv6=1"}));
    const std::string subnet = "10.237." + std::to_string(::getpid() % 250 + 1) + ".";
    server_a_ = subnet + "2";
    server_b_ = subnet + "3";
    web_ip_ = "93.184.216.34";
    const std::string tag = std::to_string(::getpid() % 100000);
    physical_ = "asc" + tag;
    const std::string server_end = "ass" + tag;
    ASSERT_TRUE(client_->AddVeth({.name = physical_, .address = subnet + "1/24"},
                                 {.name = server_end, .address = server_a_ + "/24"}, server_.get()));
    ASSERT_TRUE(server_->Exec({"ip", "addr", "add", server_b_ + "/24", "dev", server_end}));
    ASSERT_TRUE(server_->Exec({"ip", "addr", "add", web_ip_ + "/32", "dev", "lo"}));
    ASSERT_TRUE(server_->Exec({"ip", "addr", "add", "1.1.1.1/32", "dev", "lo"}));
    ASSERT_TRUE(client_->Exec({"ip", "route", "add", "default", "via", server_a_, "dev", physical_}));
    StartServerSide();
    config_ = dir_.Join("config.yaml");
    ASSERT_TRUE(base::WriteFileAtomic(
        config_, "servers:\n  - name: alpha\n    link: \"" + e2e::ShadowsocksLink(e2e::kSSMethod, kSecret, server_a_, e2e::kSSPort) +
                     "\"\n  - name: beta\n    link: \"" + e2e::ShadowsocksLink(e2e::kSSMethod, kSecret, server_b_, e2e::kSSPort) +
                     "\"\ncurrent: alpha\nglobal: true\nsingbox_bin: " TRELM_SINGBOX_STANDIN_PATH
                     "\ndns:\n  china: \"" + server_a_ + ":53\"\n"));
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_TRUE(base::WriteFileAtomic(resolv_, "nameserver " + server_a_ + "\n", {.mode = 0644}));
    StartPIDNamespace();
  }

  void TearDown() override {
    capture_.reset();
    // Ending the namespace's first process ends the Guardian, the Core and its proxy core.
    pid_ns_.reset();
  }

  void StartServerSide() {
    ASSERT_TRUE(e2e::MakeProbeCertificate(dir_));
    ASSERT_TRUE(base::MkdirAll(dir_.Join("www"), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("www/index.html"), "hello through the tunnel\n"));
    peers_ = std::make_unique<e2e::Peers>(*server_);
    for (const std::string& ip : {server_a_, server_b_}) {
      base::Process* ss = peers_->Serve(e2e::ShadowsocksServer(ip, e2e::kSSPort, kSecret, {"-d", server_a_, "-b", ip}));
      ASSERT_NE(ss, nullptr);
      if (ip == server_a_) first_ss_ = ss;
    }
    peers_->Serve(e2e::ProbeServer(dir_, "1.1.1.1:443"));
    peers_->Serve({"python3", "-m", "http.server", std::to_string(kWebPort), "--bind", web_ip_, "--directory",
                   dir_.Join("www")});
    peers_->Serve({"dnsmasq", "-k", "--no-resolv", "--no-hosts", "--bind-interfaces",
                   "--listen-address=" + server_a_, "--address=/web.test/" + web_ip_, "--pid-file="});
    for (const auto& [ip, port] : std::vector<std::pair<std::string, int>>{
             {server_a_, e2e::kSSPort}, {server_b_, e2e::kSSPort}, {web_ip_, kWebPort}, {"1.1.1.1", 443}}) {
      ASSERT_TRUE(e2e::WaitAccepting(*server_, ip, port)) << ip << ":" << port;
    }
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
    spec.env_add = {"TRELM_MACOS_STANDIN=" TRELM_MACOS_STANDIN_PATH, "TRELM_STANDIN_STATE_DIR=" + dir_.Join("standin"),
                    "TRELM_STANDIN_RESOLV_CONF=" + resolv_};
    return spec;
  }
  base::Result<base::ProcessResult> RunInside(std::vector<std::string> argv, std::chrono::milliseconds limit = 30s) {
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

  // curl on the Guardian's socket as root: the HTTP status code, then the body.
  std::pair<int, std::string> Curl(const std::string& method, const std::string& target, const std::string& body = "",
                                   std::chrono::seconds limit = 90s) {
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", std::to_string(limit.count()), "--unix-socket",
                                     kSocket, "-X", method, "-w", "\n%{http_code}"};
    if (!body.empty()) argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    argv.push_back("http://local" + target);
    auto ran = RunInside(argv, limit + 5s);
    if (!ran) return {0, ran.error().message()};
    const auto last = ran->output.rfind('\n');
    if (last == std::string::npos) return {0, ran->output};
    return {std::atoi(ran->output.c_str() + last + 1), ran->output.substr(0, last)};
  }
  nlohmann::json Status() {
    auto [code, body] = Curl("GET", "/v1/status", "", 10s);
    if (code != 200) return nlohmann::json::object();
    auto parsed = nlohmann::json::parse(body, nullptr, false);
    return parsed.is_discarded() ? nlohmann::json::object() : parsed;
  }

  void StartGuardian() {
    base::ProcessSpec spec = Inside({TRELM_EXE_PATH, "guardian", "--config", config_, "--log-file",
                                     "/var/lib/trelm/guardian.log"});
    spec.stdout_to = base::Output::Lines([this](std::string_view l) { guardian_log_.Add(l); });
    spec.stderr_to = base::Output::Lines([this](std::string_view l) { guardian_log_.Add(l); });
    auto started = base::Process::Start(base::Context::Background(), std::move(spec));
    ASSERT_TRUE(started) << started.error().message();
    guardian_ = std::move(*started);
    ASSERT_TRUE(e2e::WaitUntil([&] { return Curl("GET", "/v1/status", "", 5s).first == 200; }, 30s))
        << GuardianLog();
  }
  std::string GuardianPID() {
    return std::string(base::TrimSpace(InsideOutput({"pgrep", "-o", "-f", "^" TRELM_EXE_PATH " guardian"})));
  }
  std::string GuardianLog() { return InsideOutput({"cat", "/var/lib/trelm/guardian.log"}) + guardian_log_.Text(); }
  std::string CoreLog() { return InsideOutput({"cat", "/var/log/trelm.log"}); }

  std::string Tables() { return testsupport::RoutingTables(*client_); }

  void StartCapture() {
    auto started = testsupport::PhysicalCapture::Start(*client_, physical_, pcap_);
    ASSERT_TRUE(started) << started.error().message();
    capture_ = std::move(*started);
  }

  std::string Page() {
    auto page = RunInside({"curl", "-sS", "--max-time", "20", "http://web.test:" + std::to_string(kWebPort) + "/"});
    return page ? page->output : page.error().message();
  }

  base::TempDir dir_;
  std::string resolv_ = dir_.Join("resolv.conf");
  std::string pcap_ = dir_.Join("physical.pcap");
  std::unique_ptr<NetNamespace> server_;
  std::unique_ptr<NetNamespace> client_;
  std::unique_ptr<e2e::Peers> peers_;
  base::Process* first_ss_ = nullptr;
  std::unique_ptr<e2e::PidNamespace> pid_ns_;
  std::unique_ptr<base::Process> guardian_;
  std::unique_ptr<testsupport::PhysicalCapture> capture_;
  LineLog guardian_log_;
  std::string server_a_, server_b_, web_ip_, physical_, config_;
};

TEST_F(AutoSwitchTest, TheFirstServerStoppedMakesTheWatchSwitchToTheSecond) {
  const std::string before = Tables();
  StartCapture();
  StartGuardian();
  auto on = Curl("POST", "/v1/servers", R"({"action":"auto_switch","enabled":true})");
  ASSERT_EQ(on.first, 200) << on.second << GuardianLog();
  ASSERT_THAT(on.second, HasSubstr("\"auto_switch\":true"));
  auto up = Curl("POST", "/v1/up");
  ASSERT_EQ(up.first, 200) << up.second << GuardianLog() << CoreLog();
  FollowResolverFile();
  ASSERT_EQ(Page(), "hello through the tunnel\n") << CoreLog();
  EXPECT_EQ(Status()["core"].value("server", ""), server_a_);

  // The first server's ss-server stops: its port refuses, the second one still answers.
  ASSERT_TRUE(first_ss_->Signal(SIGKILL));
  first_ss_->Wait();
  const auto stopped = std::chrono::steady_clock::now();
  // The Core's own tunnel probe finds the tunnel down (it waits out a quiet tunnel first: up to
  // about a minute here), and the watch publishes the down record, without a cause, at its
  // next 10 s tick.
  nlohmann::json status;
  ASSERT_TRUE(e2e::WaitUntil(
      [&] {
        status = Status();
        return status.contains("tunnel_down");
      },
      120s))
      << status.dump() << GuardianLog() << CoreLog();
  const auto down_seen = std::chrono::steady_clock::now();
  EXPECT_FALSE(status["tunnel_down"].contains("cause")) << status.dump();
  EXPECT_EQ(status["tunnel_down"].value("server", ""), "alpha");
  // Diagnosed at the first tick 60 s into the down period (probes within 12 s), then the hot
  // switch (its health wait 12 s): the status shows it within 60 + 10 + 12 + 15 s and the
  // status's own 3 s of recomposition.
  ASSERT_TRUE(e2e::WaitUntil(
      [&] {
        status = Status();
        return status.contains("last_auto_switch");
      },
      100s))
      << status.dump() << GuardianLog() << CoreLog();
  const auto seconds_since = [](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t);
  };
  const auto after_down = seconds_since(down_seen);
  std::cout << "tunnel down shown " << (seconds_since(stopped) - after_down).count()
            << " s after the first server stopped; automatic switch shown " << after_down.count()
            << " s after that\n";
  EXPECT_GE(after_down, 50s) << "no diagnosis before 60 s down";
  const auto event = status["last_auto_switch"];
  EXPECT_EQ(event.value("from", ""), "alpha") << event.dump();
  EXPECT_EQ(event.value("to", ""), "beta") << event.dump();
  EXPECT_EQ(event.value("cause", ""), "server_unreachable") << event.dump();
  EXPECT_THAT(event.value("at", ""), testing::EndsWith("Z"));
  EXPECT_EQ(setup::ListServers(config_)->current, "beta");
  const std::string log = GuardianLog();
  EXPECT_THAT(log, HasSubstr("guardian_tunnel_down cause=server_unreachable server=\"alpha\""));
  EXPECT_THAT(log, HasSubstr("guardian_auto_switch_requested from=\"alpha\" to=\"beta\" cause=server_unreachable"));
  EXPECT_THAT(log, HasSubstr("guardian_auto_switch_applied from=\"alpha\" to=\"beta\""));

  // Traffic goes through the second server, and the down record goes at the next healthy tick.
  EXPECT_EQ(Page(), "hello through the tunnel\n") << CoreLog();
  EXPECT_TRUE(e2e::WaitUntil(
      [&] {
        status = Status();
        return !status.contains("tunnel_down") && status["core"].value("server", "") == server_b_;
      },
      30s))
      << status.dump();
  EXPECT_TRUE(status.contains("last_auto_switch")) << "the last switch stays in the status";

  auto down = Curl("POST", "/v1/down");
  ASSERT_EQ(down.first, 200) << down.second << GuardianLog();
  ASSERT_TRUE(InsideSucceeds({"kill", "-TERM", GuardianPID()}));
  EXPECT_EQ(guardian_->Wait().exit_code, 0) << GuardianLog();
  ASSERT_TRUE(capture_->Stop()) << capture_->Messages();
  EXPECT_EQ(Tables(), before) << GuardianLog() << CoreLog();
  EXPECT_THAT(capture_->Leaks({server_a_, server_b_}), testing::IsEmpty()) << GuardianLog() << CoreLog();
  EXPECT_THAT(capture_->Packets("host " + server_b_ + " and tcp port " + std::to_string(e2e::kSSPort)),
              testing::Not(testing::IsEmpty()));
}

}  // namespace
}  // namespace trelm
