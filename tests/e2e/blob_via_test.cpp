// The blob relay end to end: the run's own tunnel builder starts a one-off sing-box stand-in
// child (driving a real Shadowsocks client) to a real ss-server in a server namespace, whose
// own loopback holds a sync store at the fixed store address; the relay's route answers PUT,
// GET, DELETE and LIST through it and leaves no child, file or route behind.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "config/config.h"
#include "coreapi/blob_via.h"
#include "coreapi/blob_via_types.h"
#include "coreapi/records.h"
#include "policysync/store_addr.h"
#include "server_side.h"
#include "supervisor/blobvia/route.h"
#include "supervisor/blobvia/runner.h"
#include "supervisor/transport/names.h"
#include "supervisor/transport/transport_start.h"
#include "support/blob_store.h"
#include "support/netns.h"
#include "support/tcp_probe.h"
#include "trelm_test_paths.h"
#include "wait_until.h"

namespace trelm {
namespace {

using namespace std::chrono_literals;
using coreapi::BlobViaRequest;
using testsupport::NetNamespace;

constexpr char kSecret[] = "blob-via-secret";
constexpr int kTLSPort = 8443;
const std::string kID1 = "0123456789abcdef0123456789abcdef";
const std::string kID2 = "0123456789abcdef0123456789abcde2";

class BlobViaTest : public testing::Test {
 protected:
  void SetUp() override {
    testsupport::SkipUnlessRoot();
    if (IsSkipped()) return;
    for (const char* tool : {"ss-server", "v2ray", "openssl"}) {
      if (!base::LookPath(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    auto server = NetNamespace::Create();
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    // The host's end of the pair: a name and a subnet no parallel test process uses.
    const std::string subnet = "10.237." + std::to_string(::getpid() % 250 + 1) + ".";
    host_ip_ = subnet + "1";
    server_ip_ = subnet + "2";
    const std::string tag = std::to_string(::getpid() % 100000);
    auto added = server_->AddVeth({.name = "bvs" + tag, .address = server_ip_ + "/24"},
                                  {.name = "bvh" + tag, .address = host_ip_ + "/24"}, nullptr);
    ASSERT_TRUE(added) << added.error().message();
    StartServerSide();
  }

  void StartServerSide() {
    ASSERT_TRUE(e2e::MakeProbeCertificate(dir_));
    peers_ = std::make_unique<e2e::Peers>(*server_);
    peers_->Serve(e2e::ShadowsocksServer(server_ip_, e2e::kSSPort, kSecret));
    peers_->Serve(e2e::ProbeServer(dir_, server_ip_ + ":" + std::to_string(kTLSPort)));
    // The store on the server's own loopback, at the address every client names.
    auto inside = server_->RunInside([&] {
      auto store = testsupport::TestBlobStore::Listen(policysync::StoreAddr());
      ASSERT_TRUE(store) << store.error().message();
      store_ = std::move(*store);
    });
    ASSERT_TRUE(inside) << inside.error().message();
    for (int port : {e2e::kSSPort, kTLSPort}) {
      ASSERT_TRUE(e2e::WaitUntil([&] { return Accepting(port); }, e2e::kPeerListenLimit)) << "port " << port;
    }
  }

  // Probed from this process's own namespace, which reaches the server's address.
  bool Accepting(int port) { return testsupport::AcceptsAndCloses(server_ip_, port, std::chrono::seconds(2)); }

  std::string ShareLink(int port) const {
    return e2e::ShadowsocksLink(e2e::kSSMethod, kSecret, server_ip_, port);
  }

  // Every route of the host's tables that names the server.
  std::string ServerRoutes() {
    auto routes = testsupport::HostExec({"ip", "route", "show", "table", "all"});
    EXPECT_TRUE(routes) << routes.error().message();
    std::string mine;
    const std::string table = routes.value_or("");
    for (auto line : base::Split(table, "\n")) {
      if (line.find(server_ip_) != std::string_view::npos) mine += std::string(line) + "\n";
    }
    return mine;
  }

  std::vector<std::string> DataFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(data_dir_)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  // The run's builder and a runner on it, as the run makes them.
  std::unique_ptr<supervisor::detail::blobViaRunner> Runner() {
    std::filesystem::create_directories(data_dir_);
    config::Config cfg;
    cfg.data_dir = data_dir_;
    cfg.singbox_bin = TRELM_SINGBOX_STANDIN_PATH;
    options_.Probe = server_ip_ + ":" + std::to_string(kTLSPort);
    auto build = supervisor::detail::newRunTunnelBuilder(
        cfg, options_,
        {.config_path = supervisor::detail::transportConfigPath,
         .settings_path = dir_.Join("settings.json"),
         .egress = [] { return std::string(); }});
    return std::make_unique<supervisor::detail::blobViaRunner>(
        supervisor::detail::blobViaRunnerOptions{
            .build = build,
            .currentLinks = [] { return std::vector<std::string>{"ss://main@main.example:1"}; },
            // The run's default is 20 s; a dead server needs only to be seen failing.
            .healthTimeout = 5s});
  }

  std::string Relay(supervisor::detail::blobViaRunner& runner, const BlobViaRequest& request) {
    auto reply = supervisor::detail::serveBlobVia(
        base::Context::Background(), coreapi::EncodeBlobViaRequest(request), &runner, {});
    return std::to_string(reply.status) + " " + std::string(base::TrimSpace(reply.body));
  }

  base::TempDir dir_;
  std::string data_dir_ = dir_.Join("data");
  supervisor::Options options_;
  std::unique_ptr<NetNamespace> server_;
  std::string host_ip_;
  std::string server_ip_;
  std::unique_ptr<e2e::Peers> peers_;
  std::unique_ptr<testsupport::TestBlobStore> store_;
};

TEST_F(BlobViaTest, PutGetListDeleteThroughAOneOffTunnelThatLeavesNothingBehind) {
  const std::string routes_before = ServerRoutes();
  auto runner = Runner();
  const std::string link = ShareLink(e2e::kSSPort);
  const std::string big(supervisor::detail::kBlobViaMaxBlobBytes + 1, 'x');

  EXPECT_EQ(Relay(*runner, {.link = link, .method = "PUT", .id = kID1, .body = "first blob"}),
            R"(200 {"status":204})");
  EXPECT_TRUE(store_->Has(kID1));
  EXPECT_EQ(Relay(*runner, {.link = link, .method = "GET", .id = kID1}),
            R"(200 {"status":200,"body":")" + base::kBase64Std.Encode("first blob") + R"("})");
  EXPECT_EQ(Relay(*runner, {.link = link,
                            .method = "PUT",
                            .items = {{.id = kID2, .body = "second"}, {.id = kID1, .body = ""}}}),
            R"(200 {"status":207,"items":[{"id":")" + kID2 + R"(","status":204},{"id":")" + kID1 +
                R"(","status":400}]})");
  EXPECT_EQ(Relay(*runner, {.link = link, .method = "LIST", .prefix = "01234567"}),
            R"(200 {"status":200,"ids":[")" + kID2 + R"(",")" + kID1 + R"("]})");
  EXPECT_EQ(Relay(*runner, {.link = link, .method = "DELETE", .id = kID1}), R"(200 {"status":204})");
  EXPECT_FALSE(store_->Has(kID1));
  EXPECT_EQ(Relay(*runner, {.link = link, .method = "GET", .id = kID1}), R"(200 {"status":404})");

  // A blob beyond what the relay reads fails instead of arriving cut.
  store_->Put(kID1, big);
  EXPECT_EQ(Relay(*runner, {.link = link, .method = "GET", .id = kID1}),
            R"(502 {"status":"error","error":"blob_via_blob_too_large"})");

  // A server that does not answer: the tunnel never becomes healthy.
  EXPECT_EQ(Relay(*runner, {.link = ShareLink(e2e::kSSPort + 1), .method = "GET", .id = kID1}),
            R"(502 {"status":"error","error":"blob_via_tunnel_unhealthy"})");

  // A link the builder cannot make a tunnel of.
  EXPECT_EQ(Relay(*runner, {.link = "ss://@" + server_ip_, .method = "GET", .id = kID1}),
            R"(502 {"status":"error","error":"blob_via_tunnel_failed"})");

  // Every one-off child is gone with its configuration file, and no route names the server.
  EXPECT_THAT(DataFiles(), testing::Not(testing::Contains(testing::HasSubstr("blobvia"))));
  EXPECT_TRUE(e2e::WaitUntil(
      [&] {
        auto children = base::RunProcess(base::Context::Background(),
                                         {.path = "pgrep", .args = {"-f", data_dir_}});
        return children && !children->Success();
      },
      5s))
      << "a one-off proxy-core child is still running";
  EXPECT_EQ(ServerRoutes(), routes_before);
}

// A real `trelm run` in a client namespace whose veth leads to the server namespace, where
// two ss-servers listen on their own addresses; the store on the server's loopback is reached
// through the second one, asked for on the Core's control socket.
class BlobViaCoreTest : public BlobViaTest {
 protected:
  void SetUp() override {
    BlobViaTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto client = e2e::MakeCoreClientNamespace();
    ASSERT_TRUE(client) << client.error().message();
    client_ = std::move(*client);
    const std::string subnet = "10.236." + std::to_string(::getpid() % 250 + 1) + ".";
    first_ip_ = subnet + "2";
    second_ip_ = subnet + "3";
    const std::string tag = std::to_string(::getpid() % 100000);
    const std::string physical = "bcc" + tag;
    ASSERT_TRUE(client_->AddVeth({.name = physical, .address = subnet + "1/24"},
                                 {.name = "bcs" + tag, .address = first_ip_ + "/24"},
                                 server_.get()));
    ASSERT_TRUE(server_->Exec({"ip", "addr", "add", second_ip_ + "/24", "dev", "bcs" + tag}));
    ASSERT_TRUE(client_->Exec({"ip", "route", "add", "default", "via", first_ip_, "dev", physical}));
    for (const std::string& ip : {first_ip_, second_ip_}) {
      peers_->Serve(e2e::ShadowsocksServer(ip, e2e::kSSPort, kSecret));
    }
    peers_->Serve(e2e::ProbeServer(dir_, first_ip_ + ":" + std::to_string(kTLSPort)));
    for (const std::string& ip : {first_ip_, second_ip_}) {
      ASSERT_TRUE(e2e::WaitAccepting(*client_, ip, e2e::kSSPort)) << ip;
    }
    ASSERT_TRUE(e2e::WaitAccepting(*client_, first_ip_, kTLSPort));
  }

  void TearDown() override {
    if (core_) {
      (void)core_->Signal(SIGTERM);
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
      (void)core_->Wait(ctx);
      cancel();
    }
  }


  void StartCore() {
    const std::string config = dir_.Join("config.yaml");
    ASSERT_TRUE(base::WriteFileAtomic(
        config, "server: \"" + e2e::ShadowsocksLink(e2e::kSSMethod, kSecret, first_ip_, e2e::kSSPort) +
                    "\"\nglobal: true\nsingbox_bin: " TRELM_SINGBOX_STANDIN_PATH "\n"));
    base::ProcessSpec spec{.path = TRELM_EXE_PATH,
                           .args = {"run", "-c", config, "--probe",
                                    first_ip_ + ":" + std::to_string(kTLSPort),
                                    "--health-timeout", "15s"}};
    spec.env_add = {"TRELM_MACOS_STANDIN=" TRELM_MACOS_STANDIN_PATH};
    spec.stdout_to = base::Output::Lines([this](std::string_view l) { core_log_.Add(l); });
    spec.stderr_to = base::Output::Lines([this](std::string_view l) { core_log_.Add(l); });
    auto started = client_->Start(std::move(spec));
    ASSERT_TRUE(started) << started.error().message();
    core_ = std::move(*started);
  }

  // The Core's PID once its socket answers with the routes installed, 0 when it never does.
  std::int64_t WaitServing() {
    for (int i = 0; i < 200; ++i) {
      auto ran = client_->Run({.path = "curl",
                               .args = {"-sS", "--max-time", "5", "--unix-socket",
                                        "/var/run/trelm/core.sock", "http://local/v0/runtime"}},
                              10s);
      if (ran && ran->Success()) {
        auto runtime = coreapi::ParseRuntimeState(ran->output);
        if (runtime && runtime->RoutesInstalled) return runtime->PID;
      }
      std::this_thread::sleep_for(200ms);
    }
    return 0;
  }

  // The Core's socket seen from this process, through the Core's own mount namespace.
  static std::string SocketOf(std::int64_t pid) {
    return "/proc/" + std::to_string(pid) + "/root" +
           std::filesystem::canonical("/var/run").string() + "/trelm/core.sock";
  }

  // Every route of the client's tables that names the second server.
  std::string SecondServerRoutes() {
    auto routes = client_->Exec({"ip", "route", "show", "table", "all"});
    EXPECT_TRUE(routes) << routes.error().message();
    std::string mine;
    const std::string table = routes.value_or("");
    for (auto line : base::Split(table, "\n")) {
      if (line.find(second_ip_) != std::string_view::npos) mine += std::string(line) + "\n";
    }
    return mine;
  }

  std::unique_ptr<NetNamespace> client_;
  std::string first_ip_;
  std::string second_ip_;
  e2e::LineLog core_log_;
  std::unique_ptr<base::Process> core_;
};

TEST_F(BlobViaCoreTest, ARunningCoreRelaysToAnotherServersStoreAndTakesItsRouteBack) {
  StartCore();
  const std::int64_t pid = WaitServing();
  ASSERT_GT(pid, 0) << "the control socket never served\n" << core_log_.Text();
  const std::string socket = SocketOf(pid);
  const std::string link = e2e::ShadowsocksLink(e2e::kSSMethod, kSecret, second_ip_, e2e::kSSPort);
  const std::string routes_before = SecondServerRoutes();
  const auto relay = [&](const BlobViaRequest& request) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
    auto reply = coreapi::BlobVia(ctx, socket, request);
    cancel();
    return reply;
  };

  auto put = relay({.link = link, .method = "PUT", .id = kID1, .body = "through the core"});
  ASSERT_TRUE(put) << put.error().message() << "\n" << core_log_.Text();
  EXPECT_EQ(put->status, 204);
  EXPECT_TRUE(store_->Has(kID1));
  auto got = relay({.link = link, .method = "GET", .id = kID1});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (coreapi::BlobViaResponse{.status = 200, .body = "through the core"}));
  auto listed = relay({.link = link, .method = "LIST", .prefix = "01234567"});
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(listed->ids, std::vector<std::string>{kID1});
  auto deleted = relay({.link = link, .method = "DELETE", .id = kID1});
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_EQ(deleted->status, 204);
  EXPECT_FALSE(store_->Has(kID1));

  store_->Put(kID2, std::string(supervisor::detail::kBlobViaMaxBlobBytes + 1, 'x'));
  auto oversized = relay({.link = link, .method = "GET", .id = kID2});
  ASSERT_FALSE(oversized);
  EXPECT_THAT(oversized.error().message(), testing::HasSubstr("blob_via_blob_too_large"));

  EXPECT_EQ(SecondServerRoutes(), routes_before) << core_log_.Text();
}

}  // namespace
}  // namespace trelm
