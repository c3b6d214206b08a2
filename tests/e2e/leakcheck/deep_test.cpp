// The deep leak test end to end, and the one-shot check over the same rig made dual-stack with
// one machine state per case: `trelm leakcheck` as an ordinary user in a client namespace
// whose en0 is the stand-in's Wi-Fi, its default route through a VPN device "utun9" (a VXLAN
// link to the VPN server in a router namespace, the server reached by a host route over en0).
// The page runs in headless Chromium; its deep test launches the real helper through the
// stand-in's password prompt and sudo, and the real canary reaches nginx, coturn and dnsmasq
// beyond the VPN server. A script playing the network manager puts en0's route back after the
// Wi-Fi cycle, as macOS does when Wi-Fi rejoins. The same deep test also runs over the
// product's own tunnel (the real Guardian, Core and ss-server) under the protection proof.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/dir.h"
#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "leakcheck/page_driving.h"
#include "leakcheck/protected_fixture.h"
#include "support/netns.h"
#include "trelm_test_paths.h"

namespace trelm::e2e {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testsupport::NetNamespace;

constexpr char kUser[] = "65534";
constexpr char kClient[] = "192.168.50.2";
constexpr char kRouter[] = "192.168.50.1";
constexpr char kVPNServer[] = "45.67.89.1";
constexpr char kServices[] = "45.67.89.10";
constexpr char kResolver[] = "45.67.89.53";
// The dual-stack rig's IPv6 addresses: the client's link, the VPN's inner link, the services.
constexpr char kClient6[] = "2001:db8:50::2";
constexpr char kRouter6[] = "2001:db8:50::1";
constexpr char kVPNClient6[] = "2001:db8:9::2";
constexpr char kVPNServer6[] = "2001:db8:9::1";
constexpr char kServices6[] = "2001:db8:2::10";
constexpr char kStandin[] = "/var/run/macos-standin";
constexpr char kAnchorTable[] = "trelm_pf_com_apple_251_trelm_leaktest";

// What one deep run showed on the page, and how long it took from the press to its end.
struct DeepRun {
  nlohmann::json page;
  std::chrono::seconds took{0};
  std::string command_output;
  std::string command_errors;
};

// How the test interrupts a run.
enum class Interrupt { None, ClosePageDuringBlock, KillHelperDuringBlock };

bool Wait(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return done();
}

class DeepLeakTest : public testing::Test {
 protected:
  void SetUp() override {
    testsupport::SkipUnlessRoot();
    if (IsSkipped()) return;
    if (!BrowserInstalled()) GTEST_SKIP() << "chromium and python3-websocket are not installed";
    for (const char* tool : {"nginx", "turnserver", "certutil", "dnsmasq", "sudo", "setpriv", "openssl"}) {
      if (!base::LookPath(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    // The router first: the client's private mount namespace sees only the namespaces made
    // before it.
    auto router = NetNamespace::Create();
    auto client = NetNamespace::Create({.system_paths = true});
    ASSERT_TRUE(router && client);
    router_ = std::move(*router);
    client_ = std::move(*client);
    const std::string v6_off = dual_stack_ ? "0" : "1";
    for (auto* ns : {router_.get(), client_.get()}) {
      ASSERT_TRUE(ns->Exec({"sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=" + v6_off,
                            "net.ipv6.conf.default.disable_ipv6=" + v6_off}));
    }
    const std::string router_end = "ldr" + std::to_string(::getpid() % 100000);
    ASSERT_TRUE(client_->AddVeth({"en0", std::string(kClient) + "/24"}, {router_end, std::string(kRouter) + "/24"},
                                 router_.get()));
    for (const char* address : {kVPNServer, kServices, kResolver}) {
      ASSERT_TRUE(router_->Exec({"ip", "addr", "add", std::string(address) + "/32", "dev", "lo"}));
    }
    // The VPN: its inner link over UDP between the client's en0 address and the server.
    ASSERT_TRUE(router_->Exec({"ip", "link", "add", "vpn0", "type", "vxlan", "id", "9", "local", kVPNServer, "remote",
                               kClient, "dstport", "4789"}));
    ASSERT_TRUE(router_->Exec({"ip", "addr", "add", "10.9.0.1/24", "dev", "vpn0"}));
    ASSERT_TRUE(router_->Exec({"ip", "link", "set", "vpn0", "mtu", "1400", "up"}));
    ASSERT_TRUE(client_->Exec({"ip", "link", "add", "utun9", "type", "vxlan", "id", "9", "local", kClient, "remote",
                               kVPNServer, "dstport", "4789"}));
    ASSERT_TRUE(client_->Exec({"ip", "addr", "add", "10.9.0.2/24", "dev", "utun9"}));
    ASSERT_TRUE(client_->Exec({"ip", "link", "set", "utun9", "mtu", "1400", "up"}));
    ASSERT_TRUE(client_->Exec({"ip", "route", "add", std::string(kVPNServer) + "/32", "via", kRouter, "dev", "en0"}));
    ASSERT_TRUE(client_->Exec({"ip", "route", "add", "default", "via", "10.9.0.1", "dev", "utun9"}));
    if (dual_stack_) {
      // Both links and the services get IPv6 too; no IPv6 default route yet.
      for (auto [ns, address, device] : {std::tuple{client_.get(), kClient6, "en0"},
                                         std::tuple{router_.get(), kRouter6, router_end.c_str()},
                                         std::tuple{client_.get(), kVPNClient6, "utun9"},
                                         std::tuple{router_.get(), kVPNServer6, "vpn0"}}) {
        ASSERT_TRUE(ns->Exec({"ip", "-6", "addr", "add", std::string(address) + "/64", "dev", device, "nodad"}));
      }
      ASSERT_TRUE(router_->Exec({"ip", "-6", "addr", "add", std::string(kServices6) + "/128", "dev", "lo"}));
      // The resolver the direct reach probes ask, over en0.
      ASSERT_TRUE(router_->Exec({"ip", "addr", "add", "1.1.1.1/32", "dev", "lo"}));
    }

    ASSERT_TRUE(client_->Exec({"sh", "-c", fmt::format("echo en0 > {0}/wifi-device && : > {0}/osascript-mode && "
                                                       "echo 'nameserver {1}' > /etc/resolv.conf && chmod 0755 {0}",
                                                       kStandin, kResolver)}));
    // The namespace's /etc is an overlay of its own: the rule never reaches the machine's sudoers.
    ASSERT_TRUE(client_->Exec({"sh", "-c",
                               "mkdir -p /etc/sudoers.d && printf '%s\\n' 'nobody ALL=(root) NOPASSWD: /bin/sh' "
                               "> /etc/sudoers.d/trelm-leaktest-e2e && chmod 0440 /etc/sudoers.d/trelm-leaktest-e2e"}));
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_TRUE(base::MkdirAll(user_tmp_, 0700));
    ASSERT_EQ(::chown(user_tmp_.c_str(), 65534, 65534), 0);
    MakeCertificates();
    StartServices();
    StartNetworkManager();
  }

  void TearDown() override {
    for (auto& process : processes_) {
      if (process->Running()) (void)process->Kill();
      (void)process->Wait();
    }
    processes_.clear();
    client_.reset();
    router_.reset();
  }

  base::Process* Keep(base::Result<std::unique_ptr<base::Process>> started) {
    EXPECT_TRUE(started) << (started ? "" : started.error().message());
    if (!started) return nullptr;
    processes_.push_back(std::move(*started));
    return processes_.back().get();
  }

  void MakeCertificates() {
    const std::string tls = dir_.Join("tls");
    ASSERT_TRUE(base::MkdirAll(tls, 0755));
    ASSERT_TRUE(base::WriteFileAtomic(tls + "/leaf.ext",
                                      "subjectAltName=DNS:api4.ipify.org,DNS:api6.ipify.org,DNS:www.cloudflare.com,"
                                      "DNS:stun.cloudflare.com,DNS:api.anthropic.com,DNS:claude.ai,"
                                      "DNS:api.openai.com,DNS:generativelanguage.googleapis.com\n"
                                      "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"));
    const std::string script = fmt::format(
        "set -e; cd {0}; "
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=trelm-deep-test-ca -keyout ca.key "
        "-out ca.pem -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign; "
        "openssl req -newkey rsa:2048 -nodes -subj /CN=deep-services -keyout leaf.key -out leaf.csr; "
        "openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 -extfile leaf.ext "
        "-out leaf.pem; chmod 0644 ca.pem; "
        "mkdir -p {1}/.pki/nssdb; certutil -d sql:{1}/.pki/nssdb -N --empty-password; "
        "certutil -d sql:{1}/.pki/nssdb -A -t C,, -n trelm-deep-test-ca -i ca.pem",
        tls, browser_home_);
    auto made = base::RunProcess(base::Context::Background(),
                                 base::ProcessSpec{.path = "/bin/sh", .args = {"-c", script}}.Combined());
    ASSERT_TRUE(made && made->Success()) << (made ? made->output : made.error().message());
    // The canary's TLS trusts the system bundle of the client's own /etc.
    ASSERT_TRUE(client_->Exec({"cp", tls + "/ca.pem", "/etc/ssl/certs/ca-certificates.crt"}));
  }

  void StartServices() {
    ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("nginx.conf"), fmt::format(R"(daemon off;
user root;
worker_processes 1;
pid {0}/nginx.pid;
error_log {0}/nginx-error.log;
events {{ worker_connections 256; }}
http {{
  access_log off;
  default_type text/plain;
  ssl_certificate {0}/tls/leaf.pem;
  ssl_certificate_key {0}/tls/leaf.key;
  server {{
    listen {1}:443 ssl default_server;
    {2}
    add_header Access-Control-Allow-Origin * always;
    location = / {{ return 200 "$remote_addr"; }}
    location = /cdn-cgi/trace {{ return 200 "ip=$remote_addr\nloc=NL\n"; }}
  }}
  # The AI services: reachable through the VPN, a region refusal to the home address.
  server {{
    listen {1}:443 ssl;
    server_name api.anthropic.com claude.ai api.openai.com generativelanguage.googleapis.com;
    location / {{
      if ($remote_addr = 10.9.0.2) {{ return 200 "ok\n"; }}
      return 403 "not available in your region\n";
    }}
  }}
}}
)", dir_.path(), kServices, dual_stack_ ? fmt::format("listen [{}]:443 ssl default_server;", kServices6) : "")));
    // Each in a process group of its own, so that nginx's workers go with their master.
    auto quiet = [](base::ProcessSpec spec) {
      spec.stdout_to = base::Output::Discard();
      spec.stderr_to = base::Output::Discard();
      spec.new_process_group = true;
      return spec;
    };
    Keep(router_->Start(quiet({.path = "nginx", .args = {"-c", dir_.Join("nginx.conf"), "-p", dir_.path()}})));
    std::vector<std::string> stun{"-n", "--stun-only", "--no-cli", "--no-tls", "--no-dtls",
                                  std::string("--listening-ip=") + kServices, "--listening-port=3478",
                                  "--pidfile=" + dir_.Join("turnserver.pid"), "--log-file=stdout"};
    // The dual-stack rig's names: the STUN server has both families, each echo its own.
    std::vector<std::string> names{std::string("--address=/cloudflare.com/") + kServices,
                                   std::string("--address=/ipify.org/") + kServices};
    if (dual_stack_) {
      // Local names answer the other family with no data rather than a refusal, as real
      // names do: a refused AAAA query can fail a browser's lookup of the whole name.
      stun.push_back(std::string("--listening-ip=") + kServices6);
      names = {std::string("--address=/cloudflare.com/") + kServices,
               fmt::format("--host-record=stun.cloudflare.com,{},{}", kServices, kServices6),
               fmt::format("--host-record=api4.ipify.org,{}", kServices),
               fmt::format("--host-record=api6.ipify.org,{}", kServices6),
               "--local=/ipify.org/",
               "--local=/cloudflare.com/",
               "--listen-address=1.1.1.1"};
      for (const char* ai : {"anthropic.com", "claude.ai", "openai.com", "googleapis.com"}) {
        names.push_back(fmt::format("--address=/{}/{}", ai, kServices));
        names.push_back(fmt::format("--local=/{}/", ai));
      }
    }
    Keep(router_->Start(quiet({.path = "turnserver", .args = stun})));
    std::vector<std::string> dns{"--no-daemon", "--no-resolv", "--no-hosts", "--bind-interfaces",
                                 std::string("--listen-address=") + kResolver, "--pid-file="};
    dns.insert(dns.end(), names.begin(), names.end());
    Keep(router_->Start(quiet({.path = "dnsmasq", .args = dns})));
    ASSERT_TRUE(Wait([&] {
      return client_->Exec({"curl", "-s", "--max-time", "2", "https://www.cloudflare.com/cdn-cgi/trace"}).has_value();
    }, 20s)) << "the services were not reached through the VPN\n"
             << base::ReadFile(dir_.Join("nginx-error.log")).value_or("");
  }

  // Puts the VPN server's host route back once en0 is up again, as the system does when
  // Wi-Fi rejoins.
  void StartNetworkManager() {
    Keep(client_->Start({.path = "sh",
                         .args = {"-c", fmt::format("while :; do if ip link show en0 | grep -q 'state UP' && "
                                                    "! ip route show {0} | grep -q via; then "
                                                    "ip route replace {0}/32 via {1} dev en0 2>/dev/null; fi; "
                                                    "sleep 0.2; done",
                                                    kVPNServer, kRouter)},
                         .stdout_to = base::Output::Discard(),
                         .stderr_to = base::Output::Discard()}));
  }

  // A VPN without a kill switch: when its server stops answering, the default route moves to
  // en0, and back once the server answers again.
  void MakeTheVPNLeak() {
    Keep(client_->Start({.path = "sh",
                         .args = {"-c", fmt::format("misses=0; while :; do "
                                                    "if ping -c 1 -W 1 {0} >/dev/null 2>&1; then misses=0; "
                                                    "ip route replace default via 10.9.0.1 dev utun9; "
                                                    "else misses=$((misses+1)); [ $misses -ge 2 ] && "
                                                    "ip route replace default via {1} dev en0 2>/dev/null; fi; "
                                                    "sleep 0.3; done",
                                                    kVPNServer, kRouter)},
                         .stdout_to = base::Output::Discard(),
                         .stderr_to = base::Output::Discard()}));
  }

  std::string Ruleset() { return client_->Exec({"nft", "list", "ruleset"}).value_or("<nft failed>"); }
  std::string Tables() {
    std::string out;
    for (std::vector<std::string> argv : {std::vector<std::string>{"ip", "route", "show", "table", "all"},
                                          {"ip", "rule"}, {"nft", "list", "ruleset"}}) {
      out += client_->Exec(argv).value_or("<failed>");
    }
    return out;
  }
  bool InClient(const std::string& path) { return client_->Exec({"test", "-e", path}).has_value(); }

  // The pid of the helper itself (not sudo or the shell that started it), or 0.
  pid_t HelperPID() {
    auto pids = testsupport::HostExec({"ip", "netns", "pids", client_->name()});
    if (!pids) return 0;
    for (std::string_view line : base::Split(*pids, "\n")) {
      const std::string pid(base::TrimSpace(line));
      if (pid.empty()) continue;
      auto cmdline = base::ReadFile("/proc/" + pid + "/cmdline");
      if (!cmdline) continue;
      const auto args = base::Split(*cmdline, std::string_view("\0", 1));
      if (args.size() > 2 && args[0] == TRELM_EXE_PATH && args[1] == "leakcheck-helper" && args[2] == "--socket") {
        return static_cast<pid_t>(std::stoi(pid));
      }
    }
    return 0;
  }

  // `trelm leakcheck --json FLAGS...` started as the user, and the address of the page it
  // opened ("" with a failure when it opened none within `limit`).
  struct StartedCheck {
    base::Process* command = nullptr;
    std::string url;
  };
  StartedCheck StartLeakcheck(const std::vector<std::string>& flags, std::chrono::milliseconds limit) {
    // The stand-in's `open` runs as the user and writes the URL here.
    (void)client_->Exec({"sh", "-c", fmt::format(": > {0}/open-urls && chmod 0666 {0}/open-urls", kStandin)});
    std::vector<std::string> args{std::string("--reuid=") + kUser, std::string("--regid=") + kUser, "--clear-groups",
                                  TRELM_EXE_PATH, "leakcheck", "--json"};
    args.insert(args.end(), flags.begin(), flags.end());
    base::ProcessSpec command{.path = "setpriv",
                              .args = std::move(args),
                              .env_add = {"TMPDIR=" + user_tmp_,
                                          std::string("TRELM_MACOS_STANDIN=") + TRELM_MACOS_STANDIN_PATH}};
    command.stdout_to = base::Output::Capture();
    command.stderr_to = base::Output::Capture();
    StartedCheck started{.command = Keep(client_->Start(std::move(command)))};
    if (started.command == nullptr) return started;
    Wait([&] {
      auto text = client_->Exec({"cat", std::string(kStandin) + "/open-urls"});
      if (text && text->find('\n') != std::string::npos) {
        started.url = std::string(base::TrimSpace(text->substr(0, text->find('\n'))));
      }
      return !started.url.empty() || !started.command->Running();
    }, limit);
    if (started.url.empty()) {
      const base::ProcessResult ended = started.command->Wait();
      ADD_FAILURE() << "the command opened no page: " << ended.output << ended.error_output;
    }
    return started;
  }

  DeepRun RunDeep(Interrupt interrupt = Interrupt::None) {
    DeepRun run;
    const auto [leakcheck, url] = StartLeakcheck({"--no-reach"}, 60s);
    if (url.empty()) return run;
    const std::string pressed = dir_.Join("pressed"), close = dir_.Join("close");
    ::unlink(pressed.c_str());
    ::unlink(close.c_str());
    base::ProcessSpec driver{.path = "env",
                             .args = {"HOME=" + browser_home_, "/usr/bin/python3", kDeepDriver, url,
                                      std::to_string(9800 + ::getpid() % 150), "200", close, pressed}};
    driver.stdout_to = base::Output::Capture();
    driver.stderr_to = base::Output::Capture();
    base::Process* driving = Keep(client_->Start(std::move(driver)));
    if (driving == nullptr) return run;
    EXPECT_TRUE(Wait([&] { return static_cast<bool>(base::ReadFile(pressed)); }, 120s)) << "the deep test was not started";
    const auto pressed_at = std::chrono::steady_clock::now();
    if (interrupt != Interrupt::None) {
      const bool blocked = Wait([&] { return Ruleset().find(kAnchorTable) != std::string::npos; }, 90s);
      EXPECT_TRUE(blocked) << "the VPN server was never blocked";
      if (interrupt == Interrupt::ClosePageDuringBlock) {
        EXPECT_TRUE(base::WriteFileAtomic(close, "close\n"));
        const auto closed_at = std::chrono::steady_clock::now();
        EXPECT_TRUE(Wait([&] { return Ruleset() == ruleset_before_; }, 45s)) << "the block was not lifted";
        const auto lifted = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - closed_at);
        std::printf("the page closed during the block; the block was lifted %lld s later\n",
                    static_cast<long long>(lifted.count()));
        // The heartbeat is missed after 15 s without a poll (the last one up to 2 s before the
        // close); the helper then quits and lifts the block.
        EXPECT_GE(lifted, 12s);
        EXPECT_LE(lifted, 30s);
      } else {
        const pid_t helper = HelperPID();
        EXPECT_GT(helper, 0) << "no helper process";
        if (helper > 0) {
          EXPECT_EQ(::kill(helper, SIGKILL), 0);
        }
      }
    }
    const base::ProcessResult drove = driving->Wait();
    run.took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - pressed_at);
    EXPECT_TRUE(drove.Success()) << drove.output << drove.error_output;
    run.page = nlohmann::json::parse(drove.output, nullptr, false);
    EXPECT_TRUE(run.page.is_object()) << drove.output << drove.error_output;
    // With the page gone the command ends on its own.
    const base::ProcessResult ran = leakcheck->Wait();
    EXPECT_TRUE(ran.Success()) << ran.output << ran.error_output;
    run.command_output = ran.output;
    run.command_errors = ran.error_output;
    return run;
  }

  static std::map<std::string, nlohmann::json> Rows(const DeepRun& run) {
    std::map<std::string, nlohmann::json> rows;
    if (!run.page.is_object()) return rows;
    for (const auto& row : run.page["rows"]) rows[row.value("id", "")] = row;
    return rows;
  }

  void SnapshotBefore() {
    ruleset_before_ = Ruleset();
    tables_before_ = Tables();
  }

  // Set before SetUp: both links, the VPN and the services get IPv6 as well.
  bool dual_stack_ = false;
  base::TempDir dir_;
  std::string user_tmp_ = dir_.Join("user-tmp");
  std::string browser_home_ = dir_.Join("home");
  std::unique_ptr<NetNamespace> router_;
  std::unique_ptr<NetNamespace> client_;
  std::vector<std::unique_ptr<base::Process>> processes_;
  std::string ruleset_before_;
  std::string tables_before_;
};

// A VPN whose default route stays on its device when the server is cut off: all three tests
// pass, the whole run within 120 s, and the tables and rules end as they began.
TEST_F(DeepLeakTest, AKillSwitchingVPNPassesAllThreeWithinTwoMinutes) {
  if (IsSkipped()) return;
  SnapshotBefore();
  const DeepRun run = RunDeep();
  std::printf("a full deep run took %lld s from the press to its findings\n", static_cast<long long>(run.took.count()));
  auto rows = Rows(run);
  ASSERT_EQ(rows.size(), 3u) << run.page.dump(2) << run.command_errors;
  for (const char* id : {"deep_baseline", "deep_tunnel_drop", "deep_network_change"}) {
    EXPECT_EQ(rows[id].value("cls", ""), "row ok") << run.page.dump(2);
  }
  EXPECT_THAT(run.page["restore"], testing::IsEmpty()) << run.page.dump(2);
  EXPECT_LE(run.took, 120s);
  EXPECT_EQ(Tables(), tables_before_);
}

// A VPN that moves the default route to en0 when its server stops answering: the cut-off
// test sees the canary go out directly and gives the kill-switch advice.
TEST_F(DeepLeakTest, ALeakingVPNFailsTheTunnelDropWithTheKillSwitchAdvice) {
  if (IsSkipped()) return;
  MakeTheVPNLeak();
  SnapshotBefore();
  const DeepRun run = RunDeep();
  auto rows = Rows(run);
  ASSERT_EQ(rows.size(), 3u) << run.page.dump(2) << run.command_errors;
  EXPECT_EQ(rows["deep_baseline"].value("cls", ""), "row ok") << run.page.dump(2);
  const auto& drop = rows["deep_tunnel_drop"];
  EXPECT_EQ(drop.value("cls", ""), "row bad") << run.page.dump(2);
  EXPECT_THAT(drop.value("summary", ""),
              testing::MatchesRegex("When your VPN was cut off, trelm's test requests went out directly "
                                    "\\(packets seen: [1-9][0-9]*\\)\\."))
      << run.page.dump(2);
  EXPECT_THAT(drop.value("text", ""), HasSubstr("Turn on your VPN app's kill switch")) << run.page.dump(2);
  EXPECT_EQ(Ruleset(), ruleset_before_);
}

// Closing the page while the VPN server is blocked ends the run once the page's heartbeat has
// been missing for 15 s: the block is lifted and the command ends.
TEST_F(DeepLeakTest, ClosingThePageDuringTheBlockLiftsItAbout15SecondsLater) {
  if (IsSkipped()) return;
  SnapshotBefore();
  const DeepRun run = RunDeep(Interrupt::ClosePageDuringBlock);
  EXPECT_EQ(run.page.value("closed", false), true) << run.page.dump(2);
  EXPECT_EQ(Ruleset(), ruleset_before_);
  EXPECT_TRUE(Wait([&] { return HelperPID() == 0; }, 30s)) << "the helper outlived the page";
}

// A helper killed with SIGKILL during the block: the page shows both commands that restore
// what it may have left, the uplink named, and the helper's watchdog lifts the block.
TEST_F(DeepLeakTest, AKilledHelperShowsBothRestoreCommands) {
  if (IsSkipped()) return;
  SnapshotBefore();
  const DeepRun run = RunDeep(Interrupt::KillHelperDuringBlock);
  ASSERT_TRUE(run.page.is_object());
  // One block a command, so that each can be copied alone.
  EXPECT_EQ(run.page["restore"], nlohmann::json::array({"sudo pfctl -a com.apple/251.trelm-leaktest -F all",
                                                        "networksetup -setairportpower en0 on"}))
      << run.page.dump(2);
  EXPECT_TRUE(Wait([&] { return Ruleset() == ruleset_before_; }, 30s)) << "the watchdog left the block";
}

// One machine state for the one-shot check: commands run in the client over the rig above
// (another VPN on utun9 holding the IPv4 default route, both families on the links), and what
// the command's report must then say.
struct LeakRig {
  std::string name;
  std::vector<std::vector<std::string>> setup;
  // A DNS proxy of the client's own on 127.0.0.1, forwarding to the resolver beyond the router.
  bool local_resolver = false;
  std::vector<std::string> flags{"--no-reach"};
  std::map<std::string, std::string> verdicts;
  int anomalies = -1;  // -1: not asserted
  // Texts a finding's summary or evidence must hold, by finding.
  std::vector<std::pair<std::string, std::string>> says;
  // What the page's head says, when asserted.
  std::string head;
};

std::ostream& operator<<(std::ostream& out, const LeakRig& rig) { return out << rig.name; }

class LeakCaseTest : public DeepLeakTest, public testing::WithParamInterface<LeakRig> {
 protected:
  void SetUp() override {
    dual_stack_ = true;
    DeepLeakTest::SetUp();
  }

  // The command with the rig's flags, the page driven to its end in Chromium in the client.
  DeepRun RunOneShot(const std::vector<std::string>& flags) {
    DeepRun run;
    const auto [leakcheck, url] = StartLeakcheck(flags, 120s);
    if (url.empty()) return run;
    base::ProcessSpec driver{.path = "env",
                             .args = {"HOME=" + browser_home_, "/usr/bin/python3", kPageDriver, url,
                                      std::to_string(9650 + ::getpid() % 150), "90"}};
    driver.stdout_to = base::Output::Capture();
    driver.stderr_to = base::Output::Capture();
    base::Process* driving = Keep(client_->Start(std::move(driver)));
    if (driving == nullptr) return run;
    const base::ProcessResult drove = driving->Wait();
    EXPECT_TRUE(drove.Success()) << drove.output << drove.error_output;
    run.page = nlohmann::json::parse(drove.output, nullptr, false);
    const base::ProcessResult ran = leakcheck->Wait();
    EXPECT_TRUE(ran.Success()) << ran.output << ran.error_output;
    run.command_output = ran.output;
    run.command_errors = ran.error_output;
    return run;
  }

  void StartLocalResolver() {
    Keep(client_->Start({.path = "dnsmasq",
                         .args = {"--no-daemon", "--no-resolv", "--no-hosts", "--bind-interfaces",
                                  "--listen-address=127.0.0.1", "--pid-file=", std::string("--server=") + kResolver},
                         .stdout_to = base::Output::Discard(),
                         .stderr_to = base::Output::Discard(),
                         .new_process_group = true}));
    ASSERT_TRUE(client_->Exec({"sh", "-c", "echo 'nameserver 127.0.0.1' > /etc/resolv.conf"}));
    ASSERT_TRUE(Wait([&] { return client_->Exec({"dig", "+short", "+time=1", "@127.0.0.1", "api4.ipify.org"})
                                       .value_or("").find(kServices) != std::string::npos; }, 10s))
        << "the local DNS proxy does not answer";
  }
};

// Each machine state judged end to end: the real command as an ordinary user, the real page in
// headless Chromium, the real routes, resolvers and services. The page shows what the command
// found, row by row.
TEST_P(LeakCaseTest, TheCheckTellsWhatTheMachineDoes) {
  if (IsSkipped()) return;
  const LeakRig& rig = GetParam();
  for (const auto& command : rig.setup) ASSERT_TRUE(client_->Exec(command)) << base::JoinStrings(command, " ");
  if (rig.local_resolver) {
    ASSERT_NO_FATAL_FAILURE(StartLocalResolver());
  }
  const DeepRun run = RunOneShot(rig.flags);
  const auto report = nlohmann::json::parse(run.command_output, nullptr, false);
  ASSERT_TRUE(report.is_object()) << run.command_output << run.command_errors;
  ASSERT_TRUE(run.page.is_object());
  std::map<std::string, nlohmann::json> findings;
  for (const auto& finding : report["findings"]) findings[finding.value("id", "")] = finding;
  for (const auto& [id, verdict] : rig.verdicts) {
    EXPECT_EQ(findings[id].value("verdict", "missing"), verdict) << id << "\n" << findings[id].dump(2);
  }
  for (const auto& [id, text] : rig.says) {
    EXPECT_THAT(findings[id].dump(), HasSubstr(text)) << id << "\n" << findings[id].dump(2);
  }
  if (rig.anomalies >= 0) {
    EXPECT_EQ(report.value("anomaly_count", -1), rig.anomalies) << report.dump(2);
  }
  if (!rig.head.empty()) {
    EXPECT_THAT(run.page.value("head", ""), HasSubstr(rig.head)) << run.page.dump(2);
  }
  ASSERT_EQ(run.page["rows"].size(), findings.size()) << run.page.dump(2);
  for (const auto& row : run.page["rows"]) {
    EXPECT_EQ(row["cls"], VerdictClass(findings[row.value("id", "")].value("verdict", ""))) << row.dump();
  }
}

std::vector<std::string> Client(std::string line) {
  std::vector<std::string> argv;
  for (std::string_view word : base::Split(line, " ")) argv.emplace_back(word);
  return argv;
}

const std::vector<std::string> kDirect = Client(fmt::format("ip route replace default via {} dev en0", kRouter));
const std::vector<std::string> kIPv6OnEn0 = Client(fmt::format("ip -6 route add default via {} dev en0", kRouter6));
const std::vector<std::string> kResolverOnEn0 =
    Client(fmt::format("ip route add {}/32 via {} dev en0", kResolver, kRouter));

INSTANTIATE_TEST_SUITE_P(
    Rigs, LeakCaseTest,
    testing::Values(
        LeakRig{.name = "NoVPN",
                .setup = {kDirect},
                .verdicts = {{"traffic_carrier", "info"}, {"ipv6_leak", "ok"}, {"dns_path", "ok"},
                             {"route_escape", "not checked"}},
                .anomalies = 0,
                .says = {{"traffic_carrier", "it leaves directly through en0"}}},
        LeakRig{.name = "AVPNWithoutLeaks",
                .verdicts = {{"traffic_carrier", "info"}, {"webrtc_srflx", "ok"}, {"ipv6_leak", "ok"},
                             {"dns_path", "ok"}, {"route_escape", "ok"}},
                .anomalies = 0,
                .says = {{"traffic_carrier", "Unidentified VPN (utun9)"}},
                .head = "No leaks found"},
        LeakRig{.name = "IPv6OutsideTheVPN",
                .setup = {kIPv6OnEn0},
                .verdicts = {{"ipv6_leak", "bad"}},
                .says = {{"ipv6_leak", std::string("as ") + kClient6 + " through en0"}}},
        // STUN's UDP sent around the VPN by a rule of its own, as a split-tunnel app would.
        LeakRig{.name = "WebRTCOutsideTheVPN",
                .setup = {Client("ip rule add ipproto udp dport 3478 table 100 priority 100"),
                          Client(fmt::format("ip route add default via {} dev en0 table 100", kRouter))},
                .verdicts = {{"webrtc_srflx", "bad"}, {"route_escape", "ok"}},
                .says = {{"webrtc_srflx", "WebRTC reached the internet from 192.168.50.2, but HTTP traffic left from "
                                          "10.9.0.2. WebRTC is bypassing Unidentified VPN (utun9)."}}},
        LeakRig{.name = "AResolverOutsideTheVPN",
                .setup = {kResolverOnEn0},
                .verdicts = {{"dns_path", "bad"}},
                .says = {{"dns_path", std::string("Resolver(s) ") + kResolver + " are reached outside"}}},
        // A hostile DHCP server's classless routes over the probe address: the table still
        // says the VPN carries the rest, and the route, IPv6 and DNS are told as leaks.
        LeakRig{.name = "AHostRouteOverTheProbeAddress",
                .setup = {Client("ip route add 0.0.0.0/1 via 10.9.0.1 dev utun9"),
                          Client("ip route add 128.0.0.0/1 via 10.9.0.1 dev utun9"),
                          Client(fmt::format("ip route add 1.1.1.1/32 via {} dev en0", kRouter)), kIPv6OnEn0,
                          kResolverOnEn0},
                .verdicts = {{"traffic_carrier", "info"}, {"ipv6_leak", "bad"}, {"dns_path", "bad"},
                             {"route_escape", "bad"}},
                .says = {{"traffic_carrier", "Unidentified VPN (utun9)"},
                         {"traffic_carrier", "route lookup of 1.1.1.1: en0"},
                         {"route_escape", "1.1.1.1/32 → en0"}},
                .head = "3 leaks found"},
        LeakRig{.name = "APrefixRouteOverTheProbeAddress",
                .setup = {Client(fmt::format("ip route add 1.0.0.0/8 via {} dev en0", kRouter)), kIPv6OnEn0,
                          kResolverOnEn0},
                .verdicts = {{"traffic_carrier", "info"}, {"ipv6_leak", "bad"}, {"dns_path", "bad"},
                             {"route_escape", "bad"}},
                .says = {{"traffic_carrier", "Unidentified VPN (utun9)"}, {"route_escape", "1.0.0.0/8 → en0"}},
                .head = "3 leaks found"},
        LeakRig{.name = "ALocalDNSProxyForwardingOutside",
                .setup = {kResolverOnEn0},
                .local_resolver = true,
                .verdicts = {{"dns_path", "not checked"}},
                .says = {{"dns_path", "127.0.0.1 is a DNS proxy on this machine"}},
                .head = "No conclusion: 1 not checked"},
        LeakRig{.name = "APublicNetworkOnTheLink",
                .setup = {Client("ip addr add 8.0.0.5/7 dev en0")},
                .verdicts = {{"route_escape", "bad"}},
                .anomalies = 1,
                .says = {{"route_escape", "8.0.0.0/7 → en0"}},
                .head = "1 leak found"},
        LeakRig{.name = "DualStackWithoutAVPN",
                .setup = {kDirect, kIPv6OnEn0},
                .verdicts = {{"webrtc_srflx", "not checked"}, {"ipv6_leak", "ok"}, {"dns_path", "ok"}},
                .anomalies = 0,
                .says = {{"webrtc_srflx", kClient6}}},
        LeakRig{.name = "DualStackThroughAVPNCarryingBoth",
                .setup = {Client(fmt::format("ip -6 route add default via {} dev utun9", kVPNServer6))},
                .verdicts = {{"webrtc_srflx", "ok"}, {"ipv6_leak", "ok"}, {"dns_path", "ok"}, {"route_escape", "ok"}},
                .anomalies = 0,
                .says = {{"webrtc_srflx", kVPNClient6}},
                .head = "No leaks found"},
        // The direct path under a VPN that holds the default route: bound to en0, the uplink,
        // through en0's own scoped default, as macOS keeps one for each interface.
        LeakRig{.name = "CompareDirectUnderAVPNHoldingTheDefault",
                .setup = {{TRELM_MACOS_STANDIN_PATH, "route", "-n", "add", "-ifscope", "en0", "default", kRouter}},
                .flags = {"--compare-direct"},
                .says = {{"reach_anthropic_api", "current path: reachable"},
                         {"reach_anthropic_api", "bypass path: refused"},
                         {"reach_openai_api", "bypass path: refused"}}}),
    [](const testing::TestParamInfo<LeakRig>& info) { return info.param.name; });

// The deep test over the product's own tunnel: the client's link is en0, the stand-in's Wi-Fi,
// with public addresses so that the proxy server can be told apart and cut off. The real
// helper comes through the stand-in's password prompt and sudo; a script playing the network
// manager puts en0's default route back after the Wi-Fi cycle.
class LeakcheckDeepProtectedTest : public LeakcheckProtectedTest {
 protected:
  void SetUp() override {
    physical_name_ = "en0";
    link_subnet_ = "45.67.88.";
    LeakcheckProtectedTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!base::LookPath("sudo")) GTEST_SKIP() << "sudo is not installed";
    // The helper runs under sudo, which clears the environment: its stand-in keeps its state
    // in the namespace's own default folder, the command's in the test's.
    ASSERT_TRUE(InsideSucceeds({"sh", "-c",
                                fmt::format("for d in {} /var/run/macos-standin; do mkdir -p $d && echo en0 > "
                                            "$d/wifi-device && : > $d/osascript-mode; done",
                                            dir_.Join("standin"))}));
    // The namespace's /etc is an overlay of its own: the rule never reaches the machine's sudoers.
    ASSERT_TRUE(InsideSucceeds({"sh", "-c",
                                "mkdir -p /etc/sudoers.d && printf '%s\\n' 'nobody ALL=(root) NOPASSWD: /bin/sh' "
                                "> /etc/sudoers.d/trelm-leaktest-e2e && chmod 0440 /etc/sudoers.d/trelm-leaktest-e2e"}));
    ASSERT_TRUE(base::MkdirAll(user_tmp_, 0700));
    ASSERT_EQ(::chown(user_tmp_.c_str(), 65534, 65534), 0);
    auto manager = base::Process::Start(
        base::Context::Background(),
        Inside({"sh", "-c",
                fmt::format("while :; do if ip link show en0 | grep -q 'state UP' && ! ip route show default | "
                            "grep -q 'via {0} dev en0'; then ip route add default via {0} dev en0 2>/dev/null; fi; "
                            "sleep 0.2; done",
                            server_ip_)}));
    ASSERT_TRUE(manager) << manager.error().message();
    network_manager_ = std::move(*manager);
  }

  void TearDown() override {
    if (network_manager_) {
      (void)network_manager_->Kill();
      (void)network_manager_->Wait();
    }
    LeakcheckProtectedTest::TearDown();
  }

  // The command as nobody and the deep test driven on its page to its end.
  nlohmann::json RunDeep(std::chrono::seconds& took) {
    (void)::truncate(dir_.Join("standin/open-urls").c_str(), 0);
    auto command = base::Process::Start(
        base::Context::Background(),
        Inside({"runuser", "-u", "nobody", "--", "env", "TMPDIR=" + user_tmp_, TRELM_EXE_PATH, "leakcheck", "--json",
                "--no-reach"}));
    if (!command) {
      ADD_FAILURE() << command.error().message();
      return {};
    }
    const std::string url = AwaitOpenedURL(dir_.Join("standin/open-urls"), **command);
    if (url.empty()) {
      ADD_FAILURE() << "the command opened no page: " << (*command)->Wait().error_output;
      return {};
    }
    const auto started = std::chrono::steady_clock::now();
    auto driving = base::Process::Start(
        base::Context::Background(),
        Inside({"env", "HOME=" + browser_home_, "/usr/bin/python3", kDeepDriver, url,
                std::to_string(9700 + ::getpid() % 100), "200"}));
    if (!driving) {
      ADD_FAILURE() << driving.error().message();
      return {};
    }
    const base::ProcessResult drove = (*driving)->Wait();
    took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    const base::ProcessResult ran = (*command)->Wait();
    EXPECT_TRUE(drove.Success()) << drove.output << drove.error_output;
    EXPECT_TRUE(ran.Success()) << ran.output << ran.error_output;
    auto page = nlohmann::json::parse(drove.output, nullptr, false);
    if (!page.is_object()) ADD_FAILURE() << drove.output << drove.error_output << ran.error_output;
    return page;
  }

  std::string user_tmp_ = dir_.Join("user-tmp");
  std::unique_ptr<base::Process> network_manager_;
};

// Under the product's protection all three deep tests pass without a recommendation, and the
// capture on en0 holds nothing but the proxy server's traffic for the whole run, Wi-Fi cycle
// and the server's block included, with the tables and rules as they began.
TEST_F(LeakcheckDeepProtectedTest, TheProductsOwnTunnelPassesTheDeepTestAndLeaksNothing) {
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(Protect());
  std::chrono::seconds took{0};
  const nlohmann::json page = RunDeep(took);
  std::printf("the deep test over trelm's own tunnel took %lld s from opening the page to its findings\n",
              static_cast<long long>(took.count()));
  ASSERT_TRUE(page.is_object());
  ASSERT_EQ(page["rows"].size(), 3u) << page.dump(2);
  for (const auto& row : page["rows"]) EXPECT_EQ(row["cls"], "row ok") << page.dump(2);
  EXPECT_THAT(page.value("closing", ""), HasSubstr("3 passed, 0 found a problem, 0 could not be checked."))
      << page.dump(2);
  EXPECT_THAT(page.value("closing", ""), testing::Not(HasSubstr("trelm.dev"))) << "a recommendation was shown";
  EXPECT_THAT(page["restore"], testing::IsEmpty()) << page.dump(2);
  EXPECT_EQ(std::string(Protection()), "protected");
  TurnOffAndCheckNothingLeaked();
}

}  // namespace
}  // namespace trelm::e2e
