// A Linux proxy server whose service runs for real: the product build carrying the proxy-core
// stand-ins is installed, its unit's `trelm serve` unpacks the carried core and serves the
// document through v2ray, in the unit's own cgroup, so the safe rewrite's check that the
// restarted server holds its port goes through the real `ss` and "/proc/PID/cgroup". People
// are added and removed by `user invite` and `revoke`, `fleet-member add` and the share page,
// one at a time and all at once, and each credential is tried with a real VLESS client.
#include <algorithm>
#include <future>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "leakcheck/page_driving.h"
#include "server_host_fixture.h"
#include "serverhost/harden.h"
#include "serverhost/links.h"
#include "serverhost/port_holders.h"

namespace trelm::e2e {
namespace {

constexpr int kServerPort = 8443;
const std::string kSharePageDriver = std::string(TRELM_SOURCE_DIR) + "/tests/e2e/share_page_driver.py";
constexpr int kWebPort = 18080;
// The outside web server's address: a public one, since the hardened route refuses private ones.
constexpr char kWebIP[] = "198.51.100.80";

class ServerUsersE2ETest : public ServerHostFixture {
 protected:
  void SetUp() override {
    SetUpHost(TRELM_STANDIN_CORES_EXE_PATH);
    if (IsSkipped()) return;
    ASSERT_TRUE(base::MkdirAll(web_.Join("site"), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(web_.Join("site/index.html"), "served from outside\n", {.mode = 0644}));
    ASSERT_TRUE(ns_->Exec({"ip", "addr", "add", std::string(kWebIP) + "/32", "dev", "lo"}));
    ASSERT_NE(Start({"python3", "-m", "http.server", "--bind", kWebIP, std::to_string(kWebPort), "--directory",
                     web_.Join("site")}),
              nullptr);
    ASSERT_TRUE(WaitAccepting(*ns_, kWebIP, kWebPort));
  }

  void UpReality() {
    const auto up = Trelm({"server", "up", "--protocol", "reality", "--tcp-only", "--host", "127.0.0.1", "--port",
                           std::to_string(kServerPort)});
    ASSERT_EQ(up.exit_code, 0) << up.output << up.error_output;
    ASSERT_TRUE(WaitAccepting(*ns_, "127.0.0.1", kServerPort)) << Trelm({"server", "logs", "-n", "30"}).output;
  }

  // The user of the main link in the server's record.
  std::string MainUUID() {
    const std::string config = Cat("/etc/trelm/server.yaml");
    const auto start = config.find("vless://");
    const auto end = config.find_first_of("\n'\"", start);
    return start == std::string::npos ? "" : serverhost::uuidFromVlessLink(config.substr(start, end - start));
  }

  // A v2ray VLESS client for uuid towards the server: its SOCKS port, or 0.
  int StartClient(const std::string& uuid) {
    const int socks = next_socks_++;
    const std::string config = web_.Join("client-" + std::to_string(socks) + ".json");
    const std::string text =
        R"({"log":{"loglevel":"warning"},"inbounds":[{"listen":"127.0.0.1","port":)" + std::to_string(socks) +
        R"(,"protocol":"socks","settings":{"auth":"noauth"}}],"outbounds":[{"protocol":"vless","settings":{"vnext":[)"
        R"({"address":"127.0.0.1","port":)" + std::to_string(kServerPort) + R"(,"users":[{"id":")" + uuid +
        R"(","encryption":"none"}]}]}}]})";
    EXPECT_TRUE(base::WriteFileAtomic(config, text, {.mode = 0644}));
    base::Process* client = Start({"v2ray", "-config", config});
    if (client == nullptr || !WaitAccepting(*ns_, "127.0.0.1", socks)) return 0;
    return socks;
  }

  // True when a client for uuid fetches the outside page through the server.
  bool Fetches(const std::string& uuid) {
    const int socks = StartClient(uuid);
    if (socks == 0) return false;
    const auto ran = Run({"curl", "-sS", "--max-time", "5", "--socks5-hostname", "127.0.0.1:" + std::to_string(socks),
                          "http://" + std::string(kWebIP) + ":" + std::to_string(kWebPort) + "/"});
    return ran.exit_code == 0 && ran.output == "served from outside\n";
  }

  // The UUID of the bare link `user invite --format link` printed.
  static std::string InvitedUUID(const base::ProcessResult& invited) {
    return serverhost::uuidFromVlessLink(base::TrimSpace(invited.output));
  }

  // The listeners on port and the units their cgroups name, from the real `ss`.
  std::string HoldersOf(int port) {
    const std::string ss = Run({"ss", "-Hltnp", "sport = :" + std::to_string(port)}).output;
    std::string units;
    for (std::size_t at = ss.find("pid="); at != std::string::npos; at = ss.find("pid=", at + 1)) {
      const std::string pid = ss.substr(at + 4, ss.find_first_not_of("0123456789", at + 4) - at - 4);
      units += serverhost::unitFromCgroup(Cat("/proc/" + pid + "/cgroup")) + " ";
    }
    return units;
  }

  base::TempDir web_;
  int next_socks_ = 11080;
};

TEST_F(ServerUsersE2ETest, InviteRevokeAndFleetMembersOnARunningRealityServer) {
  if (IsSkipped()) return;
  UpReality();
  // The port is held by the unit's own processes, as the safe rewrite checks.
  EXPECT_EQ(HoldersOf(kServerPort), "trelm-server.service ");
  const std::string main_uuid = MainUUID();
  ASSERT_FALSE(main_uuid.empty());
  EXPECT_TRUE(Fetches(main_uuid));

  const auto invited = Trelm({"user", "invite", "alice", "--host", "127.0.0.1", "--format", "link"});
  ASSERT_EQ(invited.exit_code, 0) << invited.output << invited.error_output;
  const std::string alice = InvitedUUID(invited);
  ASSERT_EQ(alice.size(), 36u) << invited.output;
  EXPECT_TRUE(Exists("/etc/trelm/shares/alice.yaml"));
  EXPECT_TRUE(Fetches(alice));
  EXPECT_TRUE(Fetches(main_uuid));

  const auto revoked = Trelm({"user", "revoke", "alice"});
  ASSERT_EQ(revoked.exit_code, 0) << revoked.output << revoked.error_output;
  EXPECT_FALSE(Exists("/etc/trelm/shares/alice.yaml"));
  EXPECT_FALSE(Fetches(alice));
  EXPECT_TRUE(Fetches(main_uuid));

  // Moving the links to another address keeps every key: the main user and a share's UUID.
  const auto kept = Trelm({"user", "invite", "bob", "--host", "127.0.0.1", "--format", "link"});
  ASSERT_EQ(kept.exit_code, 0) << kept.error_output;
  const auto moved = Trelm({"server", "link", "--host", "127.0.0.2"});
  ASSERT_EQ(moved.exit_code, 0) << moved.output << moved.error_output;
  EXPECT_EQ(MainUUID(), main_uuid);
  EXPECT_NE(Cat("/etc/trelm/server.yaml").find("@127.0.0.2:"), std::string::npos);
  EXPECT_NE(Cat("/etc/trelm/shares/bob.yaml").find(InvitedUUID(kept) + "@127.0.0.2:"), std::string::npos)
      << Cat("/etc/trelm/shares/bob.yaml");
  EXPECT_TRUE(Fetches(InvitedUUID(kept)));

  // A fleet member on a host without a store: the store is turned on first, the restart is
  // confirmed through ss, and the credential works.
  const std::string member = "5d7f3c2a-0b1e-4f6a-9c8d-7e6f5a4b3c2d";
  const auto added = Trelm({"server", "fleet-member", "add", "--stdin"}, R"({"uuid":")" + member + R"("})");
  ASSERT_EQ(added.exit_code, 0) << added.output << added.error_output;
  EXPECT_TRUE(added.output.ends_with("member added\n")) << added.output;
  EXPECT_EQ(Run({"systemctl", "is-active", "trelm-sync-store.service"}).output, "active\n");
  EXPECT_TRUE(WaitAccepting(*ns_, "127.0.0.1", 51781));
  EXPECT_NE(Cat(state_.Join("calls")).find("restart trelm-server.service"), std::string::npos);
  EXPECT_TRUE(Fetches(member));

  // A foreign program on the port while the server is down: "held by", and nothing changes.
  ASSERT_EQ(Trelm({"server", "down"}).exit_code, 0);
  EXPECT_EQ(HoldersOf(kServerPort), "");
  ASSERT_NE(Start({"python3", "-c",
                   "import socket,time\ns=socket.socket()\ns.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\ns.bind(('0.0.0.0'," + std::to_string(kServerPort) +
                       "))\ns.listen()\ntime.sleep(600)"}),
            nullptr);
  ASSERT_TRUE(WaitAccepting(*ns_, "127.0.0.1", kServerPort));
  const std::string before = Cat("/var/lib/trelm/sbserver.json");
  const auto refused =
      Trelm({"server", "fleet-member", "add", "--stdin"}, R"({"uuid":"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"})");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.error_output.find("is held by python3 (pid "), std::string::npos) << refused.error_output;
  EXPECT_NE(refused.error_output.find("not by the trelm server. Stop it first and run this again. Nothing was changed"),
            std::string::npos)
      << refused.error_output;
  EXPECT_EQ(Cat("/var/lib/trelm/sbserver.json"), before);

  // Nor does the server say it started while that program keeps its port.
  const auto up = Trelm({"server", "up"});
  EXPECT_EQ(up.exit_code, 1);
  EXPECT_EQ(up.output.find("✅"), std::string::npos) << up.output;
  EXPECT_NE(up.error_output.find("the trelm server did not start: tcp/" + std::to_string(kServerPort) +
                                 " is held by python3 (pid "),
            std::string::npos)
      << up.error_output;
  EXPECT_TRUE(up.error_output.ends_with("; see why with: sudo trelm server logs -n 50\n")) << up.error_output;
}

// The listen address a share's file records.
std::string ShareListen(const std::string& record) {
  const auto at = record.find("listen: ");
  return at == std::string::npos ? "" : std::string(base::TrimSpace(record.substr(at + 8, record.find('\n', at) - at - 8)));
}

std::string FleetUUID(int batch, int member) {
  return fmt::format("{:08x}-0b1e-4f6a-9c8d-{:012x}", batch, member);
}

// Invites, fleet-member batches and share-page creations all at once: the lock serialises
// them, so every UUID handed out is in the document the server runs, and each one works.
TEST_F(ServerUsersE2ETest, EveryUUIDHandedOutAtOnceIsKept) {
  if (IsSkipped()) return;
  UpReality();
  ASSERT_NE(Start({trelm_, "server", "ui", "--host", "127.0.0.1"}), nullptr);
  ASSERT_TRUE(WaitAccepting(*ns_, "127.0.0.1", 8787));

  constexpr int kEach = 10;
  constexpr auto kLimit = std::chrono::seconds(600);
  std::vector<std::future<std::vector<std::string>>> runs;  // each gives the UUIDs it handed out
  for (int i = 0; i < kEach; ++i) {
    runs.push_back(std::async(std::launch::async, [this, i, kLimit] {
      const auto ran = Trelm({"user", "invite", fmt::format("invited{}", i), "--host", "127.0.0.1", "--format", "link"},
                             std::nullopt, kLimit);
      EXPECT_EQ(ran.exit_code, 0) << ran.output << ran.error_output;
      return std::vector<std::string>{InvitedUUID(ran)};
    }));
    runs.push_back(std::async(std::launch::async, [this, i, kLimit] {
      const std::vector<std::string> batch = {FleetUUID(i, 1), FleetUUID(i, 2)};
      const auto ran = Trelm({"server", "fleet-member", "add", "--stdin"},
                             fmt::format(R"([{{"uuid":"{}"}},{{"uuid":"{}"}}])", batch[0], batch[1]), kLimit);
      EXPECT_EQ(ran.exit_code, 0) << ran.output << ran.error_output;
      EXPECT_TRUE(ran.output.ends_with("members added 2\n")) << ran.output;
      return ran.exit_code == 0 ? batch : std::vector<std::string>{};
    }));
    runs.push_back(std::async(std::launch::async, [this, i, kLimit] {
      const auto ran = Run({"curl", "-sS", "--max-time", "600", "-F", fmt::format("name=paged{}", i), "-H",
                            "Origin: http://127.0.0.1:8787", "http://127.0.0.1:8787/api/share"},
                           std::nullopt, kLimit);
      const auto at = ran.output.find("\"link\":\"");
      EXPECT_NE(at, std::string::npos) << ran.output << ran.error_output;
      if (at == std::string::npos) return std::vector<std::string>{};
      const std::string link = ran.output.substr(at + 8, ran.output.find('"', at + 8) - at - 8);
      return std::vector<std::string>{serverhost::uuidFromVlessLink(serverhost::mustDecodeTrelmLink(link))};
    }));
  }
  std::vector<std::string> handed_out;
  for (auto& run : runs) {
    for (const std::string& uuid : run.get()) handed_out.push_back(uuid);
  }
  EXPECT_EQ(handed_out.size(), 4u * kEach);
  const std::string doc = Cat("/var/lib/trelm/sbserver.json");
  for (const std::string& uuid : handed_out) {
    EXPECT_EQ(uuid.size(), 36u) << uuid;
    EXPECT_NE(doc.find("\"" + uuid + "\""), std::string::npos) << uuid << " is not in sbserver.json";
  }
  EXPECT_EQ(std::set<std::string>(handed_out.begin(), handed_out.end()).size(), handed_out.size());
  EXPECT_TRUE(Fetches(handed_out.front()));
  EXPECT_TRUE(Fetches(handed_out.back()));

  ASSERT_EQ(Trelm({"server", "uninstall"}).exit_code, 0);
  EXPECT_EQ(UnitsRunning(), "");
  EXPECT_EQ(Run({"sh", "-c", "ls /etc/trelm/shares 2>/dev/null"}).output, "");
  EXPECT_FALSE(Accepts(*ns_, "127.0.0.1", kServerPort));
}

// A server whose document has a route of its own, as an administrator or an older install left
// it: the start keeps it (and says so), and through the tunnel the server's own services, its
// private address and the cloud metadata address answer. `server harden` replaces the route:
// they are refused, while the fleet's store on 127.0.0.1:51781 still answers.
TEST_F(ServerUsersE2ETest, HardenClosesTheServersOwnAddresses) {
  if (IsSkipped()) return;
  UpReality();
  const auto sync = Trelm({"server", "enable-sync"});
  ASSERT_EQ(sync.exit_code, 0) << sync.output << sync.error_output;
  ASSERT_TRUE(WaitAccepting(*ns_, "127.0.0.1", 51781));

  constexpr char kPrivateIP[] = "10.77.0.1";
  constexpr char kMetadataIP[] = "169.254.169.254";
  for (const char* ip : {kPrivateIP, kMetadataIP}) {
    ASSERT_TRUE(ns_->Exec({"ip", "addr", "add", std::string(ip) + "/32", "dev", "lo"}));
  }
  const std::vector<std::string> inside = {"127.0.0.1:22", "127.0.0.1:8787", std::string(kPrivateIP) + ":80",
                                           std::string(kMetadataIP) + ":80"};
  ASSERT_TRUE(base::MkdirAll(web_.Join("nginx/logs"), 0755));
  std::string listens;
  for (const std::string& address : inside) listens += fmt::format("    listen {};\n", address);
  ASSERT_TRUE(base::WriteFileAtomic(
      web_.Join("nginx.conf"),
      fmt::format("daemon off;\nmaster_process off;\nerror_log stderr;\npid {};\nevents {{}}\nhttp {{\n"
                  "  access_log off;\n  server {{\n{}    location / {{\n      return 200 'inside\\n';\n    }}\n  }}\n}}\n",
                  web_.Join("nginx.pid"), listens),
      {.mode = 0644}));
  ASSERT_NE(Start({"nginx", "-p", web_.Join("nginx"), "-c", web_.Join("nginx.conf")}), nullptr);
  ASSERT_TRUE(WaitAccepting(*ns_, kMetadataIP, 80));

  // The route an administrator wrote: everything goes direct.
  const std::string custom = R"({"final":"direct","rules":[{"action":"route","ip_cidr":["0.0.0.0/0"],"outbound":"direct"}]})";
  ASSERT_EQ(Run({"python3", "-c",
                 "import json,os,sys\np='/var/lib/trelm/sbserver.json'\nd=json.load(open(p))\nd['route']=json.loads(sys.argv[1])\n"
                 "open(p+'.new','w').write(json.dumps(d,indent=2))\nos.chmod(p+'.new',0o600)\nos.rename(p+'.new',p)",
                 custom})
                .exit_code,
            0);
  ASSERT_EQ(Run({"systemctl", "restart", "trelm-server.service"}).exit_code, 0);
  ASSERT_TRUE(WaitAccepting(*ns_, "127.0.0.1", kServerPort));
  EXPECT_TRUE(WaitUntil([&] { return Trelm({"server", "logs", "-n", "50"}).output.find(serverhost::kCustomRouteNote) != std::string::npos; },
                        std::chrono::seconds(30)));

  const std::string uuid = MainUUID();
  const int socks = StartClient(uuid);
  ASSERT_NE(socks, 0);
  const auto answers = [&](const std::string& address) {
    const auto ran = Run({"curl", "-sS", "--max-time", "5", "--socks5-hostname", "127.0.0.1:" + std::to_string(socks),
                          "http://" + address + "/"});
    return ran.exit_code == 0 && !ran.output.empty();
  };
  for (const std::string& address : inside) EXPECT_TRUE(answers(address)) << address << " before harden";

  const auto hardened = Trelm({"server", "harden"});
  ASSERT_EQ(hardened.exit_code, 0) << hardened.output << hardened.error_output;
  EXPECT_EQ(hardened.output,
            "✓ Hardened: connections through the tunnel can no longer reach this server's local services, private "
            "network or cloud metadata address. Keys and users are unchanged.\n");
  for (const std::string& address : inside) EXPECT_FALSE(answers(address)) << address << " after harden";
  EXPECT_TRUE(answers("127.0.0.1:51781"));
  EXPECT_TRUE(answers(std::string(kWebIP) + ":" + std::to_string(kWebPort)));
}

// The share page on a reality server, as its user reaches it over an SSH port forward: forged
// Host and Origin headers are refused, and headless Chromium creates, shows and revokes a link
// by pressing the page's buttons; the link works while it exists and not after.
TEST_F(ServerUsersE2ETest, SharePageInABrowser) {
  if (IsSkipped()) return;
  if (!BrowserInstalled()) GTEST_SKIP() << "chromium or python3-websocket is not installed";
  UpReality();
  ASSERT_NE(Start({trelm_, "server", "ui", "--host", "127.0.0.1"}), nullptr);
  ASSERT_TRUE(WaitAccepting(*ns_, "127.0.0.1", 8787));
  const auto code = [&](std::vector<std::string> extra) {
    std::vector<std::string> argv = {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return Run(argv).output;
  };
  EXPECT_EQ(code({"-H", "Host: rebound.example:8787", "http://127.0.0.1:8787/"}), "403");
  EXPECT_EQ(code({"-H", "Host: rebound.example:8787", "http://127.0.0.1:8787/api/shares"}), "403");
  EXPECT_EQ(code({"-F", "name=eve", "-H", "Origin: http://rebound.example:8787", "http://127.0.0.1:8787/api/share"}),
            "403");
  EXPECT_EQ(code({"-F", "name=eve", "http://127.0.0.1:8787/api/share"}), "403");
  EXPECT_FALSE(Exists("/etc/trelm/shares/eve.yaml"));

  const auto drove = Run({"python3", kSharePageDriver, "http://127.0.0.1:8787/", "9333", "dora"}, std::nullopt,
                         std::chrono::seconds(300));
  ASSERT_EQ(drove.exit_code, 0) << drove.output << drove.error_output;
  const auto steps = nlohmann::json::parse(drove.output, nullptr, false);
  ASSERT_TRUE(steps.is_object()) << drove.output;
  EXPECT_EQ(steps["loaded"]["list"], "No links yet.");
  EXPECT_EQ(steps["created"]["status"], "Created dora.");
  EXPECT_TRUE(steps["created"]["shown"]);
  const std::string link = steps["created"]["link"];
  EXPECT_TRUE(link.starts_with("trelm://")) << link;
  EXPECT_EQ(steps["shown"]["link"], link);
  EXPECT_EQ(steps["revoked"]["status"], "Revoked dora.");
  EXPECT_FALSE(steps["revoked"]["shown"]);
  EXPECT_EQ(steps["revoked"]["list"], "No links yet.");

  const std::string uuid = serverhost::uuidFromVlessLink(serverhost::mustDecodeTrelmLink(link));
  ASSERT_EQ(uuid.size(), 36u) << link;
  EXPECT_EQ(Cat("/var/lib/trelm/sbserver.json").find(uuid), std::string::npos);
  EXPECT_FALSE(Exists("/etc/trelm/shares/dora.yaml"));
  EXPECT_FALSE(Fetches(uuid));
  EXPECT_TRUE(Fetches(MainUUID()));
}

// `server up` on a fresh host without --host: the links take the public address the echo
// services report, played by an nginx over HTTPS with a test CA the host trusts, under the
// services' own names.
TEST_F(ServerUsersE2ETest, UpOnAFreshHostTakesThePublicAddressTheEchoReports) {
  if (IsSkipped()) return;
  constexpr char kEchoIP[] = "198.51.100.53";
  constexpr char kPublicIP[] = "203.0.113.9";
  const std::vector<std::vector<std::string>> steps = {
      {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=trelm test CA", "-keyout",
       web_.Join("ca-key.pem"), "-out", web_.Join("ca.pem")},
      {"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=api.ipify.org", "-keyout", web_.Join("leaf-key.pem"),
       "-out", web_.Join("leaf.csr")},
      {"x509", "-req", "-in", web_.Join("leaf.csr"), "-CA", web_.Join("ca.pem"), "-CAkey", web_.Join("ca-key.pem"),
       "-CAcreateserial", "-days", "1", "-extfile", web_.Join("leaf.ext"), "-out", web_.Join("leaf.pem")},
  };
  ASSERT_TRUE(base::WriteFileAtomic(web_.Join("leaf.ext"),
                                    "subjectAltName=DNS:api.ipify.org,DNS:ipv4.icanhazip.com,DNS:checkip.amazonaws.com\n"));
  for (const auto& step : steps) {
    std::vector<std::string> argv = {"openssl"};
    argv.insert(argv.end(), step.begin(), step.end());
    ASSERT_EQ(Run(argv).exit_code, 0) << step[0];
  }
  // The host's own trust store and names: its "/etc" is an overlay of the test's own.
  ASSERT_EQ(Run({"sh", "-c",
                 fmt::format("cat {} >> /etc/ssl/certs/ca-certificates.crt && echo '{} api.ipify.org "
                             "ipv4.icanhazip.com checkip.amazonaws.com' >> /etc/hosts",
                             web_.Join("ca.pem"), kEchoIP)})
                .exit_code,
            0);
  ASSERT_TRUE(ns_->Exec({"ip", "addr", "add", std::string(kEchoIP) + "/32", "dev", "lo"}));
  ASSERT_TRUE(base::MkdirAll(web_.Join("nginx/logs"), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(
      web_.Join("nginx.conf"),
      fmt::format("daemon off;\nmaster_process off;\nerror_log stderr;\npid {};\nevents {{}}\nhttp {{\n"
                  "  access_log off;\n  server {{\n    listen {}:443 ssl;\n    ssl_certificate {};\n"
                  "    ssl_certificate_key {};\n    location / {{\n      default_type text/plain;\n"
                  "      return 200 '{}\\n';\n    }}\n  }}\n}}\n",
                  web_.Join("nginx.pid"), kEchoIP, web_.Join("leaf.pem"), web_.Join("leaf-key.pem"), kPublicIP),
      {.mode = 0644}));
  ASSERT_NE(Start({"nginx", "-p", web_.Join("nginx"), "-c", web_.Join("nginx.conf")}), nullptr);
  ASSERT_TRUE(WaitAccepting(*ns_, kEchoIP, 443));

  const auto up = Trelm({"server", "up", "--protocol", "reality", "--tcp-only", "--port", std::to_string(kServerPort)});
  ASSERT_EQ(up.exit_code, 0) << up.output << up.error_output;
  std::vector<std::string> hosts;
  for (std::string_view line : base::Split(up.output, "\n")) {
    const auto at = line.find("trelm://");
    if (at == std::string_view::npos) continue;
    const std::string link(line.substr(at, line.find_first_of(" '\"", at) - at));
    hosts.push_back(serverhost::linkURLHost(serverhost::mustDecodeTrelmLink(link)));
  }
  ASSERT_FALSE(hosts.empty()) << up.output;
  for (const std::string& host : hosts) EXPECT_EQ(host, kPublicIP) << up.output;
  EXPECT_NE(Cat("/etc/trelm/server.yaml").find(std::string("@") + kPublicIP + ":" + std::to_string(kServerPort)),
            std::string::npos);
  ASSERT_TRUE(WaitAccepting(*ns_, "127.0.0.1", kServerPort));
  EXPECT_EQ(HoldersOf(kServerPort), "trelm-server.service ");
  // The links still match what the echo reports: no drift note.
  const auto link = Trelm({"server", "link"});
  EXPECT_EQ(link.exit_code, 0) << link.error_output;
  EXPECT_EQ(link.output.find("no longer"), std::string::npos) << link.output;
  EXPECT_NE(link.output.find("trelm://"), std::string::npos) << link.output;
}

// A brook server's people each get a brook server of their own: past a foreign listener, one
// port each, also when they are invited at once, each port held by its own unit.
TEST_F(ServerUsersE2ETest, BrookSharesGetPortsOfTheirOwn) {
  if (IsSkipped()) return;
  const auto up = Trelm({"server", "up", "--protocol", "brook", "--host", "127.0.0.1"});
  ASSERT_EQ(up.exit_code, 0) << up.output << up.error_output;
  ASSERT_TRUE(WaitAccepting(*ns_, "127.0.0.1", 9999));
  EXPECT_EQ(HoldersOf(9999), "trelm-server.service ");
  ASSERT_NE(Start({"python3", "-c",
                   "import socket,time\ns=socket.socket()\ns.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
                   "s.bind(('0.0.0.0',10000))\ns.listen()\ntime.sleep(600)"}),
            nullptr);
  ASSERT_TRUE(WaitAccepting(*ns_, "127.0.0.1", 10000));

  for (const auto& [name, listen] : std::vector<std::pair<std::string, std::string>>{{"amy", ":10001"}, {"ben", ":10002"}}) {
    const auto invited = Trelm({"user", "invite", name, "--host", "127.0.0.1"});
    ASSERT_EQ(invited.exit_code, 0) << invited.output << invited.error_output;
    EXPECT_EQ(ShareListen(Cat("/etc/trelm/shares/" + name + ".yaml")), "'" + listen + "'");
    EXPECT_EQ(Run({"systemctl", "is-active", "trelm-share-" + name + ".service"}).output, "active\n");
  }
  const auto listed = Trelm({"user", "list", "--json"});
  EXPECT_EQ(listed.exit_code, 0) << listed.error_output;
  for (const char* field : {"\"name\": \"amy\"", "\"name\": \"ben\"", "\"listen\": \":10001\"", "\"listen\": \":10002\""}) {
    EXPECT_NE(listed.output.find(field), std::string::npos) << field << " in " << listed.output;
  }
  EXPECT_EQ(listed.output.find("password"), std::string::npos) << listed.output;

  constexpr int kAtOnce = 10;
  std::vector<std::future<base::ProcessResult>> runs;
  for (int i = 0; i < kAtOnce; ++i) {
    runs.push_back(std::async(std::launch::async, [this, i] {
      return Trelm({"user", "invite", fmt::format("crowd{}", i), "--host", "127.0.0.1"}, std::nullopt,
                   std::chrono::seconds(300));
    }));
  }
  std::set<std::string> ports;
  for (int i = 0; i < kAtOnce; ++i) {
    const auto ran = runs[i].get();
    EXPECT_EQ(ran.exit_code, 0) << ran.output << ran.error_output;
    const std::string listen = ShareListen(Cat(fmt::format("/etc/trelm/shares/crowd{}.yaml", i)));
    ports.insert(listen);
    const int port = std::stoi(listen.substr(listen.find(':') + 1));
    EXPECT_GT(port, 10002) << listen;
    EXPECT_TRUE(WaitAccepting(*ns_, "127.0.0.1", port)) << listen;
    EXPECT_EQ(HoldersOf(port), fmt::format("trelm-share-crowd{}.service ", i)) << listen;
  }
  EXPECT_EQ(ports.size(), static_cast<std::size_t>(kAtOnce));
  const auto verified = Run({"systemd-analyze", "verify", "--man=no", "/etc/systemd/system/trelm-share-amy.service"});
  EXPECT_EQ(verified.exit_code, 0) << verified.output << verified.error_output;
  EXPECT_EQ(verified.error_output, "");

  // Uninstall leaves no unit of trelm's running, and no share file.
  ASSERT_EQ(Trelm({"server", "uninstall"}).exit_code, 0);
  EXPECT_EQ(UnitsRunning(), "");
  EXPECT_EQ(Run({"sh", "-c", "ls /etc/trelm/shares 2>/dev/null"}).output, "");
  for (int port : {9999, 10001, 10002, 10003}) EXPECT_FALSE(Accepts(*ns_, "127.0.0.1", port)) << port;
}

// The figures of a large server, printed: each run alone, so its time measures the commands.
using ServerFiguresCostE2ETest = ServerUsersE2ETest;

std::size_t Count(const std::string& text, const std::string& word) {
  std::size_t n = 0;
  for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + word.size())) ++n;
  return n;
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST_F(ServerFiguresCostE2ETest, FiveHundredSharesAndAFiveHundredMemberBatch) {
  if (IsSkipped()) return;
  // `user list` over 500 brook shares asks systemd once per share.
  base::TempDir shares;
  constexpr int kShares = 500;
  for (int i = 0; i < kShares; ++i) {
    ASSERT_TRUE(base::WriteFileAtomic(shares.Join(fmt::format("person{}.yaml", i)),
                                      fmt::format("listen: ':{}'\npassword: p{}\n", 10000 + i, i), {.mode = 0600}));
  }
  const std::string calls_before = Cat(state_.Join("calls"));
  auto start = std::chrono::steady_clock::now();
  const auto listed = Trelm({"user", "list", "--dir", shares.path()});
  const double list_seconds = SecondsSince(start);
  ASSERT_EQ(listed.exit_code, 0) << listed.error_output;
  EXPECT_EQ(Count(listed.output, "\n"), static_cast<std::size_t>(kShares) + 1) << listed.output.substr(0, 300);
  EXPECT_EQ(Count(Cat(state_.Join("calls")), "is-active trelm-share-") - Count(calls_before, "is-active trelm-share-"),
            static_cast<std::size_t>(kShares));
  std::printf("user list over %d brook shares: %.2f s\n", kShares, list_seconds);
  EXPECT_LT(list_seconds, 10);

  // One batch of 500 credentials: one rewrite, one restart.
  UpReality();
  std::string batch = "[";
  for (int i = 0; i < kShares; ++i) batch += fmt::format("{}{{\"uuid\":\"{}\"}}", i ? "," : "", FleetUUID(7, i));
  batch += "]";
  const std::size_t restarts_before = Count(Cat(state_.Join("calls")), "restart trelm-server.service");
  start = std::chrono::steady_clock::now();
  const auto added = Trelm({"server", "fleet-member", "add", "--stdin"}, batch);
  const double batch_seconds = SecondsSince(start);
  ASSERT_EQ(added.exit_code, 0) << added.output << added.error_output;
  EXPECT_TRUE(added.output.ends_with("members added 500\n")) << added.output;
  EXPECT_EQ(Count(Cat(state_.Join("calls")), "restart trelm-server.service") - restarts_before, 1u);
  const std::string doc = Cat("/var/lib/trelm/sbserver.json");
  for (int i = 0; i < kShares; i += 99) EXPECT_NE(doc.find(FleetUUID(7, i)), std::string::npos) << i;
  std::printf("fleet-member add of a %d-credential batch (%zu bytes): %.2f s\n", kShares, batch.size(), batch_seconds);
  EXPECT_LT(batch_seconds, 30);
  EXPECT_TRUE(Fetches(FleetUUID(7, kShares - 1)));
}

}  // namespace
}  // namespace trelm::e2e
