// The LAN API of router mode under a real `trelm guardian` in a namespace of its own with a
// "br-lan" bridge: openssl shows a certificate whose key digest is the router id, an
// independent phone client (Python, tests/phone-client) pins the router by that id and manages it
// with signed requests, a replayed nonce is refused, and the listeners follow the bridge's
// address as it is removed and another is added.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "phone_client.h"
#include "pid_namespace.h"
#include "server_side.h"
#include "support/netns.h"
#include "trelm_test_paths.h"
#include "wait_until.h"

namespace trelm {
namespace {

using namespace std::chrono_literals;
using e2e::LineLog;
using e2e::PhoneRun;
using e2e::kPython;
using testing::HasSubstr;
using testsupport::NetNamespace;

// One scan every 30 s: a change of address is seen within one scan and a margin.
constexpr auto kScanWait = 40s;

class LanAPITest : public testing::Test {
 protected:
  void SetUp() override {
    testsupport::SkipUnlessRoot();
    if (IsSkipped()) return;
    for (const char* tool : {"openssl", "base32", kPython}) {
      if (!base::LookPath(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    if (!base::RunProcess(base::Context::Background(), {.path = kPython, .args = {"-c", "import cryptography, nacl"}})
             .value_or(base::ProcessResult{.exit_code = 1})
             .Success()) {
      GTEST_SKIP() << "python3-cryptography or python3-nacl is missing";
    }
    auto ns = NetNamespace::Create({.system_paths = true});
    ASSERT_TRUE(ns) << ns.error().message();
    ns_ = std::move(*ns);
    subnet_ = "192.168." + std::to_string(::getpid() % 250 + 1) + ".";
    ASSERT_TRUE(ns_->Exec({"ip", "link", "add", "br-lan", "type", "bridge"}));
    ASSERT_TRUE(ns_->Exec({"ip", "addr", "add", subnet_ + "1/24", "dev", "br-lan"}));
    ASSERT_TRUE(ns_->Exec({"ip", "link", "set", "br-lan", "up"}));
    // A second address of the network stays when the first goes.
    ASSERT_TRUE(ns_->Exec({"sysctl", "-qw", "net.ipv4.conf.br-lan.promote_secondaries=1"}));
    // The router's uplink, with the default route the Guardian's start-up looks up.
    ASSERT_TRUE(ns_->Exec({"ip", "link", "add", "wan0", "type", "veth", "peer", "name", "wan1"}));
    ASSERT_TRUE(ns_->Exec({"ip", "link", "set", "wan1", "up"}));
    ASSERT_TRUE(ns_->Exec({"ip", "addr", "add", "10.77.0.2/24", "dev", "wan0"}));
    ASSERT_TRUE(ns_->Exec({"ip", "link", "set", "wan0", "up"}));
    ASSERT_TRUE(ns_->Exec({"ip", "route", "add", "default", "via", "10.77.0.1", "dev", "wan0"}));
    // The router's own server link: the LAN API never needs it to be reachable.
    config_ = dir_.Join("config.yaml");
    ASSERT_TRUE(base::WriteFileAtomic(config_, "server: \"" + e2e::ShadowsocksLink(e2e::kSSMethod, "lan-secret", "10.9.9.9", e2e::kSSPort) +
                                                   "\"\nmode: router\n"));
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  }

  void StartGuardian() {
    // The Guardian scans the process table for Cores: a table of its own keeps the Cores of
    // tests running beside it out.
    auto pid_ns = e2e::PidNamespace::Start(*ns_);
    ASSERT_TRUE(pid_ns) << pid_ns.error().message();
    pid_ns_ = std::move(*pid_ns);
    base::ProcessSpec spec = pid_ns_->Enter({TRELM_EXE_PATH, "guardian", "--config", config_});
    spec.env_add = {"TRELM_MACOS_STANDIN=" TRELM_MACOS_STANDIN_PATH};
    spec.stdout_to = base::Output::Lines([this](std::string_view l) { log_.Add(l); });
    spec.stderr_to = base::Output::Lines([this](std::string_view l) { log_.Add(l); });
    auto started = base::Process::Start(base::Context::Background(), std::move(spec));
    ASSERT_TRUE(started) << started.error().message();
    guardian_ = std::move(*started);
  }

  // The router id the Guardian logs with its listener on addr.
  std::string ListeningRouterID(const std::string& addr) {
    const std::string marker = "guardian_lan_api_listening addr=" + addr + ":8091 router_id=";
    if (!log_.WaitFor(marker, kScanWait)) return "";
    const std::string text = log_.Text();
    const auto at = text.find(marker) + marker.size();
    return text.substr(at, text.find('\n', at) - at);
  }

  // What openssl is shown: the SHA-256 of the certificate's public key, its first 10 bytes in
  // lower-case base32.
  std::string RouterIDShownAt(const std::string& addr) {
    auto shown = ns_->Run({.path = "bash",
                           .args = {"-c", "set -o pipefail; openssl s_client -connect " + addr +
                                              ":8091 </dev/null 2>/dev/null | openssl x509 -pubkey -noout | "
                                              "openssl pkey -pubin -outform DER | openssl dgst -sha256 -binary | "
                                              "head -c 10 | base32 | tr -d = | tr A-Z a-z"}});
    if (!shown || !shown->Success()) return "";
    return std::string(base::TrimSpace(shown->output));
  }

  PhoneRun Phone(const std::vector<std::string>& args) { return e2e::RunPhone(*ns_, args); }

  // The client run against the router at addr, pinned by router_id.
  PhoneRun AtRouter(const std::string& command, const std::string& addr, const std::string& router_id,
                    std::vector<std::string> args = {}) {
    std::vector<std::string> all{command, "--router", addr + ":8091", "--router-id", router_id};
    all.insert(all.end(), args.begin(), args.end());
    return Phone(all);
  }

  base::TempDir dir_;
  std::unique_ptr<NetNamespace> ns_;
  std::unique_ptr<base::Process> guardian_;
  // Ends first: killing its init ends the Guardian and all it started.
  std::unique_ptr<e2e::PidNamespace> pid_ns_;
  LineLog log_;
  std::string subnet_;
  std::string config_;
};

TEST_F(LanAPITest, APairedPhoneManagesTheRouterOverTLSPinnedByTheRouterID) {
  // The phone's key is trusted as pairing leaves it: one manager entry in the trust file.
  const std::string key = dir_.Join("phone.pem");
  const auto entry = Phone({"key", key, "--name", "e2e phone"}).Body("key");
  ASSERT_TRUE(entry.contains("key_id")) << entry.dump();
  ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("router-trust.json"), nlohmann::json::array({entry}).dump(2)));
  ASSERT_NO_FATAL_FAILURE(StartGuardian());

  const std::string first = subnet_ + "1";
  const std::string router_id = ListeningRouterID(first);
  ASSERT_EQ(router_id.size(), 16u) << log_.Text();
  EXPECT_EQ(RouterIDShownAt(first), router_id);
  EXPECT_EQ(base::ReadFile(dir_.Join("router-identity.pem")).value_or("").rfind("-----BEGIN EC PRIVATE KEY-----", 0), 0u);

  const PhoneRun info = AtRouter("router", first, router_id);
  EXPECT_EQ(info.Step("router").value("status", 0), 200) << info.output;
  EXPECT_EQ(info.Body("router").value("router_id", ""), router_id);
  EXPECT_EQ(info.Body("router").value("mode", ""), "direct");
  EXPECT_FALSE(info.Body("router").contains("server"));
  EXPECT_THAT(info.Body("router").value("version", ""), testing::StartsWith("v"));
  // A phone that expects another router refuses this one.
  const PhoneRun other = AtRouter("router", first, "aaaaaaaaaaaaaaaa");
  EXPECT_EQ(other.exit_code, 1) << other.output;
  EXPECT_THAT(other.Step("connect").value("error", ""), HasSubstr("router id mismatch")) << other.output;

  const PhoneRun status = AtRouter("manage", first, router_id, {"--key", key, "status"});
  ASSERT_EQ(status.Step("manage").value("status", 0), 200) << status.output << log_.Text();
  const nlohmann::json you = status.Body("manage").value("you", nlohmann::json::object());
  EXPECT_EQ(you.value("key_id", ""), entry["key_id"]);
  EXPECT_EQ(you.value("name", ""), "e2e phone");
  EXPECT_EQ(status.Body("manage").value("servers", nlohmann::json()), nlohmann::json::array());
  const PhoneRun replayed = AtRouter("manage", first, router_id,
                                     {"--key", key, "status", "--nonce=" + status.Step("manage").value("nonce", "")});
  EXPECT_EQ(replayed.Step("manage").value("status", 0), 403) << replayed.output;
  EXPECT_EQ(replayed.Body("manage"), nlohmann::json({{"code", "lan_nonce_invalid"}}));

  // The bridge's address moves: the old listener closes and a new one opens within a scan.
  const std::string second = subnet_ + "2";
  ASSERT_TRUE(ns_->Exec({"ip", "addr", "add", second + "/24", "dev", "br-lan"}));
  ASSERT_TRUE(ns_->Exec({"ip", "addr", "del", first + "/24", "dev", "br-lan"}));
  EXPECT_EQ(ListeningRouterID(second), router_id) << log_.Text();
  EXPECT_TRUE(log_.WaitFor("guardian_lan_api_stopped addr=" + first + " (no longer a LAN address)", kScanWait))
      << log_.Text();
  EXPECT_EQ(RouterIDShownAt(second), router_id);
  const PhoneRun moved = AtRouter("manage", second, router_id, {"--key", key, "mode", "direct"});
  EXPECT_EQ(moved.Step("manage").value("status", 0), 200) << moved.output << log_.Text();
  EXPECT_EQ(moved.Body("manage"), nlohmann::json({{"mode", "direct"}}));
  EXPECT_TRUE(AtRouter("router", first, router_id).Step("connect").contains("error"));
}

}  // namespace
}  // namespace trelm
