// The Guardian's servers route against a real Core: `trelm run` in a client namespace whose
// veth leads to a server namespace with two real ss-servers, each leaving from its own
// address, so the web server behind them logs which one carried a request. The route runs in
// this process with the product's live Core functions on the Core's control socket, a real
// configuration file and the real edit lock. A capture on the physical veth for the whole test
// sees nothing but the two proxy servers, and the routing tables and rules end as they began.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/dir.h"
#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/thread.h"
#include "coreapi/client.h"
#include "guardian/servers/servers_route.h"
#include "setup/servers.h"
#include "support/netns.h"
#include "support/protection_proof.h"
#include "server_side.h"
#include "trelm_test_paths.h"
#include "wait_until.h"

namespace trelm {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::NetNamespace;

constexpr char kSecret[] = "server-switch-secret";
constexpr int kDeadPort = 8390;
constexpr int kWebPort = 8080;
constexpr int kTLSPort = 8443;

class ServerSwitchTest : public testing::Test {
 protected:
  void SetUp() override {
    testsupport::SkipUnlessRoot();
    if (IsSkipped()) return;
    for (const char* tool : {"ss-server", "openssl", "curl", "python3"}) {
      if (!base::LookPath(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    auto server = NetNamespace::Create();
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    auto client = e2e::MakeCoreClientNamespace();
    ASSERT_TRUE(client) << client.error().message();
    client_ = std::move(*client);
    const std::string subnet = "10.241." + std::to_string(::getpid() % 250 + 1) + ".";
    server_a_ = subnet + "2";
    server_b_ = subnet + "3";
    // A public-looking address off the link's subnet: private ranges go direct, this one
    // through the tunnel.
    web_ = "203.0.113.80";
    const std::string tag = std::to_string(::getpid() % 100000);
    physical_ = "ssc" + tag;
    const std::string far = "sss" + tag;
    ASSERT_TRUE(client_->AddVeth({.name = physical_, .address = subnet + "1/24"},
                                 {.name = far, .address = server_a_ + "/24"}, server_.get()));
    ASSERT_TRUE(server_->Exec({"ip", "addr", "add", server_b_ + "/24", "dev", far}));
    ASSERT_TRUE(server_->Exec({"ip", "addr", "add", web_ + "/32", "dev", far}));
    ASSERT_TRUE(client_->Exec({"ip", "route", "add", "default", "via", server_a_, "dev", physical_}));

    const std::string web_root = dir_.Join("www");
    ASSERT_TRUE(base::MkdirAll(web_root, 0755));
    ASSERT_TRUE(base::WriteFileAtomic(web_root + "/web", "hello\n"));
    ASSERT_TRUE(e2e::MakeProbeCertificate(dir_));
    peers_ = std::make_unique<e2e::Peers>(*server_);
    for (const std::string& ip : {server_a_, server_b_}) {
      peers_->Serve(e2e::ShadowsocksServer(ip, e2e::kSSPort, kSecret, {"-b", ip}));
    }
    peers_->Serve({"python3", "-u", "-m", "http.server", std::to_string(kWebPort), "--bind", web_, "--directory",
                   web_root},
                  &web_log_);
    peers_->Serve(e2e::ProbeServer(dir_, server_a_ + ":" + std::to_string(kTLSPort)));
    // A loaded machine can take longer to start the peers than the Core takes to take over.
    for (const auto& [ip, port] : {std::pair{server_a_, e2e::kSSPort}, std::pair{server_b_, e2e::kSSPort},
                                   std::pair{web_, kWebPort}, std::pair{server_a_, kTLSPort}}) {
      ASSERT_TRUE(e2e::WaitAccepting(*server_, ip, port)) << ip << ":" << port;
    }

    config_ = dir_.Join("config.yaml");
    ASSERT_TRUE(base::WriteFileAtomic(config_, "# the owner's servers\nservers:\n  - name: alpha\n    link: \"" +
                                                   Link(server_a_, e2e::kSSPort) +
                                                   "\"   # the first one\ncurrent: alpha\nglobal: true\n"
                                                   "singbox_bin: " TRELM_SINGBOX_STANDIN_PATH "\n"));
    routes_before_ = testsupport::RoutingTables(*client_);
    auto capture = testsupport::PhysicalCapture::Start(*client_, physical_, dir_.Join("physical.pcap"));
    ASSERT_TRUE(capture) << capture.error().message();
    capture_ = std::move(*capture);
  }

  // Protection ended: the tables as they began, and nothing but the proxy servers' traffic (and
  // the kernel's IPv6 link control: the veth has a link-local address) crossed the physical link.
  void ExpectTheTablesBackAndNoLeak() {
    EXPECT_EQ(testsupport::RoutingTables(*client_), routes_before_) << core_log_.Text();
    ASSERT_TRUE(capture_->Stop()) << capture_->Messages();
    EXPECT_THAT(capture_->LeaksBesideIPv6LinkControl({server_a_, server_b_}), testing::IsEmpty()) << core_log_.Text();
  }

  void TearDown() override {
    if (core_) {
      core_->Kill();
      (void)WaitExit(*core_);
    }
  }

  std::string Link(const std::string& ip, int port) const {
    return e2e::ShadowsocksLink(e2e::kSSMethod, kSecret, ip, port);
  }

  void StartCore() {
    base::ProcessSpec spec{.path = TRELM_EXE_PATH,
                           .args = {"run", "-c", config_, "--probe", server_a_ + ":" + std::to_string(kTLSPort),
                                    "--health-timeout", "15s"}};
    spec.env_add = {"TRELM_MACOS_STANDIN=" TRELM_MACOS_STANDIN_PATH};
    spec.stdout_to = base::Output::Lines([this](std::string_view l) { core_log_.Add(l); });
    spec.stderr_to = base::Output::Lines([this](std::string_view l) { core_log_.Add(l); });
    auto started = client_->Start(std::move(spec));
    ASSERT_TRUE(started) << started.error().message();
    core_ = std::move(*started);
    ASSERT_TRUE(core_log_.WaitFor("✅ trelm has taken over this machine.", 40s)) << core_log_.Text();
    auto runtime = client_->Exec({"curl", "-sS", "--max-time", "5", "--unix-socket", "/var/run/trelm/core.sock",
                                  "http://local/v0/runtime"});
    ASSERT_TRUE(runtime) << runtime.error().message();
    auto state = coreapi::ParseRuntimeState(*runtime);
    ASSERT_TRUE(state) << *runtime;
    // The Core's socket from this process, through the Core's own mount namespace.
    socket_ = "/proc/" + std::to_string(state->PID) + "/root" +
              std::filesystem::canonical("/var/run").string() + "/trelm/core.sock";
  }

  guardian::ServersRoute& Route() {
    if (!route_) {
      route_.emplace(guardian::ServersRouteOptions{
          .files = {.config_path = config_,
                    .throughput_history = dir_.Join("throughput-history.json"),
                    .local_settings = dir_.Join("settings.json")},
          .status = guardian::LiveCoreStatus(socket_),
          .switch_to = guardian::LiveServerSwitch(socket_),
          .probe = guardian::LiveServerProbe(socket_),
          .switch_flag = &flag_,
          .edit_lock = lock_});
    }
    return *route_;
  }

  json Call(const std::string& method, const json& body = nullptr) {
    base::http::Request r{.method = method, .path = "/v1/servers", .body = body.is_null() ? "" : body.dump()};
    r.peer = base::PeerCredentials{.uid = 0};
    auto reply = Route().Serve(r);
    EXPECT_EQ(reply.status, 200) << body << " " << reply.body;
    return json::parse(reply.body, nullptr, false);
  }

  // The address the web server saw for one fetch through the tunnel.
  std::string PeerOfAFetch(const std::string& step) {
    auto fetched = client_->Exec({"curl", "-sS", "--max-time", "15", "http://" + web_ + ":" +
                                                                           std::to_string(kWebPort) + "/web?" + step});
    EXPECT_TRUE(fetched) << fetched.error().message();
    const std::string marker = "GET /web?" + step + " ";
    if (!web_log_.WaitFor(marker, 5s)) return "none";
    const std::string log = web_log_.Text();
    for (const auto& line : base::Split(log, "\n")) {
      if (line.find(marker) != std::string_view::npos) return std::string(line.substr(0, line.find(' ')));
    }
    return "none";
  }

  int WaitExit(base::Process& process) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
    auto ended = process.Wait(ctx);
    cancel();
    return ended ? ended->exit_code : -1;
  }

  base::TempDir dir_;
  std::unique_ptr<NetNamespace> client_;
  std::unique_ptr<NetNamespace> server_;
  std::unique_ptr<e2e::Peers> peers_;
  std::string server_a_, server_b_, web_, config_, socket_, physical_, routes_before_;
  e2e::LineLog web_log_;
  e2e::LineLog core_log_;
  std::unique_ptr<base::Process> core_;
  guardian::SwitchInFlight flag_;
  guardian::ConfigEditLock lock_;
  std::optional<guardian::ServersRoute> route_;
  std::unique_ptr<testsupport::PhysicalCapture> capture_;
};

// The owner is a system account that is always there: adding a user on the host replaces
// /etc/passwd by a rename, which detaches the account files other tests bind in their own
// mount namespaces.
constexpr char kOwner[] = "daemon";
constexpr uid_t kOwnerUID = 1;

// The same, through a real `trelm guardian` that starts the Core itself: its local API on
// its socket, called by curl as root and as the owner.
class GuardianServersTest : public ServerSwitchTest {
 protected:
  void StartGuardian(uid_t owner) {
    // The Core's default health probe target, inside the server namespace.
    ASSERT_TRUE(server_->Exec({"ip", "addr", "add", "1.1.1.1/32", "dev", "lo"}));
    peers_->Serve(e2e::ProbeServer(dir_, "1.1.1.1:443"));
    ASSERT_TRUE(base::WriteFileAtomic(config_, "# the owner's servers\nservers:\n  - name: alpha\n    link: \"" +
                                                   Link(server_a_, e2e::kSSPort) + "\"\ncurrent: alpha\nglobal: true\n"
                                                   "owner_uid: " + std::to_string(owner) + "\n"
                                                   "singbox_bin: " TRELM_SINGBOX_STANDIN_PATH "\n"));
    // A process table of its own: the Guardian adopts or refuses any Core it finds running,
    // and other tests' Cores run on this machine too.
    base::ProcessSpec spec{.path = "unshare",
                           .args = {"--pid", "--fork", "--kill-child", "--mount-proc", TRELM_EXE_PATH, "guardian", "--config", config_}};
    spec.env_add = {"TRELM_MACOS_STANDIN=" TRELM_MACOS_STANDIN_PATH};
    spec.stdout_to = base::Output::Lines([this](std::string_view l) { core_log_.Add(l); });
    spec.stderr_to = base::Output::Lines([this](std::string_view l) { core_log_.Add(l); });
    auto started = client_->Start(std::move(spec));
    ASSERT_TRUE(started) << started.error().message();
    core_ = std::move(*started);
    ASSERT_TRUE(e2e::WaitUntil([&] { return Curl("", "GET", "/v1/status").status == 200; }, 20s)) << core_log_.Text();
  }

  struct Reply {
    int status = 0;
    json body;
  };
  // curl on the Guardian's socket inside the client namespace, as `user` (root when empty).
  Reply Curl(const std::string& user, const std::string& method, const std::string& path, const json& body = nullptr) {
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "90", "--unix-socket", "/var/run/trelm/guardian.sock",
                                     "-w", "\n%{http_code}", "-X", method};
    if (!body.is_null()) argv.insert(argv.end(), {"-d", body.dump()});
    argv.push_back("http://local" + path);
    if (!user.empty()) argv.insert(argv.begin(), {"runuser", "-u", user, "--"});
    auto ran = client_->Run({.path = argv[0], .args = {argv.begin() + 1, argv.end()}}, 100s);
    if (!ran) return {};
    const std::string out = ran->output;
    const auto cut = out.rfind('\n');
    if (cut == std::string::npos) return {};
    return {.status = std::atoi(out.c_str() + cut + 1), .body = json::parse(out.substr(0, cut), nullptr, false)};
  }
};

TEST_F(GuardianServersTest, ARealGuardianListsAddsSwitchesAndKeepsConcurrentEdits) {
  if (IsSkipped()) return;
  StartGuardian(kOwnerUID);
  auto up = Curl("", "POST", "/v1/up");
  ASSERT_EQ(up.status, 200) << up.body << core_log_.Text();

  auto listed = Curl(kOwner, "GET", "/v1/servers");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.body["running"], "alpha") << listed.body;
  EXPECT_EQ(PeerOfAFetch("guardian-first"), server_a_);

  auto added = Curl(kOwner, "POST", "/v1/servers", {{"action", "add"}, {"name", "beta"}, {"link", Link(server_b_, e2e::kSSPort)}});
  EXPECT_EQ(added.status, 200) << added.body;
  auto switched = Curl("", "POST", "/v1/servers", {{"name", "beta"}});
  EXPECT_EQ(switched.body, json({{"name", "beta"}, {"host", server_b_}, {"applied", true}})) << core_log_.Text();
  EXPECT_EQ(PeerOfAFetch("guardian-switched"), server_b_);

  Curl(kOwner, "POST", "/v1/servers", {{"action", "add"}, {"name", "dead"}, {"link", Link(server_a_, kDeadPort)}});
  auto dead = Curl(kOwner, "POST", "/v1/servers", {{"name", "dead"}});
  EXPECT_EQ(dead.body["applied"], false) << dead.body;
  EXPECT_EQ(setup::ListServers(config_)->current, "beta") << "the configuration names the running server again";
  EXPECT_EQ(PeerOfAFetch("guardian-after-dead"), server_b_);

  EXPECT_EQ(Curl(kOwner, "POST", "/v1/servers", {{"action", "rename"}, {"name", "beta"}, {"new_name", "bravo"}})
                .body["current"],
            "bravo");
  EXPECT_EQ(Curl("", "POST", "/v1/servers", {{"action", "remove"}, {"name", "alpha"}}).status, 200);
  EXPECT_EQ(Curl("", "POST", "/v1/servers", {{"action", "remove"}, {"name", "bravo"}}).body["code"],
            "servers_remove_current");

  // Twenty edits at once from two users' clients: a busy answer is retried, none is lost.
  auto adds = [&](const std::string& user, const std::string& prefix) {
    for (int i = 0; i < 10; ++i) {
      const json body = {{"action", "add"}, {"name", prefix + std::to_string(i)},
                         {"link", "trojan://pw@" + prefix + std::to_string(i) + ".example:443"}};
      int status = 0;
      for (int attempt = 0; attempt < 50 && status != 200; ++attempt) {
        status = Curl(user, "POST", "/v1/servers", body).status;
        if (status != 200) {
          EXPECT_EQ(status, 409);
        }
      }
      EXPECT_EQ(status, 200) << prefix << i;
    }
  };
  {
    base::Thread as_root(adds, std::string(), std::string("root"));
    base::Thread as_owner(adds, kOwner, std::string("owner"));
  }
  auto list = setup::ListServers(config_);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->servers.size(), 22u);
  EXPECT_THAT(base::ReadFile(config_).value_or(""), testing::StartsWith("# the owner's servers\n"));
  auto down = Curl("", "POST", "/v1/down");
  EXPECT_EQ(down.status, 200) << down.body << core_log_.Text();
  ExpectTheTablesBackAndNoLeak();
}

TEST_F(ServerSwitchTest, ListAddSwitchRollBackRenameAndRemoveAgainstARealCore) {
  StartCore();
  auto listed = Call("GET");
  EXPECT_EQ(listed["current"], "alpha");
  EXPECT_EQ(listed["running"], "alpha") << listed;
  EXPECT_EQ(PeerOfAFetch("first"), server_a_);

  auto added = Call("POST", {{"action", "add"}, {"name", "beta"}, {"link", Link(server_b_, e2e::kSSPort)}});
  EXPECT_EQ(added["added"], "beta");
  EXPECT_EQ(added["servers"][1]["host"], server_b_);

  auto switched = Call("POST", {{"name", "BETA"}});
  EXPECT_EQ(switched, json({{"name", "beta"}, {"host", server_b_}, {"applied", true}})) << core_log_.Text();
  EXPECT_EQ(PeerOfAFetch("after-switch"), server_b_) << "the second server carries the traffic";
  EXPECT_EQ(Call("GET")["running"], "beta");
  EXPECT_EQ(setup::ListServers(config_)->current, "beta");

  // A server nobody answers on: the Core does not take it, and the configuration names the
  // server that still runs.
  Call("POST", {{"action", "add"}, {"name", "dead"}, {"link", Link(server_a_, kDeadPort)}});
  auto dead = Call("POST", {{"name", "dead"}});
  EXPECT_EQ(dead["applied"], false) << dead;
  EXPECT_THAT(dead["outcome"].get<std::string>(), testing::AnyOf("arm_failed", "rolled_back")) << dead;
  EXPECT_EQ(setup::ListServers(config_)->current, "beta");
  EXPECT_EQ(PeerOfAFetch("after-dead"), server_b_);

  auto renamed = Call("POST", {{"action", "rename"}, {"name", "beta"}, {"new_name", "bravo"}});
  EXPECT_EQ(renamed["current"], "bravo");
  EXPECT_EQ(renamed["running"], "bravo");
  auto removed = Call("POST", {{"action", "remove"}, {"name", "alpha"}});
  ASSERT_EQ(removed["servers"].size(), 2u);
  EXPECT_EQ(removed["servers"][0]["name"], "bravo");
  const std::string file = base::ReadFile(config_).value_or("");
  EXPECT_THAT(file, testing::StartsWith("# the owner's servers\nservers:\n"));
  EXPECT_THAT(file, testing::Not(testing::HasSubstr("alpha")));
  ASSERT_TRUE(core_->Signal(SIGTERM));
  EXPECT_EQ(WaitExit(*core_), 0) << core_log_.Text();
  core_.reset();
  ExpectTheTablesBackAndNoLeak();
}

}  // namespace
}  // namespace trelm
