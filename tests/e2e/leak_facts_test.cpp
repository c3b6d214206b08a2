// The leak check's own look at the machine end to end: the local facts through the stand-in's
// netstat, route and scutil, and the AI-service reach probes against a real nginx serving the
// four target hosts over TLS. A client namespace (with its own /etc) whose veth "en0" leads to
// a router namespace holding nginx, the system's resolver and a resolver at 1.1.1.1; the
// certificates come from a CA the test makes, put in the client's trust store. Nothing here
// reaches the internet.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai_services.h"
#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "support/netns.h"
#include "trelm_test_paths.h"
#include "wait_until.h"

namespace trelm {
namespace {

using namespace std::chrono_literals;
using testsupport::NetNamespace;

constexpr char kRouter[] = "192.0.2.1";
// Where the four services live, behind the router.
constexpr char kServices[] = "198.51.100.20";
constexpr char kBypassResolver[] = "1.1.1.1";

class LeakFactsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::SkipUnlessRoot();
    if (IsSkipped()) return;
    for (const char* tool : {"nginx", "dnsmasq", "openssl"}) {
      if (!base::LookPath(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    // The router first: the client's private mount namespace sees only the namespaces made
    // before it.
    auto router = NetNamespace::Create();
    auto client = NetNamespace::Create({.system_paths = true});
    ASSERT_TRUE(client && router);
    client_ = std::move(*client);
    router_ = std::move(*router);
    ASSERT_TRUE(client_->Exec({"sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1"}));
    auto linked = client_->AddVeth({"en0", "192.0.2.2/24"}, {"lfr" + std::to_string(::getpid() % 100000), "192.0.2.1/24"},
                                   router_.get());
    ASSERT_TRUE(linked) << linked.error().message();
    ASSERT_TRUE(client_->Exec({"ip", "route", "add", "default", "via", kRouter, "dev", "en0"}));
    for (const char* address : {kServices, kBypassResolver}) {
      ASSERT_TRUE(router_->Exec({"ip", "addr", "add", std::string(address) + "/32", "dev", "lo"}));
    }
    ASSERT_TRUE(client_->Exec({"sh", "-c", "echo en0 > /var/run/macos-standin/wifi-device"}));
    auto certificates = e2e::MakeServiceCertificates(dir_);
    ASSERT_TRUE(certificates) << certificates.error().message();
    StartResolvers();
    StartNginx();
    // The client's resolver and trust store: files of the namespace's own /etc.
    ASSERT_TRUE(client_->Exec({"sh", "-c", std::string("rm -f /etc/resolv.conf && echo 'nameserver ") + kRouter +
                                               "' > /etc/resolv.conf && cat " + dir_.Join("ca.pem") +
                                               " > /etc/ssl/certs/ca-certificates.crt"}));
    ASSERT_TRUE(e2e::WaitUntil(
        [&] {
          auto status = client_->Exec({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "2",
                                       "https://claude.ai/favicon.ico"});
          return status && *status == "403";
        },
        10s))
        << "nginx does not answer over TLS with the test CA";
  }

  // The system's resolver beside the router's address, and the one at 1.1.1.1 that only the
  // bypass path asks; each logs the names it was asked for.
  void StartResolvers() {
    for (const char* at : {kRouter, kBypassResolver}) {
      std::vector<std::string> args = {"--no-daemon", "--no-resolv", "--no-hosts", "--bind-interfaces",
                                       std::string("--listen-address=") + at, "--pid-file=", "--log-queries",
                                       "--log-facility=" + QueryLog(at)};
      for (const auto& answer : e2e::ServiceAnswers()) args.push_back("--address=/" + answer.host + "/" + kServices);
      auto started = router_->Start({.path = "dnsmasq", .args = std::move(args),
                                     .stdout_to = base::Output::Discard(), .stderr_to = base::Output::Discard()});
      ASSERT_TRUE(started);
      peers_.push_back(std::move(*started));
    }
  }
  std::string QueryLog(const char* resolver) const { return dir_.Join(std::string("queries-") + resolver + ".log"); }
  std::string QueriesTo(const char* resolver) const { return base::ReadFile(QueryLog(resolver)).value_or(""); }

  void StartNginx() {
    auto argv = e2e::ServiceNginx(dir_, kServices);
    ASSERT_TRUE(argv) << argv.error().message();
    auto started = router_->Start({.path = (*argv)[0], .args = {argv->begin() + 1, argv->end()},
                                   .stdout_to = base::Output::Discard(), .stderr_to = base::Output::Discard()});
    ASSERT_TRUE(started);
    peers_.push_back(std::move(*started));
  }

  // What the leak check's own code says, run inside the client namespace.
  std::string LeakFacts(std::vector<std::string> args) {
    base::ProcessSpec spec{.path = TRELM_LEAK_FACTS_PATH,
                           .args = std::move(args),
                           .env_add = {std::string("TRELM_MACOS_STANDIN=") + TRELM_MACOS_STANDIN_PATH,
                                       "TZ=Asia/Shanghai", "LANG=zh_CN.UTF-8", "LC_ALL=", "LC_MESSAGES="}};
    auto run = client_->Run(std::move(spec), 120s);
    EXPECT_TRUE(run && run->Success()) << (run ? run->output + run->error_output : run.error().message());
    return run ? run->output : "";
  }

  base::TempDir dir_;
  std::unique_ptr<NetNamespace> client_;
  std::unique_ptr<NetNamespace> router_;
  std::vector<std::unique_ptr<base::Process>> peers_;
};

TEST_F(LeakFactsTest, TheReachProbesJudgeEachServicesRealAnswerOverTLS) {
  if (IsSkipped()) return;
  EXPECT_EQ(LeakFacts({"reach"}), e2e::AnsweredProbes("current"));
  EXPECT_EQ(QueriesTo(kBypassResolver).find("api.anthropic.com"), std::string::npos);
}

// The route command's answers as the facts read them: a reject route to the IPv4 probe and
// no IPv6 route at all are both "no route", and no IPv6 default is then known to be missing.
// The IPv4 default is the table's, which the reject route over one address does not move.
TEST_F(LeakFactsTest, ARejectRouteAndAMissingRouteAreNoRoute) {
  if (IsSkipped()) return;
  ASSERT_TRUE(client_->Exec({"ip", "route", "add", "unreachable", std::string(kBypassResolver) + "/32"}));
  const auto facts = nlohmann::json::parse(LeakFacts({"facts"}), nullptr, false);
  ASSERT_TRUE(facts.is_object());
  EXPECT_EQ(facts["default_route_v4"], nlohmann::json::parse(R"({"name": "en0", "display": "en0"})")) << facts.dump();
  EXPECT_FALSE(facts.contains("probe_route_v4")) << facts.dump();
  EXPECT_EQ(facts["default_route_v6"], nlohmann::json::parse(R"({"err": "no route"})")) << facts.dump();
  EXPECT_EQ(facts.value("ipv6_default_present", ""), "false") << facts.dump();
}

// A tunnel as a VPN client sets it up: "utun7" carries 0/1 and 128.0/1, en0 keeps the
// default route beneath them and 1.0.0.0/8 goes around the tunnel through en0. Nothing reads
// the device, so whatever enters it is lost.
TEST_F(LeakFactsTest, BehindASplitTunnelTheFactsNameEachRouteAndOnlyTheBypassReachesTheServices) {
  if (IsSkipped()) return;
  for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
           {"ip", "tuntap", "add", "dev", "utun7", "mode", "tun"},
           {"ip", "addr", "add", "198.18.0.1/32", "dev", "utun7"},
           {"ip", "link", "set", "utun7", "up"},
           {"ip", "route", "add", "0.0.0.0/1", "dev", "utun7"},
           {"ip", "route", "add", "128.0.0.0/1", "dev", "utun7"},
           {"ip", "route", "add", "1.0.0.0/8", "via", kRouter, "dev", "en0"}}) {
    ASSERT_TRUE(client_->Exec(step));
  }
  // The table sends the internet into the tunnel, though a lookup of the IPv4 route probe
  // (1.1.1.1) names en0; this namespace has no IPv6 at all; the resolver comes from scutil and
  // is reached through en0.
  const auto expected = nlohmann::json::parse(R"json({
    "default_route_v4": {"name": "utun7", "display": "Unidentified VPN (utun7)"},
    "default_route_v6": {"err": "no route"},
    "ipv6_default_present": "false",
    "probe_route_v4": "en0",
    "dns_servers": ["192.0.2.1"],
    "dns_server_egress": {"192.0.2.1": "en0"},
    "system_timezone": "Asia/Shanghai",
    "system_languages": ["zh_CN"],
    "interface_kinds": {"en0": 2, "lo0": 3, "utun7": 1},
    "interface_addrs": {"en0": ["192.0.2.2/24"], "lo0": ["127.0.0.1/8"], "utun7": ["198.18.0.1/32"]},
    "routes": [
      {"destination": "0/1", "interface": "utun7", "flags": "USC", "on_link": true},
      {"destination": "0.0.0.0/0", "interface": "en0", "flags": "UGS"},
      {"destination": "1", "interface": "en0", "flags": "UGS"},
      {"destination": "128.0/1", "interface": "utun7", "flags": "USC", "on_link": true},
      {"destination": "192.0.2", "interface": "en0", "flags": "UC", "on_link": true}
    ]})json");
  const std::string text = LeakFacts({"facts"});
  EXPECT_EQ(nlohmann::json::parse(text, nullptr, false), expected) << text;

  // Into the tunnel nothing answers; bound to en0 and resolving through 1.1.1.1 over it, the
  // bypass reaches every service.
  const std::string probes = LeakFacts({"reach", "bypass"});
  std::printf("%s", probes.c_str());
  const std::string lost = " current unreachable this path could not be reached\n";
  EXPECT_EQ(probes, "anthropic_api" + lost + "claude_web" + lost + "openai_api" + lost + "google_ai_api" + lost +
                        e2e::AnsweredProbes("bypass"));
  const std::string asked = QueriesTo(kBypassResolver);
  for (const auto& answer : e2e::ServiceAnswers()) {
    EXPECT_NE(asked.find("query[A] " + answer.host + " from 192.0.2.2"), std::string::npos) << asked;
  }
}

}  // namespace
}  // namespace trelm
