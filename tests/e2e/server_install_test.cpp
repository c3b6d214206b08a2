// A Linux proxy server's life through the real `trelm`, from a fresh host to uninstall, in a
// network namespace whose "/etc" (an overlay), "/etc/trelm", "/var/lib/trelm" and
// "/usr/local/bin" are its own. No systemd runs as process 1 here, so the systemctl and
// journalctl stand-ins run the units; systemd itself checks the unit written. The program
// installed is the product built with the proxy-core stand-ins as its carried cores, so the
// service's own `trelm serve` runs the core, and the printed links are tried with a real VLESS
// client (v2ray) against the running service.
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/dir.h"
#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "server_side.h"
#include "standin_units.h"
#include "serverhost/links.h"
#include "serverhost/server_config.h"
#include "support/netns.h"
#include "trelm_test_paths.h"

namespace trelm::e2e {
namespace {

namespace fs = std::filesystem;

constexpr int kServerPort = 8443;
constexpr int kWebPort = 18080;
// The outside web server's address: a public one, since the document's hardened route refuses
// private ones.
constexpr char kWebIP[] = "198.51.100.80";
constexpr int kClientSocksPort = 11080;

class ServerInstallE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::SkipUnlessRoot();
    if (IsSkipped()) return;
    for (const char* tool : {"systemd-analyze", "v2ray", "curl", "python3", "setsid"}) {
      if (!base::LookPath(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    auto made = testsupport::NetNamespace::Create({.system_paths = true});
    ASSERT_TRUE(made) << made.error().message();
    ns_ = std::move(*made);
    // The program is installed onto the PATH: that folder must be the namespace's own too.
    ASSERT_TRUE(ns_->Exec({"mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/usr/local/bin"}));
    ASSERT_TRUE(ns_->Exec({"ip", "addr", "add", std::string(kWebIP) + "/32", "dev", "lo"}));
    ASSERT_TRUE(base::MkdirAll(web_.Join("site"), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(web_.Join("site/index.html"), "served from outside\n", {.mode = 0644}));
  }
  void TearDown() override {
    if (IsSkipped()) return;
    KillStandinUnits(state_.path());
  }

  base::ProcessSpec Inside(std::vector<std::string> argv) {
    base::ProcessSpec spec{.path = argv[0], .args = {argv.begin() + 1, argv.end()}};
    spec.env_add = {"PATH=" + std::string(TRELM_SOURCE_DIR) + "/tools/linux-standin:/usr/local/sbin:/usr/local/bin:"
                    "/usr/sbin:/usr/bin:/sbin:/bin",
                    "SYSTEMD_STANDIN_STATE=" + state_.path()};
    return spec;
  }
  base::ProcessResult Run(std::vector<std::string> argv) {
    auto ran = ns_->Run(Inside(std::move(argv)), std::chrono::seconds(60));
    EXPECT_TRUE(ran) << ran.error().message();
    return ran ? *ran : base::ProcessResult{};
  }
  base::ProcessResult Trelm(std::vector<std::string> args) {
    args.insert(args.begin(), TRELM_STANDIN_CORES_EXE_PATH);
    return Run(std::move(args));
  }
  std::string Cat(const std::string& path) { return Run({"cat", path}).output; }
  bool Exists(const std::string& path) { return Run({"test", "-e", path}).exit_code == 0; }

  // The user the stored main link names.
  std::string LinkUUID() {
    const std::string config = Cat("/etc/trelm/server.yaml");
    const auto start = config.find("vless://");
    const auto at = config.find('@', start);
    if (start == std::string::npos || at == std::string::npos) return {};
    return config.substr(start + 8, at - start - 8);
  }

  // A v2ray VLESS client for `uuid` towards the server; gives its SOCKS port.
  base::Process* StartClient(const std::string& uuid, int socks_port) {
    const std::string config = web_.Join("client-" + std::to_string(socks_port) + ".json");
    const std::string text =
        R"({"log":{"loglevel":"warning"},"inbounds":[{"listen":"127.0.0.1","port":)" + std::to_string(socks_port) +
        R"(,"protocol":"socks","settings":{"auth":"noauth"}}],"outbounds":[{"protocol":"vless","settings":{"vnext":[)"
        R"({"address":"127.0.0.1","port":)" + std::to_string(kServerPort) + R"(,"users":[{"id":")" + uuid +
        R"(","encryption":"none"}]}]}}]})";
    EXPECT_TRUE(base::WriteFileAtomic(config, text, {.mode = 0644}));
    auto started = ns_->Start(QuietSpec({"v2ray", "-config", config}));
    EXPECT_TRUE(started) << started.error().message();
    if (!started) return nullptr;
    processes_.push_back(std::move(*started));
    EXPECT_TRUE(WaitAccepting(*ns_, "127.0.0.1", socks_port));
    return processes_.back().get();
  }
  bool FetchesThrough(int socks_port) {
    const auto ran = Run({"curl", "-sS", "--max-time", "5", "--socks5-hostname", "127.0.0.1:" + std::to_string(socks_port),
                          "http://" + std::string(kWebIP) + ":" + std::to_string(kWebPort) + "/"});
    return ran.exit_code == 0 && ran.output == "served from outside\n";
  }
  // The processes a unit of ours runs, seen from anywhere.
  // The supervisors this test's stand-in started (a test beside it has units of its own).
  std::string UnitProcesses() {
    const auto ran = base::RunProcess(
        base::Context::Background(),
        {.path = "pgrep", .args = {"-a", "-f", "standin " + state_.path() + " .*/usr/local/bin/trelm serve -c /etc/trelm/"}});
    return ran ? ran->output : "pgrep failed";
  }

  std::unique_ptr<testsupport::NetNamespace> ns_;
  base::TempDir state_;
  base::TempDir web_;
  std::vector<std::unique_ptr<base::Process>> processes_;
};

TEST_F(ServerInstallE2ETest, FromAFreshHostToUninstall) {
  if (IsSkipped()) return;
  Peers peers(*ns_);
  ASSERT_NE(peers.Serve({"python3", "-m", "http.server", "--bind", kWebIP, std::to_string(kWebPort),
                         "--directory", web_.Join("site")}),
            nullptr);

  // A start before any install changes nothing and asks systemd nothing.
  const auto early = Trelm({"server", "start"});
  EXPECT_EQ(early.exit_code, 1);
  EXPECT_NE(early.error_output.find("trelm server is not installed yet. First run: sudo trelm server install"),
            std::string::npos);
  EXPECT_FALSE(Exists(state_.Join("calls")));

  const auto up = Trelm({"server", "up", "--protocol", "reality", "--tcp-only", "--host", "127.0.0.1", "--port",
                         std::to_string(kServerPort)});
  ASSERT_EQ(up.exit_code, 0) << up.output << up.error_output;
  // The install's own output is its golden file's, with the link the record holds; then the start.
  ASSERT_TRUE(base::WriteFileAtomic(web_.Join("server.yaml"), Cat("/etc/trelm/server.yaml")));
  auto record = serverhost::readServerConfig(web_.Join("server.yaml"));
  ASSERT_TRUE(record) << record.error().message();
  std::string installed = *base::ReadFile(std::string(TRELM_SOURCE_DIR) + "/src/serverhost/testdata/install/reality-tcp-only.stdout");
  installed.replace(installed.find("{MAIN}"), 6, serverhost::encodedClientLinks(*record).main);
  EXPECT_EQ(up.output, installed + "✅ trelm server started, with start-at-boot on. To see its state: trelm server "
                                   "status; to stop it: sudo trelm server down\n");
  EXPECT_EQ(Run({"stat", "-c", "%a %u", "/usr/local/bin/trelm", "/etc/trelm/server.yaml", "/var/lib/trelm/sbserver.json"})
                .output,
            "755 0\n600 0\n600 0\n");
  const auto verified = Run({"systemd-analyze", "verify", "--man=no", "/etc/systemd/system/trelm-server.service"});
  EXPECT_EQ(verified.exit_code, 0) << verified.output << verified.error_output;
  EXPECT_EQ(verified.error_output, "");
  EXPECT_NE(Cat("/etc/systemd/system/trelm-server.service")
                .find("\nExecStart=/usr/local/bin/trelm serve -c /etc/trelm/server.yaml\n"),
            std::string::npos);

  EXPECT_EQ(Trelm({"server", "status"}).output,
            "trelm server: active, boot: enabled\nProtocol: reality\nPort: 8443  borrowed SNI: www.microsoft.com\n");
  // The unit runs `serve`, and the words of the core it runs reach the journal.
  EXPECT_TRUE(WaitUntil(
      [&] {
        return Trelm({"server", "logs", "-n", "50"}).output.find("serving the document's VLESS inbounds") !=
               std::string::npos;
      },
      std::chrono::seconds(20)));
  const auto json_logs = Trelm({"server", "logs", "--json", "-n", "5"});
  EXPECT_EQ(json_logs.exit_code, 0);
  EXPECT_NE(json_logs.output.find("\"service\": \"server\""), std::string::npos) << json_logs.output;

  // The printed link is the user the running service serves.
  ASSERT_TRUE(WaitAccepting(*ns_, "127.0.0.1", kServerPort));
  const std::string first_uuid = LinkUUID();
  ASSERT_FALSE(first_uuid.empty());
  StartClient(first_uuid, kClientSocksPort);
  EXPECT_TRUE(FetchesThrough(kClientSocksPort));

  // A second install without --force is refused and changes nothing.
  const std::string doc_before = Cat("/var/lib/trelm/sbserver.json");
  const auto again = Trelm({"server", "install", "--protocol", "reality", "--host", "127.0.0.1"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_NE(again.error_output.find("/var/lib/trelm/sbserver.json already exists (pass --force to overwrite it)"),
            std::string::npos);
  EXPECT_EQ(Cat("/var/lib/trelm/sbserver.json"), doc_before);

  // Reality keys are not rotated in place: the advice names the host of the link.
  const auto rotate = Trelm({"server", "rotate"});
  EXPECT_EQ(rotate.exit_code, 1);
  EXPECT_NE(rotate.error_output.find("sudo trelm server install --protocol reality --host 127.0.0.1 --force"),
            std::string::npos);

  // New keys: the running service is restarted, the old link stops working, the new one works.
  const auto forced = Trelm({"server", "install", "--force", "--protocol", "reality", "--tcp-only", "--host", "127.0.0.1",
                             "--port", std::to_string(kServerPort)});
  ASSERT_EQ(forced.exit_code, 0) << forced.error_output;
  EXPECT_NE(forced.output.find("✅ trelm server restarted with the new keys.\n"), std::string::npos);
  EXPECT_NE(Cat(state_.Join("calls")).find("restart trelm-server.service"), std::string::npos);
  const std::string second_uuid = LinkUUID();
  EXPECT_NE(second_uuid, first_uuid);
  ASSERT_TRUE(WaitAccepting(*ns_, "127.0.0.1", kServerPort));
  StartClient(second_uuid, kClientSocksPort + 1);
  EXPECT_TRUE(FetchesThrough(kClientSocksPort + 1));
  EXPECT_FALSE(FetchesThrough(kClientSocksPort));

  // The rule sync store: its own unit, started for real, listening on loopback only.
  const auto sync = Trelm({"server", "enable-sync"});
  ASSERT_EQ(sync.exit_code, 0) << sync.output << sync.error_output;
  EXPECT_EQ(sync.output,
            "✓ This server is already hardened; nothing changed.\n✓ Rule sync is on: the store listens on "
            "127.0.0.1:51781 and is reachable only through your tunnel.\n");
  EXPECT_TRUE(WaitAccepting(*ns_, "127.0.0.1", 51781));
  const auto store_verified =
      Run({"systemd-analyze", "verify", "--man=no", "/etc/systemd/system/trelm-sync-store.service"});
  EXPECT_EQ(store_verified.exit_code, 0) << store_verified.output << store_verified.error_output;
  EXPECT_EQ(Run({"stat", "-c", "%a", "/var/lib/trelm/sync"}).output, "700\n");
  // The store, reachable by anyone with a link, may write its own folder only.
  EXPECT_NE(Cat("/etc/systemd/system/trelm-sync-store.service").find("\nReadWritePaths=/var/lib/trelm/sync\n"),
            std::string::npos);

  const auto down = Trelm({"server", "down"});
  EXPECT_EQ(down.exit_code, 0) << down.error_output;
  EXPECT_EQ(Trelm({"server", "status"}).output.substr(0, 40), "trelm server: inactive, boot: disabled\nP");

  // An ordinary user is refused before anything is tried, and told so.
  const auto as_user = Run({"runuser", "-u", "nobody", "--", TRELM_STANDIN_CORES_EXE_PATH, "server", "uninstall"});
  EXPECT_EQ(as_user.exit_code, 1);
  EXPECT_EQ(as_user.output, "");
  EXPECT_NE(as_user.error_output.find("uninstalling the trelm server service needs root, so nothing "
                                      "was changed: run sudo trelm server uninstall"),
            std::string::npos)
      << as_user.error_output;
  EXPECT_TRUE(Exists("/etc/trelm/server.yaml"));

  const auto uninstalled = Trelm({"server", "uninstall"});
  EXPECT_EQ(uninstalled.exit_code, 0) << uninstalled.error_output;
  EXPECT_EQ(uninstalled.output, "the trelm server service has been uninstalled (its config and secrets are gone)\n");
  for (const char* gone : {"/etc/trelm/server.yaml", "/var/lib/trelm/sbserver.json",
                           "/etc/systemd/system/trelm-server.service"}) {
    EXPECT_FALSE(Exists(gone)) << gone;
  }
  EXPECT_EQ(Run({"systemctl", "is-active", "trelm-sync-store.service"}).output, "inactive\n");
  EXPECT_FALSE(Exists("/etc/systemd/system/trelm-sync-store.service"));
  EXPECT_FALSE(Accepts(*ns_, "127.0.0.1", 51781));
  EXPECT_EQ(UnitProcesses(), "");
}

// A brook server: installed and started in one step, its password rotated while it runs, a
// person's own server beside it, and all of it gone after uninstall.
TEST_F(ServerInstallE2ETest, BrookUpRotateAndUninstall) {
  if (IsSkipped()) return;
  const auto up = Trelm({"server", "up", "--protocol", "brook", "--host", "127.0.0.1"});
  ASSERT_EQ(up.exit_code, 0) << up.error_output;
  const auto lines = base::Split(base::TrimSpace(up.output), "\n");
  ASSERT_EQ(lines.size(), 4u) << up.output;
  EXPECT_EQ(lines[1], "if the VPS has a firewall, make sure TCP 9999 is open; with ufw: sudo ufw allow 9999/tcp");
  EXPECT_TRUE(lines[2].starts_with("trelm://"));
  EXPECT_EQ(Run({"systemctl", "is-active", "trelm-server.service"}).output, "active\n");
  const std::string before = Cat("/etc/trelm/server.yaml");

  const auto rotated = Trelm({"server", "rotate", "--host", "127.0.0.1"});
  ASSERT_EQ(rotated.exit_code, 0) << rotated.error_output;
  const auto rotated_lines = base::Split(base::TrimSpace(rotated.output), "\n");
  ASSERT_EQ(rotated_lines.size(), 3u) << rotated.output;
  EXPECT_EQ(rotated_lines[0], "✅ The trelm server password has been rotated. The old trelm:// links stop working.");
  EXPECT_EQ(rotated_lines[1], "✅ trelm server restarted, and the new link is in effect.");
  EXPECT_TRUE(rotated_lines[2].starts_with("trelm://"));
  EXPECT_NE(rotated_lines[2], lines[2]);
  const std::string after = Cat("/etc/trelm/server.yaml");
  EXPECT_NE(after, before);
  EXPECT_NE(after.find("listen: ':9999'\n"), std::string::npos) << after;

  // Up on an installed host only starts it.
  const auto again = Trelm({"server", "up"});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_TRUE(again.output.starts_with("trelm server is already installed, so it is just started"));
  EXPECT_EQ(Cat("/etc/trelm/server.yaml"), after);

  // A person's own brook server runs under a unit of its own.
  const auto invited = Trelm({"user", "invite", "bob", "--host", "127.0.0.1"});
  ASSERT_EQ(invited.exit_code, 0) << invited.error_output;
  EXPECT_EQ(Run({"systemctl", "is-active", "trelm-share-bob.service"}).output, "active\n");

  // The share page listens on loopback only, answers only its own Host and Origin, and makes
  // and revokes a link through the same operations.
  const auto wide = Trelm({"server", "ui", "--listen", "0.0.0.0:8787"});
  EXPECT_EQ(wide.exit_code, 1);
  EXPECT_NE(wide.error_output.find("server ui may only listen on a local address, 127.0.0.1:8787 for example"),
            std::string::npos);
  base::ProcessSpec ui_spec = Inside({TRELM_STANDIN_CORES_EXE_PATH, "server", "ui", "--host", "127.0.0.1"});
  ui_spec.stdout_to = base::Output::Discard();
  ui_spec.stderr_to = base::Output::Discard();
  auto ui = ns_->Start(std::move(ui_spec));
  ASSERT_TRUE(ui) << ui.error().message();
  ASSERT_TRUE(WaitAccepting(*ns_, "127.0.0.1", 8787));
  const auto code = [&](std::vector<std::string> extra) {
    std::vector<std::string> argv = {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return Run(argv).output;
  };
  EXPECT_EQ(code({"http://127.0.0.1:8787/"}), "200");
  EXPECT_EQ(code({"-H", "Host: rebound.example:8787", "http://127.0.0.1:8787/api/shares"}), "403");
  EXPECT_EQ(code({"-F", "name=carol", "-H", "Origin: http://evil.example", "http://127.0.0.1:8787/api/share"}), "403");
  const auto created = Run({"curl", "-sS", "--max-time", "20", "-F", "name=carol", "-H", "Origin: http://127.0.0.1:8787",
                            "http://127.0.0.1:8787/api/share"});
  EXPECT_NE(created.output.find("\"name\":\"carol\""), std::string::npos) << created.output << created.error_output;
  EXPECT_NE(created.output.find("\"link\":\"trelm://"), std::string::npos) << created.output;
  EXPECT_EQ(Run({"systemctl", "is-active", "trelm-share-carol.service"}).output, "active\n");
  const auto revoked = Run({"curl", "-sS", "--max-time", "20", "-F", "name=carol", "-H", "Origin: http://127.0.0.1:8787",
                            "http://127.0.0.1:8787/api/revoke"});
  EXPECT_EQ(revoked.output, "{\"ok\":\"true\"}\n");
  EXPECT_EQ(Run({"systemctl", "is-active", "trelm-share-carol.service"}).output, "inactive\n");
  EXPECT_FALSE(Exists("/etc/trelm/shares/carol.yaml"));
  ui->reset();

  // Uninstall stops that one too before its file goes: nothing keeps serving a deleted
  // credential, or restarting for ever. The sync store was never turned on: nothing is said of it.
  const auto uninstalled = Trelm({"server", "uninstall"});
  ASSERT_EQ(uninstalled.exit_code, 0) << uninstalled.error_output;
  EXPECT_EQ(uninstalled.error_output, "");
  for (const char* unit : {"trelm-server.service", "trelm-share-bob.service"}) {
    EXPECT_EQ(Run({"systemctl", "is-active", unit}).output, "inactive\n") << unit;
    EXPECT_FALSE(Exists(std::string("/etc/systemd/system/") + unit)) << unit;
  }
  EXPECT_FALSE(Exists("/etc/trelm/shares/bob.yaml"));
  EXPECT_FALSE(Exists("/etc/trelm/server.yaml"));
  EXPECT_EQ(UnitProcesses(), "");
}

}  // namespace
}  // namespace trelm::e2e
