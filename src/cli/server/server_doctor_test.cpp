/*
 * Runs the server doctor against a made-up host and pins both of its outputs: the exact text lines
 * and the checks of the JSON report. Each test fills a Host with files, modes, service states and
 * listening ports, then calls text() or report(), which hand the same paths and fake answers to
 * the code under test. Files are real ones in a temporary folder, while systemctl, ports and
 * camouflage advice come from Host's fields. Those fields are looked up at call time, so a test
 * can change one and ask again without building a new Host.
 */
#include "cli/server/server_doctor.h"

#include <sys/stat.h>

#include <map>
#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "serverhost/server_config.h"
#include "srvgen/server_doc.h"

namespace trelm::cli {
namespace {

using testing::ElementsAre;

// A core configuration with an inbound but no route section, which the doctor reports as not
// hardened. The hysteria2 test passes this same text through srvgen::Harden to get the hardened
// counterpart.
const std::string kNoRoute = R"({"inbounds": [{"type": "vless", "listen_port": 443}]})";

// A server host in a temporary folder: the configuration, the core's file, the unit file and the
// shares, with systemctl's answers and the listening ports made up by the test.
struct Host {
  // Declared first because the path fields below are initialised from it, and members are
  // initialised in declaration order. Nothing is created at those paths yet, so a test that skips
  // a file is testing its absence.
  base::TempDir dir;
  std::string config = dir.Join("server.yaml");
  std::string singbox = dir.Join("sbserver.json");
  std::string unit = dir.Join("trelm-server.service");
  std::string shares = dir.Join("shares");
  // Keyed by action and unit joined with one space, for example "is-active trelm-server.service".
  // A key that is not set answers "unknown", just as the real service_state does when systemctl
  // fails without output.
  std::map<std::string, std::string> states;
  std::set<int> listening;
  std::vector<std::string> sni_advice;

  // The callbacks capture this, so the returned deps must not outlive the Host, and the Host must
  // not be copied or moved while they are in use. In return, changes to states, listening or
  // sni_advice show up even in deps built earlier.
  serverDoctorDeps deps() {
    return {.version = "1.2.3",
            .singbox_path = singbox,
            .unit_file = unit,
            .service_state =
                [this](std::string_view action, std::string_view unit_name) {
                  auto found = states.find(std::string(action) + " " + std::string(unit_name));
                  return found == states.end() ? std::string("unknown") : found->second;
                },
            .is_listening = [this](int port) { return listening.contains(port); },
            .check_sni = [this](std::string_view) { return sni_advice; }};
  }
  // The mode is set by a separate chmod because chmod ignores the umask, so a test asking for 0644
  // or 0640 gets exactly that on any machine. A failed ASSERT here leaves this helper only; the
  // calling test is marked failed but carries on.
  void write(const std::string& path, const std::string& text, mode_t mode) {
    ASSERT_TRUE(base::WriteFileAtomic(path, text, {.mode = 0600}));
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  void server(const serverhost::serverConfig& cfg, mode_t mode = 0600) {
    write(config, serverhost::encodeServerConfig(cfg), mode);
  }
  // The folder is made on the first share and the mkdir result is ignored, so later calls simply
  // find it there. Until a test calls this there is no shares folder at all, which the doctor
  // reports as "shares: none" and not as an error.
  void share(const std::string& name, const serverhost::serverConfig& cfg) {
    ::mkdir(shares.c_str(), 0755);
    write(serverhost::shareFilePath(shares, name), serverhost::encodeServerConfig(cfg), 0600);
  }
  // Sets the three things the service checks look at: the unit file on disk, the active state and
  // the enabled state. Without this call they come out as fail, warn and warn, as the hysteria2
  // test shows.
  void installedAndRunning() {
    write(unit, "[Unit]\n", 0644);
    states["is-active trelm-server.service"] = "active";
    states["is-enabled trelm-server.service"] = "enabled";
  }
  std::string text() {
    std::ostringstream out;
    printServerDoctor(out, config, shares, deps());
    return out.str();
  }
  doctor::Report report() { return collectServerDoctor(config, shares, deps()); }
};

// Flattens a report to "name=status" strings in report order, so that ElementsAre checks the order
// and the absence of extra checks as well as each status.
std::vector<std::string> names(const doctor::Report& report) {
  std::vector<std::string> out;
  for (const doctor::Check& check : report.Checks) out.push_back(check.Name + "=" + check.Status);
  return out;
}

// The result points into the report, so the report must be kept in a variable while it is used.
// When the name is missing the test is marked failed but goes on, and the static empty check gives
// the caller a valid reference to read.
const doctor::Check& named(const doctor::Report& report, std::string_view name) {
  for (const doctor::Check& check : report.Checks) {
    if (check.Name == name) return check;
  }
  static const doctor::Check none;
  ADD_FAILURE() << "no check " << name;
  return none;
}

// Port is 0 here, so the 443 in the expected output has to come from somewhere else; both this
// link and the listen_port in kNoRoute say 443.
const serverhost::serverConfig kReality{.Type = "reality", .Listen = "", .Password = "",
                                        .SNI = "www.example.com", .Port = 0,
                                        .Link = "vless://u@203.0.113.7:443", .UDPLink = ""};
const serverhost::serverConfig kHysteria{.Type = "hysteria2", .Listen = "", .Password = "",
                                         .SNI = "", .Port = 8443,
                                         .Link = "hysteria2://p@203.0.113.7:8443", .UDPLink = ""};
const serverhost::serverConfig kBrook{.Type = "brook", .Listen = ":9000", .Password = "pw",
                                      .SNI = "", .Port = 0, .Link = "", .UDPLink = ""};

// Compares the two outputs for one host. The text run has lines that the report leaves out: the
// version, the core file's permissions, the port, the camouflage name and the firewall hint.
// Wording differs too: the text shows "0644, want 0600" where the report says "not 0600" and puts
// the chmod command in the hint.
TEST(ServerDoctorTest, ARealityServerOnPort443WithLoosePermissionsAndPoorCamouflage) {
  Host host;
  host.server(kReality, 0644);
  host.write(host.singbox, kNoRoute, 0600);
  host.installedAndRunning();
  host.sni_advice = {"www.example.com does not offer TLS 1.3"};
  EXPECT_EQ(host.text(),
            "trelm server doctor\n"
            "[OK] version: 1.2.3\n"
            "[INFO] config: " + host.config + "\n"
            "[OK] config parse: yes\n"
            "[WARN] config permissions: 0644, want 0600\n"
            "[OK] protocol: reality\n"
            "[OK] singbox config: " + host.singbox + "\n"
            "[OK] config permissions: 0600\n"
            "[WARN] hardened: anyone with a link can reach this server's local services, private "
            "network and cloud metadata address through the tunnel; trelm adds the rules the next "
            "time the trelm server starts\n"
            "[HINT] harden: sudo trelm server harden\n"
            "[WARN] port listening: tcp/443 not listening (did the server not start? trelm server start)\n"
            "[WARN] reality sni: www.example.com does not offer TLS 1.3\n"
            "[HINT] firewall: if the VPS has a firewall, open TCP 443 (both ufw and the cloud security "
            "group); ufw: sudo ufw allow 443/tcp\n"
            "[OK] service installed: trelm-server.service\n"
            "[OK] service active: active\n"
            "[OK] service enabled: enabled\n"
            "[INFO] shares: none\n");

  // With the port open and no advice left, the firewall hint follows the port line directly. The
  // substring spans both lines, so it also proves that the "reality sni" line is gone when the
  // name is fit.
  host.listening = {443};
  host.sni_advice.clear();
  EXPECT_THAT(host.text(), testing::HasSubstr("[OK] port listening: tcp/443\n[HINT] firewall:"));

  const doctor::Report report = host.report();
  EXPECT_THAT(names(report), ElementsAre("config_parse=ok", "config_permissions=warn", "protocol=ok",
                                         "singbox_config=ok", "hardened=warn", "service_installed=ok",
                                         "service_active=ok", "service_enabled=ok", "shares=info"));
  EXPECT_EQ(named(report, "config_permissions").Detail, "not 0600");
  EXPECT_EQ(named(report, "config_permissions").Hint, "chmod 600 " + host.config);
  EXPECT_EQ(named(report, "singbox_config").Detail, host.singbox);
  EXPECT_EQ(named(report, "singbox_config").Hint, "");
  EXPECT_EQ(named(report, "shares").Detail, "none");
  EXPECT_EQ(report.Kind, "server");
  // Two checks are warnings here and the report is still OK. The hysteria2 test has the other half
  // of the rule: one failed check turns OK to false.
  EXPECT_TRUE(report.OK);
  EXPECT_TRUE(report.RequiresRoot);
  EXPECT_TRUE(report.SecretsRedacted);
}

// Hysteria2 runs over UDP, so there is no "port listening" line even though nothing is listening
// in this host, and the firewall hint names 8443/udp, taken from Port. No unit is installed
// either, which covers the failing service lines.
TEST(ServerDoctorTest, AHysteria2ServerHasNoPortLineButTheUDPAdvice) {
  Host host;
  host.server(kHysteria);
  // The core file is hardened but has mode 0640, so its permission line warns while the hardened
  // line is fine. The inbound in it is still vless: the hardened result does not depend on the
  // inbound matching the server's protocol.
  host.write(host.singbox, srvgen::Harden(kNoRoute)->doc, 0640);
  EXPECT_EQ(host.text(),
            "trelm server doctor\n"
            "[OK] version: 1.2.3\n"
            "[INFO] config: " + host.config + "\n"
            "[OK] config parse: yes\n"
            "[OK] config permissions: 0600\n"
            "[OK] protocol: hysteria2\n"
            "[OK] singbox config: " + host.singbox + "\n"
            "[WARN] config permissions: 0640, want 0600\n"
            "[OK] hardened: connections through the tunnel cannot reach this server's local services "
            "or private network\n"
            "[HINT] firewall: if the VPS has a firewall, open UDP 8443 (hysteria2 runs over QUIC/UDP; "
            "both ufw and the cloud security group); ufw: sudo ufw allow 8443/udp\n"
            "[FAIL] service installed: trelm-server.service\n"
            "[WARN] service active: unknown\n"
            "[WARN] service enabled: unknown\n"
            "[INFO] shares: none\n");
  const doctor::Report report = host.report();
  EXPECT_THAT(names(report), ElementsAre("config_parse=ok", "config_permissions=ok", "protocol=ok",
                                         "singbox_config=ok", "hardened=ok", "service_installed=fail",
                                         "service_active=warn", "service_enabled=warn", "shares=info"));
  EXPECT_EQ(named(report, "service_installed").Hint, "sudo trelm server install --host <host>");
  EXPECT_EQ(named(report, "service_active").Hint, "sudo trelm server start");
  EXPECT_FALSE(report.OK);

  // With the core file gone there is nothing to judge the hardening by, so the failure of
  // singbox_config must not come with a "hardened=ok". The hint repeats the configured protocol,
  // so following it reinstalls the same kind of server.
  ASSERT_EQ(::unlink(host.singbox.c_str()), 0);
  EXPECT_THAT(host.text(), testing::HasSubstr("[FAIL] singbox config: stat " + host.singbox));
  const doctor::Report missing = host.report();
  EXPECT_EQ(named(missing, "singbox_config").Status, "fail");
  EXPECT_EQ(named(missing, "singbox_config").Hint,
            "sudo trelm server install --protocol hysteria2 --host <host>");
  EXPECT_THAT(names(missing), testing::Not(testing::Contains("hardened=ok")));
}

// Brook is served without the core, so no core file is written and no line about one is expected.
// The four shares cover one outcome each: active but not listening, active and listening, a
// reality user, and a listen value with no usable port.
TEST(ServerDoctorTest, ABrookServerAndItsShares) {
  Host host;
  host.server(kBrook);
  host.installedAndRunning();
  // 9000 is the server and 9002 is bob. Alice's 9001 is left out on purpose, so her active service
  // still gives a warning: a running unit alone is not enough for OK.
  host.listening = {9000, 9002};
  host.share("alice", {.Type = "brook", .Listen = ":9001", .Password = "a", .SNI = "", .Port = 0, .Link = "", .UDPLink = ""});
  host.share("bob", {.Type = "brook", .Listen = ":9002", .Password = "b", .SNI = "", .Port = 0, .Link = "", .UDPLink = ""});
  // Carol has no entry in states and no listen port, yet her check is OK. A reality share is a
  // user inside the main server, so it has no service or port of its own to ask about.
  host.share("carol", {.Type = "reality", .Listen = "", .Password = "", .SNI = "", .Port = 0, .Link = "vless://c@h:443", .UDPLink = ""});
  host.share("dave", {.Type = "brook", .Listen = "nowhere", .Password = "d", .SNI = "", .Port = 0, .Link = "", .UDPLink = ""});
  host.states["is-active trelm-share-alice.service"] = "active";
  host.states["is-active trelm-share-bob.service"] = "active";
  EXPECT_EQ(host.text(),
            "trelm server doctor\n"
            "[OK] version: 1.2.3\n"
            "[INFO] config: " + host.config + "\n"
            "[OK] config parse: yes\n"
            "[OK] config permissions: 0600\n"
            "[OK] protocol: brook\n"
            "[OK] listen: :9000\n"
            "[OK] port listening: tcp/9000\n"
            "[HINT] firewall: if the VPS has a firewall, make sure TCP 9000 is open; with ufw: sudo ufw allow 9000/tcp\n"
            "[OK] service installed: trelm-server.service\n"
            "[OK] service active: active\n"
            "[OK] service enabled: enabled\n"
            "[WARN] share alice: active, tcp/9001 not-listening\n"
            "[OK] share bob: active, tcp/9002 listening\n"
            "[OK] share carol: reality (one user inside the main server)\n"
            "[FAIL] share dave: bad listen nowhere\n");

  const doctor::Report report = host.report();
  EXPECT_THAT(names(report),
              ElementsAre("config_parse=ok", "config_permissions=ok", "protocol=ok", "listen=ok",
                          "port_listening=ok", "service_installed=ok", "service_active=ok",
                          "service_enabled=ok", "share.alice=warn", "share.bob=ok", "share.carol=ok",
                          "share.dave=fail"));
  EXPECT_EQ(named(report, "port_listening").Detail, "tcp/9000");
  EXPECT_EQ(named(report, "port_listening").Hint, "");
  EXPECT_EQ(named(report, "share.alice").Detail, "active, tcp/9001 not-listening");
  // Alice's hint carries the firewall advice for her own port, 9001, while bob, whose port is
  // listening, gets an empty hint.
  EXPECT_EQ(named(report, "share.alice").Hint,
            "if the VPS has a firewall, make sure TCP 9001 is open; with ufw: sudo ufw allow 9001/tcp");
  EXPECT_EQ(named(report, "share.bob").Hint, "");
  EXPECT_EQ(named(report, "share.carol").Detail, "reality user in main server");
  EXPECT_EQ(named(report, "share.dave").Detail, "bad listen nowhere");

  // Unlike the reality and hysteria2 reports, a brook report has a port_listening check. With the
  // port closed it becomes a warning, and the firewall advice moves into its hint, which was empty
  // while the port was listening.
  host.listening.clear();
  const doctor::Report down = host.report();
  EXPECT_EQ(named(down, "port_listening").Status, "warn");
  EXPECT_EQ(named(down, "port_listening").Detail, "tcp/9000 not detected");
  EXPECT_EQ(named(down, "port_listening").Hint,
            "if the VPS has a firewall, make sure TCP 9000 is open; with ufw: sudo ufw allow 9000/tcp");
}

TEST(ServerDoctorTest, ABrookListenWithoutAPortFails) {
  Host host;
  host.server({.Type = "", .Listen = "0.0.0.0", .Password = "pw", .SNI = "", .Port = 0, .Link = "", .UDPLink = ""});
  EXPECT_THAT(host.text(), testing::HasSubstr("[OK] protocol: brook\n[FAIL] listen: 0.0.0.0\n[FAIL] service installed"));
  const doctor::Report report = host.report();
  EXPECT_EQ(named(report, "listen").Status, "fail");
  EXPECT_THAT(names(report), testing::Not(testing::Contains(testing::StartsWith("port_listening"))));
}

// Whatever is wrong with the configuration, the service and share checks still come.
TEST(ServerDoctorTest, AConfigurationFailureKeepsTheServiceAndShareChecks) {
  struct Case {
    const char* name;
    std::string text;  // empty: no file
  };
  // Three ways for the configuration to fail: text that is not YAML, no file, and a type that is
  // not known with no listen to fall back on. A fresh Host for each keeps one case's files out of
  // the next.
  for (const Case& c : std::vector<Case>{{"not yaml", "type: [reality\n"},
                                         {"missing", ""},
                                         {"unknown type without listen", "type: wireguard\n"}}) {
    SCOPED_TRACE(c.name);
    Host host;
    if (!c.text.empty()) host.write(host.config, c.text, 0600);
    host.installedAndRunning();
    host.share("alice", {.Type = "reality", .Listen = "", .Password = "", .SNI = "", .Port = 0, .Link = "vless://a@h:443", .UDPLink = ""});
    const std::string text = host.text();
    EXPECT_THAT(text, testing::HasSubstr("\n[FAIL] config parse: "));
    // One unbroken substring from the install hint to the share line proves that no protocol, port
    // or firewall line slips in after the configuration has failed.
    EXPECT_THAT(text, testing::HasSubstr(
                          "\n[HINT] install: sudo trelm server install --host <VPS_IP_or_domain>\n"
                          "[OK] service installed: trelm-server.service\n"
                          "[OK] service active: active\n"
                          "[OK] service enabled: enabled\n"
                          "[OK] share alice: reality (one user inside the main server)\n"));
    const doctor::Report report = host.report();
    EXPECT_THAT(names(report), ElementsAre("config_parse=fail", "service_installed=ok", "service_active=ok",
                                           "service_enabled=ok", "share.alice=ok"));
    EXPECT_EQ(named(report, "config_parse").Hint, "sudo trelm server install --host <host>");
    // The detail differs with the cause of the failure, so the test asks only that there is some
    // text in it.
    EXPECT_FALSE(named(report, "config_parse").Detail.empty());
    EXPECT_FALSE(report.OK);
  }
}

TEST(ServerDoctorTest, UnreadableSharesAreAWarning) {
  Host host;
  // A regular file where the folder should be makes reading the shares fail, whichever user runs
  // the test. Taking away permissions would not do that for root.
  host.write(host.shares, "not a folder", 0600);
  const std::vector<doctor::Check> checks = shareChecks(host.shares, host.deps());
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].Name, "shares");
  EXPECT_EQ(checks[0].Status, "warn");
  EXPECT_FALSE(checks[0].Detail.empty());
  EXPECT_THAT(host.text(), testing::HasSubstr("\n[WARN] shares: "));
}

}  // namespace
}  // namespace trelm::cli
