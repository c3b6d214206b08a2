// `trelm leak-check --network` on a client protected by the real Guardian,
// Core and Shadowsocks server: an nginx beyond the server echoes the source address over TLS
// (from a certificate the probe is told to trust) and dnsmasq answers its name. Protected,
// the echo sees the proxy's exit and the resolver answers with the Core's fake addresses;
// unprotected, it sees the client itself.
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "guardian_daemon_fixture.h"
#include "trelm_test_paths.h"

namespace trelm {
namespace {

using namespace std::chrono_literals;

class NetworkProbeTest : public e2e::GuardianDaemonFixture {
 protected:
  // The probe's own echo service and DNS test name, answered by the fixture's DNS server with
  // the web server's address.
  NetworkProbeTest() { extra_dns_names_ = {"api64.ipify.org", "www.apple.com"}; }

  void StartEcho() {
    if (!base::LookPath("nginx")) GTEST_SKIP() << "nginx is not installed";
    auto made = base::RunProcess(
        base::Context::Background(),
        {.path = "openssl",
         .args = {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                  "/CN=web.test", "-addext", "subjectAltName=DNS:web.test,DNS:api64.ipify.org", "-keyout",
                  dir_.Join("echo-key.pem"), "-out", cert_}});
    ASSERT_TRUE(made && made->Success());
    ASSERT_TRUE(base::MkdirAll(dir_.Join("nginx/logs"), 0755));
    std::ofstream(dir_.Join("nginx.conf"))
        << "daemon off;\nerror_log stderr;\npid " << dir_.Join("nginx.pid") << ";\n"
        << "events {}\nhttp {\n  access_log off;\n  server {\n    listen " << web_ip_
        << ":443 ssl;\n    ssl_certificate " << cert_ << ";\n    ssl_certificate_key "
        << dir_.Join("echo-key.pem") << ";\n    location / {\n      default_type text/plain;\n"
        << "      return 200 \"$remote_addr\\n\";\n    }\n  }\n}\n";
    peers_->Serve({"nginx", "-p", dir_.Join("nginx"), "-c", dir_.Join("nginx.conf")});
    ASSERT_TRUE(e2e::WaitAccepting(*client_, web_ip_, 443));
    // The exit: the address a connection the server's own host makes shows the echo.
    auto seen = server_->Exec({"curl", "-sS", "--cacert", cert_, "--resolve",
                               "web.test:443:" + web_ip_, "https://web.test/"});
    ASSERT_TRUE(seen) << seen.error().message();
    exit_ = std::string(base::TrimSpace(*seen));
  }

  // `trelm leak-check --network --json` as root, trusting the echo's certificate; its network
  // section.
  nlohmann::json Probe() {
    auto ran = RunInside({"env", "SSL_CERT_FILE=" + cert_, TRELM_EXE_PATH, "leak-check", "--network", "--json",
                          "--expected-ip", exit_, "-c", config_},
                         60s);
    EXPECT_TRUE(ran) << ran.error().message();
    if (!ran) return nlohmann::json::object();
    const nlohmann::json report = nlohmann::json::parse(ran->output, nullptr, false);
    EXPECT_TRUE(report.is_object() && report.contains("network")) << ran->output;
    return report.is_object() ? report.value("network", nlohmann::json::object()) : nlohmann::json::object();
  }

  static std::string CheckStatus(const nlohmann::json& report, const std::string& name) {
    for (const auto& check : report.value("checks", nlohmann::json::array())) {
      if (check.value("name", "") == name) return check.value("status", "");
    }
    return "<missing>";
  }

  std::string cert_ = dir_.Join("echo-cert.pem");
  std::string exit_;
};

TEST_F(NetworkProbeTest, ProtectedTheExitIsTheProxysAndUnprotectedItIsTheClients) {
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(StartEcho());
  if (IsSkipped()) return;
  // Unprotected, the client asks the DNS server beyond its link (the fixture's resolver file).
  const nlohmann::json off = Probe();
  ASSERT_TRUE(off.is_object()) << off;
  EXPECT_EQ(CheckStatus(off, "egress_ipv4"), "fail") << off.dump(2);
  EXPECT_EQ(off.value("risk", ""), "high") << off.dump(2);
  EXPECT_NE(off["result"].value("ipv4", ""), exit_);

  StartGuardian();
  auto up = Curl("root", "POST", "/v1/up");
  ASSERT_EQ(up.first, 200) << up.second << GuardianLog() << CoreLog();
  // Up replaced the resolver file with one naming the Core; the bind still shows the old one.
  ASSERT_NO_FATAL_FAILURE(FollowResolverFile());
  const nlohmann::json on = Probe();
  ASSERT_TRUE(on.is_object()) << on;
  EXPECT_EQ(CheckStatus(on, "egress_ipv4"), "ok") << on.dump(2);
  EXPECT_EQ(on["result"].value("ipv4", ""), exit_) << on.dump(2);
  EXPECT_EQ(CheckStatus(on, "egress_ipv6"), "ok") << on.dump(2);
  EXPECT_EQ(CheckStatus(on, "dns_resolution"), "ok") << on.dump(2);
  EXPECT_THAT(on["evidence"].dump(), testing::HasSubstr("dns_resolution: fake-IP"));
  EXPECT_EQ(on.value("risk", ""), "low") << on.dump(2);
  EXPECT_EQ(on.value("ok", false), true);
}

}  // namespace
}  // namespace trelm
