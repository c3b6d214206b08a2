// A "VPS" for the deployment tests: a network namespace with its own system paths, and in it a
// PID namespace whose /tmp is its own, running a real OpenSSH server with three logins (root by
// key, "deployer" whose sudo asks for its password, "nopass" with NOPASSWD sudo), the server
// host's stand-ins for systemd, an HTTPS echo of its public address, and a release site signed
// with the test key. The release is the product built with the proxy-core stand-ins as its
// carried cores, so the service the deployment installs runs a core of its own through its
// `trelm serve`. The deploying side's SSH key is offered by an agent of its own. Whatever runs on
// the VPS (its SSH server with all it starts, root's commands, its local users) runs in the PID
// namespace, so deployments on VPSs side by side never see each other's private folders in
// /tmp; the echo and the release site, which stand for the internet, only share its network
// namespace.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/crypto.h"
#include "base/dir.h"
#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "pid_namespace.h"
#include "server_side.h"
#include "standin_units.h"
#include "support/netns.h"
#include "support/release_site.h"
#include "trelm_test_paths.h"
#include "wait_until.h"

namespace trelm::e2e {

inline constexpr int kSSHPort = 2222;
inline constexpr int kServerPort = 9443;
inline constexpr char kPassword[] = "Tr3lm 'pass\tword' $(x)";
inline constexpr char kTag[] = "v0.5.30";
inline constexpr char kAsset[] = "trelm-linux-amd64.tar.gz";

inline std::string StandinPath() {
  return fmt::format("{}/tools/linux-standin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                     TRELM_SOURCE_DIR);
}

inline std::string ReadAll(const std::string& path) { return base::ReadFile(path).value_or(""); }

// The release archive of this build's trelm carrying the stand-in cores (debug sections dropped
// to keep it small), made once per test program, and the digest of the executable inside it.
struct Release {
  std::string archive;
  std::string executable_sha256;
};
inline const Release& ThisBuildsRelease() {
  static const Release release = [] {
    base::TempDir dir;
    (void)base::MkdirAll(dir.Join("pkg"), 0755);
    // The tests' copy of the program carries no debug sections already, as a release.
    auto copied = base::RunProcess(base::Context::Background(),
                                   {.path = "cp", .args = {TRELM_STANDIN_CORES_EXE_PATH, dir.Join("pkg/trelm")}});
    EXPECT_TRUE(copied && copied->Success());
    auto packed = base::RunProcess(base::Context::Background(),
                                   {.path = "tar", .args = {"-C", dir.Join("pkg"), "--use-compress-program=gzip -1", "-cf", dir.Join("a.tar.gz"), "./trelm"}});
    EXPECT_TRUE(packed && packed->Success());
    return Release{.archive = ReadAll(dir.Join("a.tar.gz")), .executable_sha256 = base::Sha256Hex(ReadAll(dir.Join("pkg/trelm")))};
  }();
  return release;
}

class DeployVPS {
 public:
  // `ns` has its own system paths; `address` is where its SSH server listens and what its echo
  // says its public address is.
  void Start(testsupport::NetNamespace& ns, const std::string& address) {
    ns_ = &ns;
    address_ = address;
    for (const char* dir : {"/usr/local/bin", "/home"}) {
      ASSERT_TRUE(ns_->Exec({"mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", dir}));
    }
    ASSERT_TRUE(::chmod(vps_.path().c_str(), 0755) == 0);
    auto pid_ns = PidNamespace::Start(*ns_);
    ASSERT_TRUE(pid_ns) << pid_ns.error().message();
    pid_ns_ = std::move(*pid_ns);
    // The test's files for the VPS (the SSH server's, sudo's rules, the CA bundle put aside) and
    // the stand-in's state stay in its sight; the rest of this machine's /tmp does not.
    auto tmp = pid_ns_->MountPrivateTmp({vps_.path(), state_.path()});
    ASSERT_TRUE(tmp) << tmp.error().message();
    peers_ = std::make_unique<Peers>(*ns_);
    MakeLogins();
    MakeEcho();
    auto site = testsupport::ReleaseSite::Start(*ns_);
    ASSERT_TRUE(site) << site.error().message();
    site_ = std::move(*site);
    site_->Publish(kTag, {{"linux/amd64", kAsset, ThisBuildsRelease().archive}});
    site_->SetLatest(kTag);
    ASSERT_EQ(OnVPS({"cp", "/etc/ssl/certs/ca-certificates.crt", vps_.Join("bundle-without-release-ca")}).exit_code, 0);
    Trust(fmt::format("{}/ca.pem", TRELM_TEST_RELEASE_DIR));
    StartSSHServer();
  }

  // Ends what it started: the PID namespace's end takes everything that ran on the VPS with it,
  // the units' supervisors included.
  void Stop() {
    peers_.reset();
    served_.clear();
    sshd_.reset();
    agent_.reset();
    pid_ns_.reset();
    RemoveStandinUnitGroups(state_.path());
  }

  base::ProcessSpec Inside(std::vector<std::string> argv) {
    base::ProcessSpec spec = pid_ns_->Enter(std::move(argv));
    spec.env_add = {"PATH=" + StandinPath(), "SYSTEMD_STANDIN_STATE=" + state_.path()};
    return spec;
  }
  // argv on the VPS as root, with `input` on its standard input.
  base::ProcessResult OnVPS(std::vector<std::string> argv, std::optional<std::string> input = std::nullopt) {
    base::ProcessSpec spec = Inside(std::move(argv));
    spec.stdin_data = std::move(input);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
    auto ran = base::RunProcess(ctx, std::move(spec));
    cancel();
    EXPECT_TRUE(ran) << ran.error().message();
    EXPECT_FALSE(ran && ran->context_ended) << "a command on the VPS did not end within 60 s";
    return ran ? *ran : base::ProcessResult{};
  }
  std::string VPSFile(const std::string& path) { return OnVPS({"cat", path}).output; }
  // argv started on the VPS in the background; it ends with the VPS at the latest.
  base::Process* Serve(std::vector<std::string> argv) {
    auto started = StartInside(std::move(argv));
    if (!started) return nullptr;
    served_.push_back(std::move(started));
    return served_.back().get();
  }

  // The CA is handed over on standard input: the file lies in this machine's /tmp, which the
  // VPS does not see.
  void Trust(const std::string& ca) {
    ASSERT_EQ(OnVPS({"sh", "-c", "cat >> /etc/ssl/certs/ca-certificates.crt"}, ReadAll(ca)).exit_code, 0);
  }

  void MakeLogins() {
    const std::string sudoers = fmt::format(
        "Defaults secure_path=\"{}\"\nDefaults env_keep += \"SYSTEMD_STANDIN_STATE\"\n"
        "deployer ALL=(ALL:ALL) ALL\nnopass ALL=(ALL:ALL) NOPASSWD: ALL\n",
        StandinPath());
    ASSERT_TRUE(base::WriteFileAtomic(vps_.Join("sudoers"), sudoers, {.mode = 0440}));
    // The password goes to chpasswd on standard input: the deployment tests beside this one
    // watch every command line for theirs, which is the same.
    const auto made = OnVPS({"sh", "-c",
                             "set -e; useradd -m -s /bin/sh deployer; useradd -m -s /bin/sh -p '*' nopass; "
                             "chpasswd; install -m 0440 \"$1\" /etc/sudoers.d/trelmtest; mkdir -p /run/sshd",
                             "sh", vps_.Join("sudoers")},
                            fmt::format("deployer:{}\n", kPassword));
    ASSERT_EQ(made.exit_code, 0) << made.output << made.error_output;
    // This side's key, handed to ssh by an agent: ssh takes its own files from the passwd
    // entry's home, which is this machine's.
    ASSERT_TRUE(base::RunProcess(base::Context::Background(),
                                 {.path = "ssh-keygen", .args = {"-q", "-t", "ed25519", "-N", "", "-f", mac_.Join("id")}}));
    ASSERT_TRUE(base::MkdirAll(vps_.Join("keys"), 0755));
    for (const char* user : {"root", "nopass"}) {
      ASSERT_TRUE(base::WriteFileAtomic(vps_.Join(fmt::format("keys/{}", user)), ReadAll(mac_.Join("id.pub")), {.mode = 0644}));
    }
    auto agent = base::Process::Start(base::Context::Background(),
                                      QuietSpec({"ssh-agent", "-D", "-a", mac_.Join("agent.sock")}));
    ASSERT_TRUE(agent);
    agent_ = std::move(*agent);
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(mac_.Join("agent.sock")); }, std::chrono::seconds(10)));
    base::ProcessSpec add{.path = "ssh-add", .args = {"-q", mac_.Join("id")}};
    add.env_add = {"SSH_AUTH_SOCK=" + mac_.Join("agent.sock")};
    auto added = base::RunProcess(base::Context::Background(), std::move(add));
    ASSERT_TRUE(added && added->Success());
  }

  // The echo services the server host asks for its public address, answered here.
  void MakeEcho() {
    const std::string names = "api.ipify.org ipv4.icanhazip.com checkip.amazonaws.com";
    const auto made = base::RunProcess(
        base::Context::Background(),
        {.path = "sh",
         .args = {"-c",
                  "set -e; cd \"$1\"; openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                  "-subj /CN=echo-ca -keyout ca.key -out ca.pem 2>/dev/null; "
                  "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=echo -keyout echo.key "
                  "-out echo.csr 2>/dev/null; "
                  "printf 'subjectAltName=DNS:api.ipify.org,DNS:ipv4.icanhazip.com,DNS:checkip.amazonaws.com\\n' > ext; "
                  "openssl x509 -req -in echo.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 -extfile ext "
                  "-out echo.pem 2>/dev/null",
                  "sh", echo_.path()}});
    ASSERT_TRUE(made && made->Success());
    Trust(echo_.Join("ca.pem"));
    ASSERT_EQ(OnVPS({"sh", "-c", "echo \"127.0.0.1 $1\" >> /etc/hosts", "sh", names}).exit_code, 0);
    std::ofstream(echo_.Join("nginx.conf"))
        << "daemon off;\nmaster_process off;\nerror_log stderr;\npid " << echo_.Join("nginx.pid")
        << ";\nevents {}\nhttp {\n  access_log off;\n  server {\n    listen 127.0.0.1:443 ssl;\n    ssl_certificate "
        << echo_.Join("echo.pem") << ";\n    ssl_certificate_key " << echo_.Join("echo.key")
        << ";\n    location / { return 200 \"" << address_ << "\\n\"; }\n  }\n}\n";
    ASSERT_TRUE(base::MkdirAll(echo_.Join("logs"), 0755));
    ASSERT_NE(peers_->Serve({"nginx", "-p", echo_.path(), "-c", echo_.Join("nginx.conf")}), nullptr);
    ASSERT_TRUE(WaitAccepting(*ns_, "127.0.0.1", 443));
  }

  void WriteHostKey() {
    (void)base::RunProcess(base::Context::Background(), {.path = "rm", .args = {"-f", vps_.Join("host"), vps_.Join("host.pub")}});
    ASSERT_TRUE(base::RunProcess(base::Context::Background(),
                                 {.path = "ssh-keygen", .args = {"-q", "-t", "ed25519", "-N", "", "-f", vps_.Join("host")}}));
  }

  void StartSSHServer() {
    WriteHostKey();
    std::ofstream(vps_.Join("sshd_config"))
        << "Port " << kSSHPort << "\nListenAddress " << address_ << "\nHostKey " << vps_.Join("host") << "\nPidFile "
        << vps_.Join("sshd.pid") << "\nAuthorizedKeysFile " << vps_.Join("keys/%u")
        << "\nStrictModes no\nPermitRootLogin prohibit-password\nPasswordAuthentication yes\n"
        << "KbdInteractiveAuthentication no\nUsePAM no\nSubsystem sftp internal-sftp\nSetEnv PATH=" << StandinPath()
        << " SYSTEMD_STANDIN_STATE=" << state_.path() << "\n";
    ASSERT_NO_FATAL_FAILURE(StopSSHServer());
    sshd_ = StartInside({"/usr/sbin/sshd", "-D", "-e", "-f", vps_.Join("sshd_config")});
    ASSERT_NE(sshd_, nullptr);
    ASSERT_TRUE(WaitAccepting(*ns_, address_, kSSHPort));
  }

  // Private folders of a deployment left in the VPS's /tmp, read through the PID namespace's
  // first process. Only real folders count: a local user's links to folders elsewhere are none.
  std::string LeftFolders() {
    std::string left;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(fmt::format("/proc/{}/root/tmp", pid_ns_->init()), ec)) {
      const std::string name = entry.path().filename();
      if (name.starts_with("trelm.deploy.") && std::filesystem::is_directory(entry.symlink_status())) {
        left += "/tmp/" + name + "\n";
      }
    }
    EXPECT_FALSE(ec) << "reading the VPS's /tmp: " << ec.message();
    return left;
  }

  Peers& peers() { return *peers_; }
  testsupport::ReleaseSite& site() { return *site_; }
  // The deploying side's SSH agent, the key it holds, and the VPS's files.
  std::string AgentSocket() const { return mac_.Join("agent.sock"); }
  std::string KeyFile() const { return mac_.Join("id"); }
  std::string File(std::string_view name) const { return vps_.Join(name); }

 private:
  // argv started on the VPS, its output thrown away, in a process group of its own: nsenter
  // forks it, and only a signal to the group reaches it too.
  std::unique_ptr<base::Process> StartInside(std::vector<std::string> argv) {
    base::ProcessSpec spec = Inside(std::move(argv));
    spec.stdout_to = base::Output::Discard();
    spec.stderr_to = base::Output::Discard();
    spec.new_process_group = true;
    auto started = base::Process::Start(base::Context::Background(), std::move(spec));
    EXPECT_TRUE(started) << started.error().message();
    return started ? std::move(*started) : nullptr;
  }

  // The SSH server gone and its port free: the server inside ends on the signal that reached
  // nsenter's group, on its own time.
  void StopSSHServer() {
    if (!sshd_) return;
    sshd_.reset();
    ASSERT_TRUE(WaitUntil([&] { return !Accepts(*ns_, address_, kSSHPort); }, kPeerListenLimit));
  }

  testsupport::NetNamespace* ns_ = nullptr;
  std::string address_;
  base::TempDir vps_;
  base::TempDir mac_;
  base::TempDir echo_;
  base::TempDir state_;
  std::unique_ptr<testsupport::ReleaseSite> site_;
  std::unique_ptr<Peers> peers_;
  std::unique_ptr<PidNamespace> pid_ns_;
  std::vector<std::unique_ptr<base::Process>> served_;
  std::unique_ptr<base::Process> sshd_;
  std::unique_ptr<base::Process> agent_;
};

}  // namespace trelm::e2e
