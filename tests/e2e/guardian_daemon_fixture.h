// A real `trelm guardian` (root) as launchd runs it, in a client namespace of its own inside a
// PID namespace, with a real Shadowsocks server, DNS server and web server on the other side of
// its only link, for the tests that drive it over its socket as root, its owner and other users.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/dir.h"
#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "guardianapi/client.h"
#include "server_side.h"
#include "pid_namespace.h"
#include "support/netns.h"
#include "support/protection_proof.h"
#include "trelm_test_paths.h"
#include "wait_until.h"

namespace trelm::e2e {

using namespace std::chrono_literals;

constexpr char kSecret[] = "guardian-daemon-secret";
constexpr int kWebPort = 8080;
constexpr char kSocket[] = "/var/run/trelm/guardian.sock";
// The Mac's owner in the configuration, and a local user who is not.
constexpr char kOwner[] = "daemon";
constexpr int kOwnerUID = 1;
constexpr char kOtherUser[] = "nobody";

class GuardianDaemonFixture : public testing::Test {
 protected:
  void SetUp() override {
    testsupport::SkipUnlessRoot();
    if (IsSkipped()) return;
    for (const char* tool : {"ss-server", "tcpdump", "openssl", "dnsmasq", "curl", "runuser"}) {
      if (!base::LookPath(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    auto server = testsupport::NetNamespace::Create(server_options_);
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    ASSERT_TRUE(server_->Exec({"sysctl", "-qw", "net.ipv6.conf.default.disable_ipv6=1"}));
    auto client = e2e::MakeCoreClientNamespace();
    ASSERT_TRUE(client) << client.error().message();
    client_ = std::move(*client);
    ASSERT_TRUE(client_->Exec({"sysctl", "-qw", "net.ipv6.conf.default.disable_ipv6=1"}));
    const std::string subnet =
        link_subnet_.empty() ? "10.236." + std::to_string(::getpid() % 250 + 1) + "." : link_subnet_;
    server_ip_ = subnet + "2";
    // The web server has a public address of its own behind the server: a fetch that left the
    // tunnel would show up on the capture as a packet to it.
    web_ip_ = "93.184.216.34";
    const std::string tag = std::to_string(::getpid() % 100000);
    physical_ = physical_name_.empty() ? "gdc" + tag : physical_name_;
    const std::string server_end = "gds" + tag;
    ASSERT_TRUE(client_->AddVeth({.name = physical_, .address = subnet + "1/24"},
                                 {.name = server_end, .address = server_ip_ + "/24"}, server_.get()));
    ASSERT_TRUE(server_->Exec({"ip", "addr", "add", web_ip_ + "/32", "dev", "lo"}));
    ASSERT_TRUE(client_->Exec({"ip", "route", "add", "default", "via", server_ip_, "dev", physical_}));
    // The Core's default tunnel probe target lives in the server namespace.
    ASSERT_TRUE(server_->Exec({"ip", "addr", "add", "1.1.1.1/32", "dev", "lo"}));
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
    capture_.reset();
    // Ending the namespace's first process ends the Guardian, the Core and its proxy core.
    pid_ns_.reset();
  }

  void StartServerSide() {
    ASSERT_TRUE(e2e::MakeProbeCertificate(dir_));
    ASSERT_TRUE(base::MkdirAll(dir_.Join("www"), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("www/index.html"), "hello through the tunnel\n"));
    // Large enough that a rate-limited download is still running when the Core is killed.
    ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("www/big.bin"), std::string(16 << 20, 'x')));
    peers_ = std::make_unique<e2e::Peers>(*server_);
    StartProxy();
    peers_->Serve(e2e::ProbeServer(dir_, "1.1.1.1:443"));
    peers_->Serve({"python3", "-m", "http.server", std::to_string(kWebPort), "--bind", web_ip_, "--directory",
                   dir_.Join("www")});
    std::vector<std::string> dns = {"dnsmasq", "-k", "--no-resolv", "--no-hosts", "--bind-interfaces",
                                    "--listen-address=" + server_ip_, "--address=/web.test/" + web_ip_,
                                    "--address=/direct.test/" + web_ip_, "--address=/fan.test/" + web_ip_,
                                    "--pid-file="};
    for (const auto& [name, address] : dns_names_) dns.push_back("--address=/" + name + "/" + address);
    for (const auto& name : extra_dns_names_) dns.push_back("--address=/" + name + "/" + web_ip_);
    peers_->Serve(std::move(dns));
    for (const auto& [ip, port] : std::vector<std::pair<std::string, int>>{{server_ip_, e2e::kSSPort}, {web_ip_, kWebPort}}) {
      ASSERT_TRUE(e2e::WaitAccepting(*client_, ip, port))
          << ip << ":" << port << " not reached; listening in the server namespace:\n"
          << server_->Exec({"ss", "-ltnp"}).value_or("(ss failed)");
    }
  }


  // The proxy server, which resolves the names it is asked for through the DNS server beside it.
  void StartProxy() {
    std::vector<std::string> options = {"-d", server_ip_};
    if (proxy_udp_) options.push_back("-u");
    proxy_ = peers_->Serve(e2e::ShadowsocksServer(server_ip_, e2e::kSSPort, kSecret, std::move(options)));
    ASSERT_NE(proxy_, nullptr);
  }
  // The proxy server gone, as an outage or a captive portal leaves it; it is waited for.
  void StopProxy() {
    ASSERT_NE(proxy_, nullptr);
    ASSERT_TRUE(proxy_->Kill());
    (void)proxy_->Wait();
    proxy_ = nullptr;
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
                    "TRELM_STANDIN_RESOLV_CONF=" + resolv_, "TRELM_CORE_OUTLIVES_GUARDIAN=1"};
    spec.env_add.insert(spec.env_add.end(), extra_env_.begin(), extra_env_.end());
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

  // curl on the Guardian's socket as `user`: the HTTP status line's code, then the body.
  std::pair<int, std::string> Curl(const std::string& user, const std::string& method, const std::string& target,
                                   const std::string& body = "", std::chrono::seconds limit = 90s) {
    std::vector<std::string> argv = {"runuser", "-u", user, "--", "curl", "-sS", "--max-time",
                                     std::to_string(limit.count()), "--unix-socket", kSocket, "-X", method,
                                     "-w", "\n%{http_code}"};
    if (!body.empty()) argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    argv.push_back("http://local" + target);
    auto ran = RunInside(argv, limit + 5s);
    if (!ran) return {0, ran.error().message()};
    const auto last = ran->output.rfind('\n');
    if (last == std::string::npos) return {0, ran->output};
    return {std::atoi(ran->output.c_str() + last + 1), ran->output.substr(0, last)};
  }
  nlohmann::json Status(const std::string& user = "root") {
    auto [code, body] = Curl(user, "GET", "/v1/status", "", 10s);
    EXPECT_EQ(code, 200) << body;
    auto parsed = nlohmann::json::parse(body, nullptr, false);
    return parsed.is_discarded() ? nlohmann::json::object() : parsed;
  }
  std::string Protection() { return Status().value("protection_state", ""); }
  std::int64_t CorePID() { return Status().value("core_pid", std::int64_t{0}); }

  // The typed client in this process reaches the socket through the PID namespace's root; a
  // link such as /var/run -> /run would be followed from this process's own root, so the path
  // goes in resolved.
  guardianapi::Client TypedClient() const {
    std::error_code failed;
    const auto run = std::filesystem::canonical("/var/run", failed);
    return guardianapi::Client(
        fmt::format("/proc/{}/root{}/trelm/guardian.sock", pid_ns_->init(), failed ? "/var/run" : run.string()));
  }

  void StartGuardian() {
    guardian_log_.Clear();
    base::ProcessSpec spec = Inside({TRELM_EXE_PATH, "guardian", "--config", config_, "--log-file",
                                     "/var/lib/trelm/guardian.log"});
    spec.stdout_to = base::Output::Lines([this](std::string_view l) { guardian_log_.Add(l); });
    spec.stderr_to = base::Output::Lines([this](std::string_view l) { guardian_log_.Add(l); });
    auto started = base::Process::Start(base::Context::Background(), std::move(spec));
    ASSERT_TRUE(started) << started.error().message();
    guardian_ = std::move(*started);
    ASSERT_TRUE(e2e::WaitUntil([&] { return Curl("root", "GET", "/v1/status", "", 5s).first == 200; }, 30s))
        << GuardianLog();
  }
  // The Guardian's PID inside the PID namespace. A command the Guardian starts carries the
  // Guardian's command line until it execs; the Guardian is the oldest of them.
  std::string GuardianPID() {
    return std::string(base::TrimSpace(InsideOutput({"pgrep", "-o", "-f", "^" TRELM_EXE_PATH " guardian"})));
  }
  bool Alive(std::int64_t pid) {
    auto stat = RunInside({"cat", "/proc/" + std::to_string(pid) + "/stat"});
    return stat && stat->Success() && stat->output.find(") Z ") == std::string::npos;
  }
  std::string GuardianLog() { return InsideOutput({"cat", "/var/lib/trelm/guardian.log"}) + guardian_log_.Text(); }
  // The Core's own log, where the runner puts it.
  std::string CoreLog() { return InsideOutput({"cat", "/var/log/trelm.log"}); }

  // The protection states a status watcher is shown, each change once, until "protected"
  // follows "blocked" or the time is up, and when it first saw "blocked" (epoch seconds; the
  // Guardian says so only once its barrier is in).
  struct WatchedStates {
    std::vector<std::string> states;
    double blocked_at = 0;
    double protected_at = 0;
  };
  static WatchedStates WatchUntilProtectedAfterBlocked(const guardianapi::Client& client,
                                                       std::uint64_t generation,
                                                       std::chrono::seconds limit) {
    WatchedStates seen;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto next = client.StatusWatch(base::Context::Background(), generation);
      if (!next) {
        seen.states.push_back("error: " + next.error().message());
        return seen;
      }
      generation = next->StatusGeneration;
      if (seen.states.empty() || seen.states.back() != next->ProtectionState) {
        seen.states.push_back(next->ProtectionState);
      }
      if (next->ProtectionState == "blocked" && seen.blocked_at == 0) {
        seen.blocked_at = testsupport::EpochSecondsNow();
      }
      if (seen.blocked_at != 0 && seen.states.back() == "protected") {
        seen.protected_at = testsupport::EpochSecondsNow();
        return seen;
      }
    }
    return seen;
  }

  std::string Tables() { return testsupport::RoutingTables(*client_); }

  void StartCapture() {
    auto started = testsupport::PhysicalCapture::Start(*client_, physical_, pcap_);
    ASSERT_TRUE(started) << started.error().message();
    capture_ = std::move(*started);
  }

  // What a test sets before SetUp: the server namespace's own system paths, more of the
  // environment of everything run inside the client, the resolver's names and the relay's UDP.
  testsupport::NetNamespace::Options server_options_;
  std::vector<std::string> extra_env_;
  // More names the DNS server gives the web server's address; names it answers with addresses
  // of their own; and whether the proxy server relays UDP too.
  std::vector<std::string> extra_dns_names_;
  std::vector<std::pair<std::string, std::string>> dns_names_;
  bool proxy_udp_ = false;
  // The client link's name and its /24 ("a.b.c."; the client is .1, the server .2), when the
  // test needs particular ones.
  std::string physical_name_;
  std::string link_subnet_;
  base::TempDir dir_;
  std::string resolv_ = dir_.Join("resolv.conf");
  std::string pcap_ = dir_.Join("physical.pcap");
  std::unique_ptr<testsupport::NetNamespace> server_;
  std::unique_ptr<testsupport::NetNamespace> client_;
  std::unique_ptr<e2e::Peers> peers_;
  base::Process* proxy_ = nullptr;
  std::unique_ptr<e2e::PidNamespace> pid_ns_;
  std::unique_ptr<base::Process> guardian_;
  LineLog guardian_log_;
  std::string server_ip_;
  std::string web_ip_;
  std::string physical_;
  std::string config_;
  std::unique_ptr<testsupport::PhysicalCapture> capture_;
};

}  // namespace trelm::e2e
