// The fixed HTTP proxy end to end: `trelm run` in a client namespace with `http_proxy` set,
// its main transport a sing-box stand-in child (driving a real Shadowsocks client) with a
// private HTTP inbound, two real ss-servers in a server namespace that leave from their own
// loopback addresses, so the web server behind them sees which one carried a request.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/dir.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "corestartfailure/corestartfailure.h"
#include "support/netns.h"
#include "server_side.h"
#include "trelm_test_paths.h"
#include "wait_until.h"

namespace trelm {
namespace {

using namespace std::chrono_literals;
using testsupport::NetNamespace;

// Both ss-servers and both share links use this one secret, so the two servers differ only in port
// and egress address.
constexpr char kSecret[] = "aux-proxy-secret";
constexpr int kFirstSSPort = 8388;
constexpr int kSecondSSPort = 8389;
constexpr int kWebPort = 8080;
constexpr int kTLSPort = 8443;
// Serves as the http_proxy setting and as curl's -x target, so the two cannot drift apart. It has
// to be a loopback address, since the run refuses to start with another kind.
constexpr char kFixedProxy[] = "127.0.0.1:18080";
// Where each server's connections leave from, inside the server namespace.
constexpr char kFirstEgress[] = "127.0.0.11";
constexpr char kSecondEgress[] = "127.0.0.12";

// Each test writes a config, starts trelm and then judges the result from two logs: core_log_ for
// what the run reports, web_log_ for which server's egress address a request came from. The page
// body is the same through either server, so it cannot tell them apart.
class AuxProxyTest : public testing::Test {
 protected:
  void SetUp() override {
    testsupport::SkipUnlessRoot();
    // A skip raised inside the helper returns only from the helper, so SetUp has to stop itself
    // here.
    if (IsSkipped()) return;
    for (const char* tool : {"ss-server", "v2ray", "openssl", "curl", "python3"}) {
      if (!base::LookPath(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    // The server namespace first: the client's private mounts must already see its name.
    auto server = NetNamespace::Create();
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    auto client = e2e::MakeCoreClientNamespace();
    ASSERT_TRUE(client) << client.error().message();
    client_ = std::move(*client);
    const std::string subnet = "10.238." + std::to_string(::getpid() % 250 + 1) + ".";
    server_ip_ = subnet + "2";
    // At most five digits, which keeps a name such as apc99999 well under Linux's limit of 15
    // characters for an interface name.
    const std::string tag = std::to_string(::getpid() % 100000);
    const std::string physical = "apc" + tag;
    auto added = client_->AddVeth({.name = physical, .address = subnet + "1/24"},
                                  {.name = "aps" + tag, .address = server_ip_ + "/24"},
                                  server_.get());
    ASSERT_TRUE(added) << added.error().message();
    ASSERT_TRUE(client_->Exec({"ip", "route", "add", "default", "via", server_ip_, "dev", physical}));
    StartServerSide();
  }

  void StartServerSide() {
    const std::string web_root = dir_.Join("www");
    ASSERT_TRUE(base::MkdirAll(web_root, 0755));
    ASSERT_TRUE(base::WriteFileAtomic(web_root + "/web", "hello through the fixed proxy\n"));
    ASSERT_TRUE(e2e::MakeProbeCertificate(dir_));
    peers_ = std::make_unique<e2e::Peers>(*server_);
    // Kept so that the failover test can kill this server; peers_ owns the process, and the
    // pointer is only borrowed.
    first_ss_ = peers_->Serve(SSServer(kFirstSSPort, kFirstEgress));
    peers_->Serve(SSServer(kSecondSSPort, kSecondEgress));
    // Bound to the server namespace's loopback, so the client reaches it only by way of an
    // ss-server. Python's -u turns off output buffering, so request lines get to web_log_ while a
    // test is still waiting for them.
    peers_->Serve({"python3", "-u", "-m", "http.server", std::to_string(kWebPort), "--bind",
                   "127.0.0.1", "--directory", web_root},
                  &web_log_);
    peers_->Serve(e2e::ProbeServer(dir_, server_ip_ + ":" + std::to_string(kTLSPort)));
    // Tried from the client namespace, which proves the veth link as well as the listeners. The
    // web server further down is tried from its own namespace, the only place its loopback address
    // leads to it.
    for (int port : {kFirstSSPort, kSecondSSPort, kTLSPort}) {
      ASSERT_TRUE(e2e::WaitAccepting(*client_, server_ip_, port)) << "port " << port;
    }
    // A request the Shadowsocks server cannot pass on comes back as an empty error reply.
    ASSERT_TRUE(e2e::WaitAccepting(*server_, "127.0.0.1", kWebPort)) << "the web server";
  }

  std::vector<std::string> SSServer(int port, const char* egress) const {
    return e2e::ShadowsocksServer(server_ip_, port, kSecret, {"-b", egress});
  }

  std::string ShareLink(int port) const {
    return e2e::ShadowsocksLink(e2e::kSSMethod, kSecret, server_ip_, port);
  }

  std::string WriteConfig(const std::string& http_proxy) {
    const std::string path = dir_.Join("config.yaml");
    // The first server is both the current one and the head of the transports list; the second
    // appears only in the list, which makes it the one left to fail over to.
    const std::string text = "server: \"" + ShareLink(kFirstSSPort) + "\"\n" +
                             "transports:\n  - \"" + ShareLink(kFirstSSPort) + "\"\n  - \"" +
                             ShareLink(kSecondSSPort) + "\"\n" +
                             "http_proxy: \"" + http_proxy + "\"\n" +
                             "global: true\n"
                             "singbox_bin: " TRELM_SINGBOX_STANDIN_PATH "\n";
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and this method
    // has to return the path.
    EXPECT_TRUE(base::WriteFileAtomic(path, text));
    return path;
  }

  // Null when the process could not be launched, so callers check it before use. A non-null result
  // says nothing about whether trelm accepted its config.
  std::unique_ptr<base::Process> StartTrelm(const std::string& config,
                                            std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"run", "-c", config, "--probe",
                                     server_ip_ + ":" + std::to_string(kTLSPort),
                                     "--health-timeout", "15s"};
    args.insert(args.end(), extra.begin(), extra.end());
    base::ProcessSpec spec{.path = TRELM_EXE_PATH, .args = std::move(args)};
    spec.env_add = {"TRELM_MACOS_STANDIN=" TRELM_MACOS_STANDIN_PATH};
    // Both streams feed one log, so a test can wait for a line without knowing which stream
    // carries it. The callbacks hold this fixture, so the process must not outlive it.
    spec.stdout_to = base::Output::Lines([this](std::string_view l) { core_log_.Add(l); });
    spec.stderr_to = base::Output::Lines([this](std::string_view l) { core_log_.Add(l); });
    auto started = client_->Start(std::move(spec));
    EXPECT_TRUE(started) << started.error().message();
    return started ? std::move(*started) : nullptr;
  }

  // Gives the exit code, 128 plus the signal number for a process ended by a signal (SIGTERM, 15,
  // gives 143), or -1 when the wait fails or runs out of time. An expected 0 therefore also proves
  // that trelm handled SIGTERM itself.
  int WaitExit(base::Process& process, std::chrono::seconds limit = 30s) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
    auto ended = process.Wait(ctx);
    cancel();
    if (!ended) return -1;
    return ended->term_signal != 0 ? 128 + ended->term_signal : ended->exit_code;
  }

  // `curl -x` through the fixed proxy to the web server on the server's own loopback.
  base::Result<std::string> CurlThroughFixedProxy() {
    return client_->Exec({"curl", "-sS", "--max-time", "15", "-x",
                          std::string("http://") + kFixedProxy,
                          "http://127.0.0.1:" + std::to_string(kWebPort) + "/web"});
  }

  base::TempDir dir_;
  std::unique_ptr<NetNamespace> client_;
  std::unique_ptr<NetNamespace> server_;
  std::string server_ip_;
  e2e::LineLog web_log_;
  e2e::LineLog core_log_;
  std::unique_ptr<e2e::Peers> peers_;
  base::Process* first_ss_ = nullptr;
};

TEST_F(AuxProxyTest, CurlThroughTheFixedPortReachesTheWebThroughTheTunnel) {
  auto core = StartTrelm(WriteConfig(kFixedProxy));
  ASSERT_TRUE(core);
  ASSERT_TRUE(core_log_.WaitFor("✅ trelm has taken over this machine.", 40s)) << core_log_.Text();

  auto fetched = CurlThroughFixedProxy();
  ASSERT_TRUE(fetched) << fetched.error().message() << "\n" << core_log_.Text();
  EXPECT_EQ(*fetched, "hello through the fixed proxy\n");
  EXPECT_TRUE(web_log_.WaitFor(std::string(kFirstEgress) + " - - ", 5s)) << web_log_.Text();

  ASSERT_TRUE(core->Signal(SIGTERM));
  EXPECT_EQ(WaitExit(*core), 0) << core_log_.Text();
  // Closed with the rest of the run.
  EXPECT_FALSE(CurlThroughFixedProxy().has_value());
}

TEST_F(AuxProxyTest, TheFixedPortFollowsTheMainTransportAcrossAFailover) {
  // Probing every 5 s sees the dead server in a bounded time.
  ASSERT_TRUE(client_->Exec({"sh", "-c",
                             "mkdir -p /var/lib/trelm && printf '{\"tunnel_probe\":\"legacy\"}' "
                             "> /var/lib/trelm/settings.json"}));
  auto core = StartTrelm(WriteConfig(kFixedProxy));
  ASSERT_TRUE(core);
  ASSERT_TRUE(core_log_.WaitFor("✅ trelm has taken over this machine.", 40s)) << core_log_.Text();
  // A baseline: the request has to leave by the first server now, or the second egress address
  // seen later would not prove a move.
  auto before = CurlThroughFixedProxy();
  ASSERT_TRUE(before) << before.error().message() << "\n" << core_log_.Text();
  EXPECT_TRUE(web_log_.WaitFor(std::string(kFirstEgress) + " - - ", 5s)) << web_log_.Text();

  // The first server goes away; the run's failover moves the main transport to the second.
  ASSERT_NE(first_ss_, nullptr);
  (void)first_ss_->Kill();
  (void)first_ss_->Wait();
  ASSERT_TRUE(core_log_.WaitFor("failover: the current transport stayed unhealthy, switched to",
                                120s))
      << core_log_.Text();
  // The same process and the same port as before the failover, with no restart or config change in
  // between.
  auto after = CurlThroughFixedProxy();
  ASSERT_TRUE(after) << after.error().message() << "\n" << core_log_.Text();
  EXPECT_EQ(*after, "hello through the fixed proxy\n");
  EXPECT_TRUE(web_log_.WaitFor(std::string(kSecondEgress) + " - - ", 5s)) << web_log_.Text();

  ASSERT_TRUE(core->Signal(SIGTERM));
  EXPECT_EQ(WaitExit(*core), 0) << core_log_.Text();
}

TEST_F(AuxProxyTest, ANonLoopbackFixedProxyIsRefusedAtStart) {
  const std::string record = dir_.Join("start-failure.json");
  // Only the address differs from the working setup, the port being the same, so the refusal can
  // be put down to the address.
  auto core = StartTrelm(WriteConfig("0.0.0.0:18080"), {"--start-failure-file", record});
  ASSERT_TRUE(core);
  // An exit code of 1 means trelm gave up by itself; a run that kept going would give -1 after 30
  // s.
  EXPECT_EQ(WaitExit(*core), 1) << core_log_.Text();
  EXPECT_THAT(core_log_.Text(),
              testing::HasSubstr("listening on the fixed HTTP proxy: the fixed HTTP proxy address "
                                 "\"0.0.0.0:18080\" (http_proxy) is not a loopback address"));
  // Read only after the process has ended, when the record can no longer change.
  auto written = corestartfailure::Read(record);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(written->code, "config_unusable");
}

}  // namespace
}  // namespace trelm
