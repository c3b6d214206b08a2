// The blob relay end to end: the run's own tunnel builder starts a one-off sing-box stand-in
// child (driving a real Shadowsocks client) to a real ss-server in a server namespace, whose
// own loopback holds a sync store at the fixed store address; the relay's route answers PUT,
// GET, DELETE and LIST through it and leaves no child, file or route behind.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "config/config.h"
#include "coreapi/blob_via_types.h"
#include "policysync/store_addr.h"
#include "supervisor/blobvia/route.h"
#include "supervisor/blobvia/runner.h"
#include "supervisor/run/transport_start.h"
#include "supervisor/transport/names.h"
#include "support/blob_store.h"
#include "support/netns.h"
#include "server_side.h"
#include "wait_until.h"

namespace trelm {
namespace {

using namespace std::chrono_literals;
using coreapi::BlobViaRequest;
using testsupport::NetNamespace;

constexpr char kSecret[] = "blob-via-secret";
constexpr char kMethod[] = "aes-256-gcm";
constexpr int kSSPort = 8388;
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
    peers_->Serve({"ss-server", "-s", server_ip_, "-p", std::to_string(kSSPort), "-k", kSecret,
                   "-m", kMethod});
    peers_->Serve(e2e::ProbeServer(dir_, server_ip_ + ":" + std::to_string(kTLSPort)));
    // The store on the server's own loopback, at the address every client names.
    auto inside = server_->RunInside([&] {
      auto store = testsupport::TestBlobStore::Listen(policysync::StoreAddr());
      ASSERT_TRUE(store) << store.error().message();
      store_ = std::move(*store);
    });
    ASSERT_TRUE(inside) << inside.error().message();
    for (int port : {kSSPort, kTLSPort}) {
      ASSERT_TRUE(e2e::WaitUntil([&] { return Accepting(port); }, 10s)) << "port " << port;
    }
  }

  bool Accepting(int port) {
    auto probe = base::RunProcess(
        base::Context::Background(),
        {.path = "bash",
         .args = {"-c", "exec 3<>/dev/tcp/" + server_ip_ + "/" + std::to_string(port)}});
    return probe && probe->Success();
  }

  std::string ShareLink(int port) const {
    return e2e::ShadowsocksLink(kMethod, kSecret, server_ip_, port);
  }

  // Every route of the host's tables that names the server.
  std::string ServerRoutes() {
    auto routes = testsupport::HostExec({"ip", "route", "show", "table", "all"});
    EXPECT_TRUE(routes) << routes.error().message();
    std::string mine;
    for (auto line : base::Split(routes ? *routes : "", "\n")) {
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
  const std::string link = ShareLink(kSSPort);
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
  EXPECT_EQ(Relay(*runner, {.link = ShareLink(kSSPort + 1), .method = "GET", .id = kID1}),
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

}  // namespace
}  // namespace trelm
