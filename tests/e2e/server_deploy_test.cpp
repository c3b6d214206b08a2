// `trelm server deploy` from this side to a "VPS": a network namespace whose /etc (an overlay),
// /home, /usr/local/bin and trelm folders are its own, and in it a PID namespace with a /tmp of
// its own, running a real OpenSSH server with three logins (root by key, "deployer" whose sudo
// asks for its password, "nopass" with NOPASSWD sudo) and the server host's stand-ins for
// systemd. The release site is nginx with releases signed by the test key; the host's
// public-address echo is an HTTPS server of the VPS's own. Both sides share the network
// namespace's loopback, so the server's links point at 127.0.0.1. The deploying side runs
// trelm-testkey in a mount namespace of its own whose ~/.ssh and Guardian folder are empty, so
// nothing of this machine's own is read or written.
#include <signal.h>
#include <unistd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/dir.h"
#include "base/file.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/strings.h"
#include "server_side.h"
#include "support/netns.h"
#include "support/release_site.h"
#include "deploy_vps.h"
#include "trelm_test_paths.h"
#include "trelmlink/code.h"
#include "wait_until.h"

namespace trelm::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kWebPort = 18081;
constexpr char kWebIP[] = "198.51.100.80";
// Samples every process's command line and environment for a secret while it runs.
class SecretWatch {
 public:
  explicit SecretWatch(std::string secret) : secret_(std::move(secret)), thread_([this] { Loop(); }) {}
  ~SecretWatch() { Stop(); }
  // The processes seen holding the secret, and how many samples were taken.
  std::vector<std::string> Stop() {
    if (!stop_.exchange(true)) thread_.join();
    return found_;
  }
  int samples() const { return samples_; }

 private:
  void Loop() {
    while (!stop_) {
      for (const auto& entry : fs::directory_iterator("/proc", fs::directory_options::skip_permission_denied)) {
        const std::string pid = entry.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        for (const char* file : {"cmdline", "environ"}) {
          // A process that ends meanwhile fails the read, which a stream would throw.
          const std::string text = base::ReadFile((entry.path() / file).string()).value_or("");
          if (text.find(secret_) != std::string::npos) found_.push_back(fmt::format("{} {}", pid, file));
        }
      }
      ++samples_;
      std::this_thread::sleep_for(50ms);
    }
  }
  std::string secret_;
  std::atomic<bool> stop_{false};
  std::atomic<int> samples_{0};
  std::vector<std::string> found_;
  std::thread thread_;
};

// As soon as a deploying process hands ssh its askpass socket, opens 1,000 connections to it
// that never write, and holds them until stopped. Only the processes of this test's deployment
// count, known by `marker` in their environment: a deployment of a test beside it has a socket
// of its own.
class AskpassFlood {
 public:
  explicit AskpassFlood(std::string marker) : marker_(std::move(marker)), thread_([this] { Loop(); }) {}
  ~AskpassFlood() { Stop(); }
  // How many connections were open; they are closed now.
  int Stop() {
    if (!stop_.exchange(true)) thread_.join();
    for (int fd : fds_) ::close(fd);
    const int opened = static_cast<int>(fds_.size());
    fds_.clear();
    return opened;
  }

 private:
  std::string SocketIn(const std::string& environ) const {
    constexpr std::string_view kName = "TRELM_ASKPASS_SOCKET=";
    const auto entries = base::Split(environ, std::string_view("\0", 1));
    if (std::find(entries.begin(), entries.end(), marker_) == entries.end()) return {};
    for (std::string_view entry : entries) {
      if (entry.starts_with(kName)) return std::string(entry.substr(kName.size()));
    }
    return {};
  }
  std::string FindSocket() {
    for (const auto& entry : fs::directory_iterator("/proc", fs::directory_options::skip_permission_denied)) {
      const std::string socket = SocketIn(base::ReadFile((entry.path() / "environ").string()).value_or(""));
      if (!socket.empty()) return socket;
    }
    return {};
  }
  void Loop() {
    std::string socket;
    while (!stop_ && (socket = FindSocket()).empty()) std::this_thread::sleep_for(2ms);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socket.size() >= sizeof(addr.sun_path)) return;
    std::copy(socket.begin(), socket.end(), addr.sun_path);
    while (!stop_ && fds_.size() < 1000) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return;
      }
      fds_.push_back(fd);
    }
  }
  const std::string marker_;
  std::atomic<bool> stop_{false};
  std::vector<int> fds_;
  std::thread thread_;
};

class ServerDeployE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::SkipUnlessRoot();
    if (IsSkipped()) return;
    for (const char* tool : {"/usr/sbin/sshd", "v2ray", "nginx", "curl", "sudo", "useradd", "ssh-agent", "strip"}) {
      if (!base::LookPath(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    auto made = testsupport::NetNamespace::Create({.system_paths = true});
    ASSERT_TRUE(made) << made.error().message();
    ns_ = std::move(*made);
    ASSERT_TRUE(base::MkdirAll(mac_.Join("home"), 0700));
    vps_.Start(*ns_, "127.0.0.1");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(base::MkdirAll(web_.Join("site"), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(web_.Join("site/index.html"), "served behind the new server\n", {.mode = 0644}));
    // The site sits on a public address: the server's hardened route refuses loopback and
    // private destinations, as a server on the internet should.
    ASSERT_TRUE(ns_->Exec({"ip", "addr", "add", std::string(kWebIP) + "/32", "dev", "lo"}));
    ASSERT_NE(vps_.peers().Serve({"python3", "-m", "http.server", "--bind", kWebIP, std::to_string(kWebPort),
                                  "--directory", web_.Join("site")}),
              nullptr);
    ASSERT_TRUE(WaitAccepting(*ns_, kWebIP, kWebPort));
  }

  void TearDown() override {
    if (IsSkipped()) return;
    vps_.Stop();
  }

  base::ProcessResult OnVPS(std::vector<std::string> argv) { return vps_.OnVPS(std::move(argv)); }
  std::string VPSFile(const std::string& path) { return vps_.VPSFile(path); }
  std::string LeftFolders() { return vps_.LeftFolders(); }

  // trelm-testkey on this side: its own mount namespace with an empty ~/.ssh and no Guardian;
  // as a user who is not root when `as_user` is set.
  base::ProcessResult Deploy(std::vector<std::string> args, std::optional<std::string> input = std::nullopt,
                             bool as_user = false) {
    std::vector<std::string> argv = {
        "-m", "--propagation", "private", "sh", "-c",
        "mkdir -p /root/.ssh /var/run/trelm && mount -t tmpfs tmpfs /root/.ssh && mount -t tmpfs tmpfs /var/run/trelm "
        "&& n=$1 && shift && exec ip netns exec \"$n\" \"$@\"",
        "sh", ns_->name()};
    if (as_user) {
      (void)base::MkdirAll(mac_.Join("user-home"), 0700);
      EXPECT_EQ(::chown(mac_.Join("user-home").c_str(), 65534, 65534), 0);
      argv.insert(argv.end(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "env",
                               "HOME=" + mac_.Join("user-home")});
    }
    argv.insert(argv.end(), {TRELM_TESTKEY_EXE_PATH, "server", "deploy"});
    argv.insert(argv.end(), args.begin(), args.end());
    base::ProcessSpec spec{.path = "unshare", .args = std::move(argv)};
    spec.env_add = {"HOME=" + mac_.Join("home"), "SSH_AUTH_SOCK=" + vps_.AgentSocket()};
    spec.stdin_data = std::move(input);
    auto ran = base::RunProcess(base::Context::Background(), std::move(spec));
    EXPECT_TRUE(ran) << ran.error().message();
    return ran ? *ran : base::ProcessResult{};
  }

  std::vector<nlohmann::json> Events(const std::string& output) {
    std::vector<nlohmann::json> events;
    for (std::string_view line : base::Split(base::TrimSpace(output), "\n")) {
      auto parsed = nlohmann::json::parse(line, nullptr, false);
      EXPECT_FALSE(parsed.is_discarded()) << line;
      events.push_back(parsed);
    }
    return events;
  }
  std::vector<std::string> Steps(const std::vector<nlohmann::json>& events) {
    std::vector<std::string> steps;
    for (const auto& event : events) {
      steps.push_back(event.value("event", "") == "step" ? event.value("step", "") : event.value("event", ""));
    }
    return steps;
  }

  // A VLESS client built from the printed main link, fetching a page through the server.
  bool LinkCarriesTraffic(const std::string& trelm_link, int socks_port) {
    auto links = trelmlink::DecodeAll(trelm_link);
    if (!links || links->empty()) return false;
    const std::string& vless = links->front();
    const auto at = vless.find('@');
    if (!vless.starts_with("vless://") || at == std::string::npos) return false;
    const std::string uuid = vless.substr(8, at - 8);
    const std::string config = web_.Join(fmt::format("client-{}.json", socks_port));
    std::ofstream(config)
        << R"({"log":{"loglevel":"warning"},"inbounds":[{"listen":"127.0.0.1","port":)" << socks_port
        << R"(,"protocol":"socks","settings":{"auth":"noauth"}}],"outbounds":[{"protocol":"vless","settings":{"vnext":[)"
        << R"({"address":"127.0.0.1","port":)" << kServerPort << R"(,"users":[{"id":")" << uuid
        << R"(","encryption":"none"}]}]}}]})";
    auto client = ns_->Start(QuietSpec({"v2ray", "-config", config}));
    if (!client || !WaitAccepting(*ns_, "127.0.0.1", socks_port)) return false;
    const auto fetched = OnVPS({"curl", "-sS", "--max-time", "5", "--socks5-hostname",
                                fmt::format("127.0.0.1:{}", socks_port), fmt::format("http://{}:{}/", kWebIP, kWebPort)});
    return fetched.exit_code == 0 && fetched.output == "served behind the new server\n";
  }

  base::TempDir mac_;
  base::TempDir web_;
  std::unique_ptr<testsupport::NetNamespace> ns_;
  DeployVPS vps_;
};

TEST_F(ServerDeployE2ETest, APasswordLoginWithSudoDeploysAServerTheHostFetchedItself) {
  if (IsSkipped()) return;
  const std::string passwd_before = VPSFile("/etc/passwd");
  // A local user of the VPS plants the fixed names of the temporary folder and keeps swapping
  // them while the deployment runs.
  ASSERT_NE(vps_.Serve({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-c",
                        "while :; do rm -f /tmp/trelm.deploy /tmp/trelm.deploy.tar.gz; echo planted > /tmp/trelm.deploy; "
                        "ln -sf /etc/passwd /tmp/trelm.deploy.tar.gz; sleep 0.01; done"}),
            nullptr);

  SecretWatch watch(kPassword);
  AskpassFlood flood("SSH_AUTH_SOCK=" + vps_.AgentSocket());
  const auto started = std::chrono::steady_clock::now();
  const auto ran = Deploy({"--json", "--password-stdin", "--ssh-port", std::to_string(kSSHPort), "--port",
                           std::to_string(kServerPort), "deployer@127.0.0.1"},
                          std::string(kPassword) + "\n");
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  const std::vector<std::string> holders = watch.Stop();
  // The deployment went on with a thousand silent connections on its askpass socket.
  EXPECT_EQ(flood.Stop(), 1000);
  std::cout << "one whole deployment in namespaces: " << took.count() << " s\n";
  ASSERT_EQ(ran.exit_code, 0) << ran.output << ran.error_output;
  EXPECT_LT(took, 60s);
  EXPECT_TRUE(holders.empty()) << base::JoinStrings(holders, ", ");
  EXPECT_GT(watch.samples(), 5);

  const auto events = Events(ran.output);
  EXPECT_EQ(Steps(events), (std::vector<std::string>{"connect", "download", "install", "firewall", "start", "add", "done"}));
  ASSERT_FALSE(events.empty());
  const auto& done = events.back();
  EXPECT_EQ(done.value("not_set_up", false), true) << done.dump();
  EXPECT_EQ(done.value("added", true), false);
  EXPECT_EQ(done.value("host", ""), "127.0.0.1");
  const std::string link = done.value("link", "");
  EXPECT_TRUE(link.starts_with("trelm://")) << done.dump();
  EXPECT_TRUE(done.value("phone_link", "").starts_with("trelm://"));

  // The host fetched the release itself (both sides asked the site; nothing was uploaded) and
  // installed exactly the executable of the signed archive.
  const auto requests = vps_.site().Requests();
  EXPECT_EQ(std::count(requests.begin(), requests.end(), fmt::format("/releases/{}/{}", kTag, kAsset)), 1)
      << base::JoinStrings(requests, " ");
  EXPECT_EQ(base::TrimSpace(OnVPS({"sh", "-c", "sha256sum /usr/local/bin/trelm | cut -d' ' -f1"}).output),
            ThisBuildsRelease().executable_sha256);
  EXPECT_EQ(VPSFile("/etc/passwd"), passwd_before);
  EXPECT_EQ(LeftFolders(), "");
  EXPECT_EQ(OnVPS({"systemctl", "is-active", "trelm-server.service"}).output, "active\n");
  EXPECT_TRUE(LinkCarriesTraffic(link, 11081));
}

TEST_F(ServerDeployE2ETest, ReuseForceAndAChangedHostKey) {
  if (IsSkipped()) return;
  const std::vector<std::string> common = {"--json", "--ssh-port", std::to_string(kSSHPort), "--port",
                                           std::to_string(kServerPort)};
  auto deploy = [&](std::vector<std::string> extra, const char* target) {
    std::vector<std::string> args = common;
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(target);
    return Deploy(args);
  };
  // NOPASSWD sudo, by key.
  const auto first = deploy({}, "nopass@127.0.0.1");
  ASSERT_EQ(first.exit_code, 0) << first.output << first.error_output;
  const std::string first_link = Events(first.output).back().value("link", "");
  ASSERT_TRUE(LinkCarriesTraffic(first_link, 11082));

  // Root by key, again: the server is kept with its keys and its links.
  const auto again = deploy({}, "root@127.0.0.1");
  ASSERT_EQ(again.exit_code, 0) << again.output << again.error_output;
  const auto reused = Events(again.output).back();
  EXPECT_EQ(reused.value("reused", false), true) << reused.dump();
  EXPECT_EQ(reused.value("link", ""), first_link);

  // --force: new keys serve at once, the old link is refused.
  const auto forced = deploy({"--force"}, "root@127.0.0.1");
  ASSERT_EQ(forced.exit_code, 0) << forced.output << forced.error_output;
  const std::string new_link = Events(forced.output).back().value("link", "");
  EXPECT_NE(new_link, first_link);
  EXPECT_TRUE(LinkCarriesTraffic(new_link, 11083));
  EXPECT_FALSE(LinkCarriesTraffic(first_link, 11084));

  // A reinstalled host's new key is refused until it is forgotten.
  const std::string old_key(base::Fields(ReadAll(vps_.File("host.pub")))[1]);
  vps_.WriteHostKey();
  vps_.StartSSHServer();
  const auto changed = deploy({}, "root@127.0.0.1");
  EXPECT_EQ(changed.exit_code, 1);
  const auto error = Events(changed.output).back();
  EXPECT_EQ(error.value("event", ""), "error") << changed.output;
  EXPECT_EQ(error.value("code", ""), "host_key_changed") << error.dump();
  const std::string known = mac_.Join("home/Library/Application Support/trelm/known_hosts");
  std::ofstream(known, std::ios::app) << "127.0.0.1 " << ReadAll(vps_.File("host.pub"));
  const auto forgotten = deploy({"--forget-host-key"}, "root@127.0.0.1");
  EXPECT_EQ(forgotten.exit_code, 0) << forgotten.output << forgotten.error_output;
  // The plain entry and the old key are gone; the new key was recorded for the port.
  const std::string kept = ReadAll(known);
  const std::string new_key(base::Fields(ReadAll(vps_.File("host.pub")))[1]);
  EXPECT_FALSE(kept.starts_with("127.0.0.1 ") || kept.find("\n127.0.0.1 ") != std::string::npos) << kept;
  EXPECT_EQ(kept.find(old_key), std::string::npos) << kept;
  EXPECT_NE(kept.find(new_key), std::string::npos) << kept;
  const auto found = base::RunProcess(base::Context::Background(),
                                      {.path = "ssh-keygen", .args = {"-F", fmt::format("[127.0.0.1]:{}", kSSHPort), "-f", known}});
  EXPECT_TRUE(found && found->Success() && found->output.find(new_key) != std::string::npos);
  EXPECT_FALSE(fs::exists(known + ".old"));
}

TEST_F(ServerDeployE2ETest, TheSurveyAndTheDownloadRoutes) {
  if (IsSkipped()) return;
  const std::vector<std::string> args = {"--json", "--ssh-port", std::to_string(kSSHPort), "--port",
                                         std::to_string(kServerPort), "root@127.0.0.1"};
  // A foreign listener on the port: refused before anything is uploaded.
  auto* foreign = vps_.Serve({"python3", "-c",
                              fmt::format("import socket,time\ns=socket.socket()\ns.bind(('127.0.0.1',{}))\n"
                                          "s.listen()\ntime.sleep(600)",
                                          kServerPort)});
  ASSERT_NE(foreign, nullptr);
  ASSERT_TRUE(WaitAccepting(*ns_, "127.0.0.1", kServerPort));
  const auto busy = Deploy(args);
  EXPECT_EQ(busy.exit_code, 1);
  EXPECT_EQ(Events(busy.output).back().value("code", ""), "port_in_use") << busy.output;
  EXPECT_EQ(OnVPS({"test", "-e", "/usr/local/bin/trelm"}).exit_code, 1);
  foreign->Kill();
  foreign->Wait();
  // The listener inside ends on the signal that reached nsenter's group, on its own time.
  ASSERT_TRUE(WaitUntil([&] { return !Accepts(*ns_, "127.0.0.1", kServerPort); }, kPeerListenLimit));

  // A tampered archive: the host's own check refuses it and nothing is installed.
  vps_.site().Put(fmt::format("{}/{}", kTag, kAsset), ThisBuildsRelease().archive.substr(0, 4096));
  const auto tampered = Deploy(args);
  EXPECT_EQ(tampered.exit_code, 1);
  const auto refused = Events(tampered.output).back();
  EXPECT_EQ(refused.value("code", ""), "checksum") << tampered.output;
  EXPECT_NE(refused.value("detail", "").find("the remote verification failed"), std::string::npos);
  EXPECT_EQ(OnVPS({"test", "-e", "/usr/local/bin/trelm"}).exit_code, 1);
  EXPECT_EQ(LeftFolders(), "");

  // The same tampered archive on the local route: refused before any upload.
  ASSERT_EQ(OnVPS({"sh", "-c", "cat \"$1\" > /etc/ssl/certs/ca-certificates.crt", "sh",
                   vps_.File("bundle-without-release-ca")})
                .exit_code,
            0);
  const auto local_refused = Deploy(args);
  EXPECT_EQ(local_refused.exit_code, 1);
  EXPECT_NE(Events(local_refused.output).back().value("detail", "").find("refusing to upload it"), std::string::npos)
      << local_refused.output;
  EXPECT_EQ(OnVPS({"test", "-e", "/usr/local/bin/trelm"}).exit_code, 1);

  // The release site out of the host's reach: this side downloads, checks and uploads.
  vps_.site().Publish(kTag, {{"linux/amd64", kAsset, ThisBuildsRelease().archive}});
  const auto uploaded = Deploy(args);
  ASSERT_EQ(uploaded.exit_code, 0) << uploaded.output << uploaded.error_output;
  EXPECT_EQ(base::TrimSpace(OnVPS({"sh", "-c", "sha256sum /usr/local/bin/trelm | cut -d' ' -f1"}).output),
            ThisBuildsRelease().executable_sha256);
  EXPECT_TRUE(LinkCarriesTraffic(Events(uploaded.output).back().value("link", ""), 11085));
}

// The command-line form, run by a person who is not root: progress lines for people, and the
// local step left to them.
TEST_F(ServerDeployE2ETest, TheCommandLineFormEndsWithTheSetupLine) {
  if (IsSkipped()) return;
  ASSERT_EQ(::chmod(mac_.path().c_str(), 0755), 0);
  // Flags after the target, as people write them.
  const auto ran = Deploy({"--password-stdin", "--ssh-port", std::to_string(kSSHPort), "deployer@127.0.0.1", "--port",
                           std::to_string(kServerPort), "--name", "tokyo"},
                          std::string(kPassword) + "\n", true);
  ASSERT_EQ(ran.exit_code, 0) << ran.output << ran.error_output;
  const std::string& out = ran.output;
  EXPECT_TRUE(out.starts_with("• Target deployer@127.0.0.1\n")) << out;
  for (const char* line : {"• The remote login is not root, so the rest runs under sudo\n",
                           "• The remote host fetched the binary itself and it checks out\n",
                           "• The remote host is ready, and the client link was retrieved\n",
                           "⚠ It could not be added to the server list automatically: ", "\nNext (needs root):\n  sudo trelm setup --udp 'trelm://",
                           "\n  trelm up\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  const auto at = out.find("sudo trelm setup");
  ASSERT_NE(at, std::string::npos);
  const auto fields = base::Fields(std::string_view(out).substr(at, out.find('\n', at) - at));
  ASSERT_EQ(fields.size(), 6u) << out;
  const std::string main(fields[5].substr(1, fields[5].size() - 2));
  EXPECT_TRUE(LinkCarriesTraffic(main, 11086));
}

// Bad release-site contents stop the deployment before anything of them is used.
TEST_F(ServerDeployE2ETest, ABadSignatureOrAJunkLatestFileIsRefused) {
  if (IsSkipped()) return;
  const std::vector<std::string> args = {"--json", "--ssh-port", std::to_string(kSSHPort), "--port",
                                         std::to_string(kServerPort), "root@127.0.0.1"};
  vps_.site().Put(fmt::format("{}/trelm-update.json.sig", kTag), base::RandomBytes(64));
  const auto forged = Deploy(args);
  EXPECT_EQ(forged.exit_code, 1);
  const std::string detail = Events(forged.output).back().value("detail", "");
  EXPECT_NE(detail.find("verifying the release manifest: verify update manifest:"), std::string::npos) << detail;
  const auto requests = vps_.site().Requests();
  EXPECT_EQ(std::count(requests.begin(), requests.end(), fmt::format("/releases/{}/{}", kTag, kAsset)), 0)
      << base::JoinStrings(requests, " ");
  EXPECT_EQ(OnVPS({"test", "-e", "/usr/local/bin/trelm"}).exit_code, 1);

  std::string junk;
  for (int i = 0; i < 1024; ++i) junk.push_back(static_cast<char>('!' + i % 90));
  vps_.site().Put("latest.txt", junk);
  const auto confused = Deploy(args);
  EXPECT_EQ(confused.exit_code, 1);
  const std::string said = Events(confused.output).back().value("detail", "");
  // The first 80 bytes, quoted, then "…".
  EXPECT_NE(said.find(fmt::format("looking up the latest version: the download site's latest file does not name a "
                                  "release ({})",
                                  base::Quote(junk.substr(0, 80) + "…"))),
            std::string::npos)
      << said;
  EXPECT_EQ(said.find("looking up the latest version: looking up"), std::string::npos) << said;
  EXPECT_EQ(OnVPS({"test", "-e", "/usr/local/bin/trelm"}).exit_code, 1);
  EXPECT_EQ(LeftFolders(), "");
}

// With the site out of this machine's reach neither the host's download nor the upload can
// have the release: the deployment ends at the download step and says whose look-up failed.
TEST_F(ServerDeployE2ETest, AReleaseSiteThisMachineCannotReachEndsAtTheDownload) {
  if (IsSkipped()) return;
  vps_.site().Stop();
  const std::string said =
      "this machine could not look up the latest release: it could not reach the release site (Get "
      "\"https://127.0.0.1:8443/releases/latest.txt\": ";
  const std::vector<std::string> args = {"--ssh-port", std::to_string(kSSHPort), "--port", std::to_string(kServerPort),
                                         "root@127.0.0.1"};
  std::vector<std::string> menu_args = {"--json"};
  menu_args.insert(menu_args.end(), args.begin(), args.end());
  const auto menu = Deploy(menu_args);
  EXPECT_EQ(menu.exit_code, 1);
  const auto events = Events(menu.output);
  EXPECT_EQ(Steps(events), (std::vector<std::string>{"connect", "download", "error"})) << menu.output;
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().value("code", ""), "unreachable") << menu.output;
  EXPECT_TRUE(events.back().value("detail", "").starts_with(said)) << menu.output;
  EXPECT_EQ(OnVPS({"test", "-e", "/usr/local/bin/trelm"}).exit_code, 1);
  EXPECT_EQ(LeftFolders(), "");

  // The command-line form: that one line, and no word of the host fetching anything.
  const auto plain = Deploy(args);
  EXPECT_EQ(plain.exit_code, 1);
  const std::string everything = plain.output + plain.error_output;
  EXPECT_EQ(everything.find("could not fetch it"), std::string::npos) << everything;
  const auto first = everything.find(said);
  EXPECT_NE(first, std::string::npos) << everything;
  EXPECT_EQ(everything.find(said, first + 1), std::string::npos) << everything;
}

TEST_F(ServerDeployE2ETest, ATargetThatLooksLikeAnOptionStartsNothing) {
  if (IsSkipped()) return;
  const auto ran = Deploy({"--", "-oProxyCommand=touch /tmp/trelm-e2e-proxycommand"});
  EXPECT_EQ(ran.exit_code, 1);
  EXPECT_NE(ran.error_output.find("usage: trelm server deploy <user@host>"), std::string::npos) << ran.error_output;
  EXPECT_FALSE(fs::exists("/tmp/trelm-e2e-proxycommand"));
}

}  // namespace
}  // namespace trelm::e2e
