// trelm server doctor as root on a server host that `trelm server install` set up: its lines and
// JSON checks follow the real files, units and listeners, while the host runs and after its
// service stopped, and a configuration broken by hand still leaves the service and share checks.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/dir.h"
#include "base/file.h"

#include "server_host_fixture.h"

namespace trelm::e2e {
namespace {

using testing::HasSubstr;

// The two reality tests listen here. Their expected texts spell the port out as tcp/8443 and "TCP
// 8443", so a change of this value has to be made in those strings too. The brook test passes no
// --port and expects 9999.
constexpr int kServerPort = 8443;

// Checks flattens what Doctor parsed, so a test can compare a whole JSON run with a short ordered
// list such as "listen=ok", "share.bob=warn".
class ServerDoctorE2ETest : public ServerHostFixture {
 protected:
  void SetUp() override { SetUpHost(TRELM_STANDIN_CORES_EXE_PATH); }

  // The JSON run's checks as "name=status".
  std::vector<std::string> Checks(const nlohmann::json& report) {
    // The report's own order is kept, which the ElementsAre comparisons rely on. A report without
    // "checks", or a check without a name or status, makes at() throw and so fails the test.
    std::vector<std::string> out;
    for (const auto& check : report.at("checks")) {
      out.push_back(check.at("name").get<std::string>() + "=" + check.at("status").get<std::string>());
    }
    return out;
  }
  // Exit code 0 is expected even for a stopped server or a broken configuration: the tests call
  // this in those states too, and the trouble shows in the statuses and in "ok". Output that is
  // not JSON gives a discarded value instead of an exception, which is why callers assert
  // is_object() first before reading a fresh report.
  nlohmann::json Doctor() {
    const auto ran = Trelm({"server", "doctor", "--json"});
    EXPECT_EQ(ran.exit_code, 0) << ran.error_output;
    return nlohmann::json::parse(ran.output, nullptr, false);
  }
};

// Three states of one host, each built on the one before: all running, both units stopped, then
// the configuration broken while the units are still stopped. The order matters, because the last
// expectations include the stopped services.
TEST_F(ServerDoctorE2ETest, ABrookServerWithAShareRunningAndStopped) {
  if (IsSkipped()) return;
  const auto up = Trelm({"server", "up", "--protocol", "brook", "--host", "127.0.0.1"});
  ASSERT_EQ(up.exit_code, 0) << up.error_output;
  ASSERT_TRUE(WaitAccepting(*ns_, "127.0.0.1", 9999));
  const auto invited = Trelm({"user", "invite", "bob", "--host", "127.0.0.1"});
  ASSERT_EQ(invited.exit_code, 0) << invited.error_output;
  const std::string share = Cat("/etc/trelm/shares/bob.yaml");
  // The share's port is not fixed by the test, so it is read from the share's file. The searched
  // text is 10 characters long, and the port is what stands between it and the closing quote: with
  // listen: ':20001' found at 0, the digits start at 10, the quote is at 15, and the length is 15
  // - 0 - 10 = 5.
  const auto colon = share.find("listen: ':");
  ASSERT_NE(colon, std::string::npos) << share;
  const std::string port = share.substr(colon + 10, share.find('\'', colon + 10) - colon - 10);
  ASSERT_TRUE(WaitAccepting(*ns_, "127.0.0.1", std::stoi(port)));

  // Drops the 14 characters of "trelm version " from the trimmed output, so "trelm version 1.2.3"
  // leaves "1.2.3". The string is built within the same statement, while the result of the run
  // still exists.
  const std::string version(
      base::TrimSpace(Trelm({"--version"}).output).substr(std::string_view("trelm version ").size()));
  const auto text = Trelm({"server", "doctor"});
  EXPECT_EQ(text.exit_code, 0) << text.error_output;
  // Compared as a whole, so an added, missing or moved row fails here. The version and the share's
  // port are the two values put in at run time.
  EXPECT_EQ(text.output,
            "trelm server doctor\n"
            "[OK] version: " + version + "\n"
            "[INFO] config: /etc/trelm/server.yaml\n"
            "[OK] config parse: yes\n"
            "[OK] config permissions: 0600\n"
            "[OK] protocol: brook\n"
            "[OK] listen: :9999\n"
            "[OK] port listening: tcp/9999\n"
            "[HINT] firewall: if the VPS has a firewall, make sure TCP 9999 is open; with ufw: sudo ufw allow 9999/tcp\n"
            "[OK] service installed: trelm-server.service\n"
            "[OK] service active: active\n"
            "[OK] service enabled: enabled\n"
            "[OK] share bob: active, tcp/" + port + " listening\n");
  nlohmann::json report = Doctor();
  ASSERT_TRUE(report.is_object());
  // The text form's version, config path and firewall rows have no counterpart among the JSON
  // checks.
  EXPECT_THAT(Checks(report), testing::ElementsAre("config_parse=ok", "config_permissions=ok", "protocol=ok",
                                                   "listen=ok", "port_listening=ok", "service_installed=ok",
                                                   "service_active=ok", "service_enabled=ok", "share.bob=ok"));
  EXPECT_EQ(report.at("kind"), "server");
  EXPECT_EQ(report.at("ok"), true);

  // Stopped, nothing accepts on either port any more.
  ASSERT_EQ(Run({"systemctl", "stop", "trelm-server.service"}).exit_code, 0);
  // The share runs as a unit of its own, so stopping the server's unit is not relied on to end it.
  ASSERT_EQ(Run({"systemctl", "stop", "trelm-share-bob.service"}).exit_code, 0);
  const auto stopped = Trelm({"server", "doctor"});
  EXPECT_THAT(stopped.output, HasSubstr("[WARN] port listening: tcp/9999 not detected\n"));
  EXPECT_THAT(stopped.output, HasSubstr("[FAIL] service active: inactive\n"));
  EXPECT_THAT(stopped.output, HasSubstr("[WARN] share bob: inactive, tcp/" + port + " not-listening\n"));
  report = Doctor();
  EXPECT_THAT(Checks(report), testing::Contains("port_listening=warn"));
  EXPECT_THAT(Checks(report), testing::Contains("share.bob=warn"));
  EXPECT_EQ(report.at("ok"), false);

  // Broken by hand: no configuration rows, the service and share checks all the same.
  ASSERT_EQ(Run({"sh", "-c", "printf 'type: [brook\\n' > /etc/trelm/server.yaml"}).exit_code, 0);
  const auto broken = Trelm({"server", "doctor"});
  EXPECT_THAT(broken.output, HasSubstr("[FAIL] config parse: "));
  // One string across two rows: the service row must come right after the install hint, with no
  // protocol, listen or port row between them.
  EXPECT_THAT(broken.output, HasSubstr("[HINT] install: sudo trelm server install --host <VPS_IP_or_domain>\n"
                                       "[OK] service installed: trelm-server.service\n"));
  EXPECT_THAT(broken.output, HasSubstr("[WARN] share bob: "));
  // Stopping a unit does not disable or remove it, so installed and enabled stay ok while active
  // fails.
  EXPECT_THAT(Checks(Doctor()), testing::ElementsAre("config_parse=fail", "service_installed=ok", "service_active=fail",
                                                     "service_enabled=ok", "share.bob=warn"));
}

TEST_F(ServerDoctorE2ETest, ARealityServerItsCoreFileAndPort) {
  if (IsSkipped()) return;
  const auto up = Trelm({"server", "up", "--protocol", "reality", "--tcp-only", "--host", "127.0.0.1", "--port",
                         std::to_string(kServerPort)});
  ASSERT_EQ(up.exit_code, 0) << up.output << up.error_output;
  ASSERT_TRUE(WaitAccepting(*ns_, "127.0.0.1", kServerPort));
  const auto text = Trelm({"server", "doctor"});
  EXPECT_EQ(text.exit_code, 0) << text.error_output;
  // Matched as one block, so these rows must be adjacent and in this order.
  EXPECT_THAT(text.output, HasSubstr("[OK] protocol: reality\n"
                                     "[OK] singbox config: /var/lib/trelm/sbserver.json\n"
                                     "[OK] config permissions: 0600\n"
                                     "[OK] hardened: connections through the tunnel cannot reach this server's local "
                                     "services or private network\n"
                                     "[OK] port listening: tcp/8443\n"));
  EXPECT_THAT(text.output, HasSubstr("[HINT] firewall: if the VPS has a firewall, open TCP 8443"));
  EXPECT_THAT(text.output, HasSubstr("[OK] service active: active\n"));
  const nlohmann::json report = Doctor();
  ASSERT_TRUE(report.is_object());
  // Here the JSON run has neither a listen nor a port_listening check, though the text form
  // reports the port. With no user invited, a single "shares=info" stands where "share.<name>"
  // entries would be.
  EXPECT_THAT(Checks(report), testing::ElementsAre("config_parse=ok", "config_permissions=ok", "protocol=ok",
                                                   "singbox_config=ok", "hardened=ok", "service_installed=ok",
                                                   "service_active=ok", "service_enabled=ok", "shares=info"));

  // The core file made readable to all: its own permission line, under the same name.
  ASSERT_EQ(Run({"chmod", "0644", "/var/lib/trelm/sbserver.json"}).exit_code, 0);
  // The core file's row is part of the match, which ties the warning to that file and not to the
  // mode of server.yaml.
  EXPECT_THAT(Trelm({"server", "doctor"}).output,
              HasSubstr("[OK] singbox config: /var/lib/trelm/sbserver.json\n"
                        "[WARN] config permissions: 0644, want 0600\n"));
  ASSERT_EQ(Run({"systemctl", "stop", "trelm-server.service"}).exit_code, 0);
  // The wording for a closed port differs from the brook server's "not detected".
  EXPECT_THAT(Trelm({"server", "doctor"}).output,
              HasSubstr("[WARN] port listening: tcp/8443 not listening (did the server not start? trelm server start)\n"));
}

// The camouflage name resolves (the namespace's own hosts file) to a site of nginx's, with a
// certificate of a test CA the namespace's trust store holds: a site offering TLS 1.3 with X25519
// gets no advice, one offering TLS 1.2 only gets its advice line.
TEST_F(ServerDoctorE2ETest, TheCamouflageNameIsAdvisedOnlyWhenItCannotServeReality) {
  if (IsSkipped()) return;
  if (!base::LookPath("nginx") || !base::LookPath("openssl")) GTEST_SKIP() << "nginx or openssl is not installed";
  base::TempDir web;
  // False both when openssl cannot be started and when it exits with an error.
  const auto openssl = [&](std::vector<std::string> args) {
    auto ran = base::RunProcess(base::Context::Background(), {.path = "openssl", .args = std::move(args)});
    return ran && ran->Success();
  };
  ASSERT_TRUE(openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "1",
                       "-subj", "/CN=trelm doctor test CA", "-keyout", web.Join("ca.key"), "-out", web.Join("ca.pem")}));
  // One certificate names both sites, so the name and the issuer are equally good for each and the
  // TLS version is left as the difference between them.
  ASSERT_TRUE(openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "1", "-subj",
                       "/CN=camo13.test", "-addext", "subjectAltName=DNS:camo13.test,DNS:camo12.test", "-CA",
                       web.Join("ca.pem"), "-CAkey", web.Join("ca.key"), "-keyout", web.Join("site.key"), "-out",
                       web.Join("site.pem")}));
  // Each name gets a loopback address of its own, so both sites can listen on port 443 with their
  // own ssl_protocols.
  ASSERT_EQ(Run({"sh", "-c", "cat " + web.Join("ca.pem") + " >> /etc/ssl/certs/ca-certificates.crt && "
                             "printf '127.0.0.2 camo13.test\\n127.0.0.3 camo12.test\\n' >> /etc/hosts"}).exit_code, 0);
  // This folder is nginx's prefix (-p), against which it resolves relative paths such as its logs.
  ASSERT_TRUE(base::MkdirAll(web.Join("nginx/logs"), 0755));
  // Both sites offer X25519, so a refusal of camo12.test comes from the protocol version and not
  // from the curve.
  const auto site = [&](const std::string& ip, const std::string& protocols) {
    return "  server {\n    listen " + ip + ":443 ssl;\n    ssl_certificate " + web.Join("site.pem") +
           ";\n    ssl_certificate_key " + web.Join("site.key") + ";\n    ssl_protocols " + protocols +
           ";\n    ssl_ecdh_curve X25519;\n    return 200 \"camouflage\\n\";\n  }\n";
  };
  // "daemon off" keeps nginx in the foreground, so the process started below is the server itself
  // and does not detach from it.
  ASSERT_TRUE(base::WriteFileAtomic(web.Join("nginx.conf"),
                                    "daemon off;\nerror_log stderr;\npid " + web.Join("nginx.pid") +
                                        ";\nevents {}\nhttp {\n  access_log off;\n" + site("127.0.0.2", "TLSv1.3") +
                                        site("127.0.0.3", "TLSv1.2") + "}\n",
                                    {.mode = 0644}));
  // Declared after web, so it is destroyed first, while the folder with nginx's files still
  // exists.
  Peers peers(*ns_);
  ASSERT_NE(peers.Serve({"nginx", "-p", web.Join("nginx"), "-c", web.Join("nginx.conf")}), nullptr);
  ASSERT_TRUE(WaitAccepting(*ns_, "127.0.0.2", 443));
  ASSERT_TRUE(WaitAccepting(*ns_, "127.0.0.3", 443));

  const auto up = Trelm({"server", "up", "--protocol", "reality", "--tcp-only", "--host", "127.0.0.1", "--port",
                         std::to_string(kServerPort), "--sni", "camo13.test"});
  ASSERT_EQ(up.exit_code, 0) << up.output << up.error_output;
  ASSERT_TRUE(WaitAccepting(*ns_, "127.0.0.1", kServerPort));
  const auto fit = Trelm({"server", "doctor"});
  // The firewall hint follows the port row directly, which is the place where the camouflage
  // advice appears in the second run below.
  EXPECT_THAT(fit.output, HasSubstr("[OK] port listening: tcp/8443\n[HINT] firewall: ")) << fit.output;
  EXPECT_THAT(fit.output, testing::Not(HasSubstr("reality sni"))) << fit.output;

  const std::string config = Cat("/etc/trelm/server.yaml");
  const auto at = config.find("camo13.test");
  ASSERT_NE(at, std::string::npos) << config;
  std::string edited = config;
  // Changes the first occurrence of the name in server.yaml and nothing else. The server is not
  // restarted, so it still listens on 8443, and the doctor's advice has to come from the edited
  // file.
  edited.replace(at, std::string("camo13.test").size(), "camo12.test");
  ASSERT_TRUE(base::WriteFileAtomic(web.Join("server.yaml"), edited, {.mode = 0600}));
  // cp writes into the existing file, which keeps its mode.
  ASSERT_EQ(Run({"cp", web.Join("server.yaml"), "/etc/trelm/server.yaml"}).exit_code, 0);
  const auto old_tls = Trelm({"server", "doctor"});
  std::printf("%s", old_tls.output.c_str());
  EXPECT_THAT(old_tls.output, HasSubstr("[OK] port listening: tcp/8443\n[WARN] reality sni: ⚠ 无法以 TLS1.3+X25519 连到 camo12.test:443"))
      << old_tls.output;
  // The cause given is the TLS version refusal, which tells this case from a failed name lookup or
  // an untrusted certificate.
  EXPECT_THAT(old_tls.output, HasSubstr("protocol version"));
  // The JSON run has no camouflage advice.
  EXPECT_THAT(Trelm({"server", "doctor", "--json"}).output, testing::Not(HasSubstr("camo12.test:443")));
}

}  // namespace
}  // namespace trelm::e2e
