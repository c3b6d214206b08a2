// Network path recovery and the server-bypass refollow end to end, in namespaces of the
// test's own: a "core" namespace whose physical veth leads to a gateway in a "far" namespace
// that holds the proxy server (ss-server), the probe/target server and a dnsmasq; a utun
// captured by the macOS platform through the route stand-in; the run's own tunnel builder,
// transport coordination, live mutator, mutation engine, bypass wiring, route hooks and path
// recoverer. Everything that dials runs on threads inside the core namespace.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/file.h"
#include "base/ip_addr.h"
#include "base/log.h"
#include "base/process.h"
#include "config/config.h"
#include "dialer/dialer.h"
#include "platform/system_command.h"
#include "route/router.h"
#include "server_side.h"
#include "supervisor/bypass/server_bypass.h"
#include "supervisor/capture/platform_darwin.h"
#include "supervisor/control/route_hooks.h"
#include "supervisor/dns/resolvers.h"
#include "supervisor/dns/run_dns.h"
#include "supervisor/pathrecovery/snapshot_json.h"
#include "supervisor/run/bypass_control.h"
#include "supervisor/run/bypass_phase.h"
#include "supervisor/run/changes.h"
#include "supervisor/run/control_inputs.h"
#include "supervisor/run/coordination.h"
#include "supervisor/run/repair_phase.h"
#include "supervisor/transport/health.h"
#include "supervisor/transport/names.h"
#include "supervisor/transport/transport_start.h"
#include "supervisor/underlay/manager.h"
#include "support/netns.h"
#include "trelm_test_paths.h"

namespace trelm {
namespace {

using namespace std::chrono_literals;
using namespace supervisor;
using namespace supervisor::detail;
using supervisor::DarwinPlatform;
using supervisor::DarwinSystem;
using testing::HasSubstr;
using testsupport::NetNamespace;

// The fixture builds a small network of two namespaces, and StartCore assembles the supervisor's
// pieces on top of it, from the utun and the main transport to the recoverer and the route hooks.
// A test then swaps the physical link or changes the DNS zone, triggers a recovery or a refollow,
// and reads the result from the kernel's routing table and from Fetch. State passes through the
// fixture's members, which the control inputs point into, so SetUp must come first, then
// StartCore, then the other helpers. TearDown takes the pieces apart inside the core namespace.
constexpr const char* kGateway = "10.203.7.1";
constexpr const char* kPhysical = "10.203.7.2";
constexpr const char* kNewGateway = "10.204.8.1";
constexpr const char* kNewPhysical = "10.204.8.2";
constexpr const char* kServer = "203.0.113.10";
constexpr const char* kMovedServer = "203.0.113.20";
constexpr const char* kOtherServer = "203.0.113.30";
constexpr const char* kTarget = "198.51.100.7";
constexpr const char* kDNS = "198.51.100.53";
constexpr int kTargetPort = 8443;
const std::string kPassword = "path-recovery-secret";

// Uses the same port and password that SetUp gives ss-server, so only the host varies: a literal
// address, or srv.test, which has to be resolved through the zone.
std::string ShadowsocksLink(const std::string& host) {
  return e2e::ShadowsocksLink(e2e::kSSMethod, kPassword, host, e2e::kSSPort) + "#far";
}

// Answers every connection at once with a fixed text; its socket lives in the namespace it
// was opened in, its accept loop on a thread of the test's own.
class AnswerServer {
 public:
  // Takes ownership of a socket that is already listening, and starts accepting at once. The
  // destructor closes it.
  explicit AnswerServer(int fd) : fd_(fd), worker_([this] { Loop(); }) {}
  ~AnswerServer() {
    // The thread must be joined before the descriptor is closed, or Loop could poll a closed or
    // reused number. An idle loop sees the flag within one 50 ms poll.
    stop_ = true;
    worker_.join();
    ::close(fd_);
  }

  // Must be called inside the namespace the server should live in, because the socket belongs to
  // the namespace of the calling thread. Returns a descriptor the caller owns, or -1 when the
  // socket cannot be opened, bound or put to listening.
  static int Listen(const char* address, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address, &sin.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || ::listen(fd, 64) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

 private:
  void Loop() {
    while (!stop_) {
      pollfd watched{fd_, POLLIN, 0};
      // A timeout (0) and an interrupted or failed poll (-1) both go back to the stop check, so
      // the thread never waits in accept4 without a pending event.
      if (::poll(&watched, 1, 50) != 1) continue;
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      ::send(conn, "\x16trelm-answer\n", 14, MSG_NOSIGNAL);
      ::close(conn);
    }
  }

  int fd_;
  std::atomic<bool> stop_{false};
  // Declared last because its construction starts Loop, which reads fd_ and stop_ straight away.
  // Members are initialised in declaration order, so both are ready by then.
  std::thread worker_;
};

class PathRecoveryTest : public testing::Test {
 protected:
  void SetUp() override {
    testsupport::SkipUnlessRoot();
    // A skip raised inside the helper returns only from the helper, so SetUp has to check for it
    // and leave by itself.
    if (IsSkipped()) return;
    for (const char* tool : {"ss-server", "v2ray", "dnsmasq"}) {
      if (!base::LookPath(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    ::setenv(std::string(platform::kStandinEnv).c_str(), TRELM_MACOS_STANDIN_PATH, 1);
    auto core = NetNamespace::Create();
    ASSERT_TRUE(core) << core.error().message();
    core_ = std::move(*core);
    auto far = NetNamespace::Create();
    ASSERT_TRUE(far) << far.error().message();
    far_ = std::move(*far);
    ASSERT_TRUE(core_->AddVeth({"phys0", std::string(kPhysical) + "/24"},
                               {"gw0", std::string(kGateway) + "/24"}, far_.get()));
    ASSERT_TRUE(core_->Exec({"ip", "route", "add", "default", "via", kGateway}));
    // As /32s on loopback these addresses belong to no link, so the core namespace reaches them
    // only through its gateway. They also outlive the removal of the first veth pair, which lets
    // the same servers be reached over a second one.
    for (const char* address : {kServer, kMovedServer, kOtherServer, kTarget, kDNS}) {
      ASSERT_TRUE(far_->Exec({"ip", "addr", "add", std::string(address) + "/32", "dev", "lo"}));
    }
    int target_fd = -1;
    // Only the opening of the socket needs the far namespace. The accept thread can then run
    // outside it.
    ASSERT_TRUE(far_->RunInside([&] { target_fd = AnswerServer::Listen(kTarget, kTargetPort); }));
    ASSERT_GE(target_fd, 0);
    target_ = std::make_unique<AnswerServer>(target_fd);
    auto ss = far_->Start(e2e::QuietSpec(e2e::ShadowsocksServer("0.0.0.0", e2e::kSSPort, kPassword)));
    ASSERT_TRUE(ss) << ss.error().message();
    shadowsocks_ = std::move(*ss);
    // The zone file has to exist before dnsmasq starts, since it reads its hosts files at startup
    // and again only on SIGHUP.
    WriteZone(kServer);
    auto dns = far_->Start({.path = "dnsmasq",
                            .args = {"--no-daemon", "--no-resolv", "--no-hosts",
                                     "--addn-hosts=" + dir_.Join("zone"), "--listen-address=" +
                                     std::string(kDNS), "--bind-interfaces", "--port=53",
                                     "--pid-file=", "--user=root", "--local-ttl=0"},
                            .stdout_to = base::Output::Discard(),
                            .stderr_to = base::Output::Discard()});
    ASSERT_TRUE(dns) << dns.error().message();
    dnsmasq_ = std::move(*dns);
    // A successful Start says only that the process was launched, so the test waits for a real
    // answer before anything depends on DNS.
    ASSERT_TRUE(ZoneAnswers(kServer)) << "dnsmasq did not answer";
    system_ = DarwinSystem::Real();
    system_.ledgerPath = dir_.Join("bypass-routes.json");
  system_.routeRecordPath = dir_.Join("capture-routes.json");
    system_.handoff = [] { return std::string(); };
    // Built last, so that the platform is given a system whose record paths and handoff are
    // already the test's own.
    platform_.emplace(system_);
  }

  // Also runs after a skipped SetUp. In that case core_ is still null and there is nothing to
  // undo.
  void TearDown() override {
    // Inside the namespace: the transports' processes and the utun go before the namespace.
    if (core_) {
      (void)core_->RunInside([&] {
        stop_();
        // The order matters: the run context is cancelled first, then the control inputs go while
        // the utun they refer to is still open, then the capture routes are undone, and only then
        // is the utun closed. The checks below cover a start that failed before the capture or the
        // utun was in place.
        control_.reset();
        if (restore_) restore_();
        if (opened_.close) opened_.close();
      });
    }
  }

  // Truncating leaves exactly one record, so the old address cannot be answered next to the new
  // one. The temporary stream closes at the end of the statement, so the file is complete before
  // dnsmasq is started or signalled.
  void WriteZone(const char* address) {
    std::ofstream(dir_.Join("zone"), std::ios::trunc) << address << " srv.test\n";
  }

  // Waits (bounded) until the zone's server answers srv.test with `address`, asking from the
  // core namespace as the Core's resolver does.
  bool ZoneAnswers(const char* address) {
    bool answered = false;
    EXPECT_TRUE(core_->RunInside([&] {
      const auto resolver = newResolver(std::string(kDNS) + ":53",
                                        std::make_shared<hostnet::BoundInterfaceDialer>(0));
      // Each try costs up to 500 ms for the query plus a 50 ms pause, so a silent server ends the
      // wait after about 55 s, while quick wrong answers end it after a little over 5 s.
      for (int i = 0; i < 100 && !answered; ++i) {
        auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 500ms);
        auto got = resolver->ResolveAll(ctx, "srv.test");
        cancel();
        answered = got && got->size() == 1 && got->front().String() == address;
        if (!answered) std::this_thread::sleep_for(50ms);
      }
    }));
    return answered;
  }

  // A failed command records a test failure and gives an empty string, so a caller that expects
  // empty output still cannot pass because the command broke.
  std::string Core(std::vector<std::string> argv) {
    auto out = core_->Exec(std::move(argv));
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : std::string();
  }

  // Builds the Core's pieces the way the run does, on a thread inside the core namespace.
  // `link` is the main transport; `others` are further configured transports.
  void StartCore(const std::string& link, const std::vector<std::string>& others) {
    // The DNS server's own /32 is listed under bypass, so that lookups are to keep using the
    // physical network once the utun captures the rest.
    std::string yaml = "server: " + link + "\ndns:\n  china: " + std::string(kDNS) +
                       ":53\nbypass: ['" + kDNS + "/32']\n";
    // The transports list repeats the main link first and then adds the others. With one further
    // link it has two entries.
    if (!others.empty()) {
      yaml += "transports: ['" + link + "'";
      for (const std::string& other : others) yaml += ", '" + other + "'";
      yaml += "]\n";
    }
    ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("config.yaml"), yaml));
    auto parsed = config::Parse(yaml);
    ASSERT_TRUE(parsed) << parsed.error().message();
    config_ = std::move(*parsed);
    // Set on the parsed config only, so the file named by ConfigPath does not contain these two
    // values.
    config_.data_dir = dir_.Join("data");
    config_.singbox_bin = TRELM_SINGBOX_STANDIN_PATH;
    std::filesystem::create_directories(config_.data_dir);
    options_.ConfigPath = dir_.Join("config.yaml");
    options_.Probe = std::string(kTarget) + ":" + std::to_string(kTargetPort);
    options_.HealthTimeout = 8s;
    // The assertion here covers only entering the namespace. A fatal failure inside
    // StartCoreInside returns from that function alone, which is why the tests check
    // HasFatalFailure after StartCore.
    ASSERT_TRUE(core_->RunInside([&] { StartCoreInside(); }));
  }

  // The server addresses are resolved and put in the bypass store before Hijack, because the
  // capture needs them to leave a way to the proxy server outside the utun. The recoverer and the
  // route hooks come last, over a transport already proven healthy.
  void StartCoreInside() {
    auto opened = platform_->OpenTUN(loop_, "tun0", "10.8.0.1/24", 1500);
    ASSERT_TRUE(opened) << opened.error().message();
    opened_ = std::move(*opened);
    auto [run_ctx, stop] = base::WithCancel(base::Context::Background());
    stop_ = stop;
    auto build = newRunTunnelBuilder(config_, options_,
                                     {.config_path = transportConfigPath,
                                      .settings_path = dir_.Join("settings.json"),
                                      .egress = [] { return std::string(); }});
    auto lifetime = std::make_shared<runTransportLifetime>();
    auto main = startRunMainTransport(config_, build, *lifetime);
    ASSERT_TRUE(main) << main.error().message();
    main->health_timeout = options_.HealthTimeout;

    // One direct dialer is shared by the DNS setup, the dialer's direct path and the server
    // bypass.
    auto direct = std::make_shared<const hostnet::BoundInterfaceDialer>(platform_->DirectDialer());
    auto dns = prepareRunDNS(
        config_,
        {.direct_dialer = direct,
         .resolve_servers = [&](const config::Config& cfg) -> base::Result<HostAddrs> {
           // The system resolver of the Mac, here the zone's server.
           const auto resolver = newResolver(cfg.dns.china, direct);
           auto resolved = resolveServerBypassWith(cfg, [&](const std::string& host) {
             auto all = resolveAll(base::Context::Background(), *resolver, host);
             // A failed lookup becomes an empty list here, which leaves it to
             // resolveServerBypassWith to decide whether that is an error. Its own failure is
             // passed on below.
             return all ? *all : std::vector<base::IPAddr>{};
           });
           if (!resolved) return base::Fail(resolved.error());
           return resolved->serverStatic;
         }},
        nullptr, {});
    ASSERT_TRUE(dns) << dns.error().message();
    dns_ = std::move(*dns);

    dialer_.Direct = direct;
    auto router = std::make_shared<route::Router>();
    router->GlobalProxy = true;
    dialer_.SetRouter(router);
    dialer_.SetTransportGeneration(*socksTransport(main->tunnel), nullptr);

    auto control = std::make_unique<runControlInputs>(runControlInputs{
        .ctx = run_ctx, .shutdown = stop, .config = &config_, .options = &options_,
        .workers = workers_, .ledger = &ledger_, .lifetime = lifetime});
    control->udp_health = {};
    control->dns_listening = true;
    control->engine = std::make_shared<confirm::Engine>(confirm::Engine::Options{});
    control->bypass = prepareRunBypass(config_, options_, *dns_, direct, {});
    control->transports =
        coordinateRunTransports(run_ctx, config_, dialer_, *main, *lifetime, *workers_);
    // server_bypass is the list read from the store at this moment, which Hijack installs below,
    // while bypass refers to the store itself.
    control->capture = {.tun = opened_.handle,
                        .server_bypass = control->bypass.store->cidrs(),
                        .bypass = control->bypass.store,
                        .routes = std::make_shared<routeReadiness>()};
    control->mutator = newRunMutator(*platform_, control->transports, control->capture,
                                     config_.bypass);
    auto hijacked =
        platform_->Hijack(opened_.handle, control->capture.server_bypass, config_.bypass);
    ASSERT_TRUE(hijacked) << hijacked.error().message();
    // Kept before the remaining checks, so TearDown can undo the routes even if the health wait
    // fails.
    restore_ = *hijacked;
    // Set only after Hijack has succeeded. The flag sits behind a shared_ptr, so a holder of the
    // capture made earlier sees the change too.
    control->capture.routes->set(true);
    ASSERT_TRUE(waitTunnelHealthy(base::Context::Background(), *main->tunnel, 20s));
    control->recovery = prepareRunPathRecoverer(*control);
    control->routes = newRunRouteHooks(control->engine, control->bypass.refresh, control->mutator);
    // Moving the unique_ptr leaves the object at the same address, so anything built from *control
    // above stays valid.
    control_ = std::move(control);
  }

  // Through the dialer and the main transport to the target: "answer" or the failure.
  std::string Fetch() {
    std::string got;
    EXPECT_TRUE(core_->RunInside([&] {
      route::Meta meta{.IP = *base::ParseAddr(kTarget), .Port = kTargetPort};
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
      auto conn = dialer_.Dial(ctx, meta);
      // The context limits only the dial. The reads below have their own deadline of 5 s.
      cancel();
      if (!conn) {
        got = "dial failed: " + conn.error().message();
        return;
      }
      (void)(*conn)->SetReadDeadline(std::chrono::system_clock::now() + 5s);
      std::byte buffer[64];
      // The server closes after one send, so the loop normally ends on a read of zero bytes. The
      // bound of 16 reads limits the text to 1024 bytes.
      for (int i = 0; i < 16; ++i) {
        auto n = (*conn)->Read(buffer);
        if (!n || *n == 0) break;
        got.append(reinterpret_cast<const char*>(buffer), *n);
      }
      // The whole text must match: one control byte, twelve characters and a newline, 14 bytes in
      // all. A cut or repeated answer is returned as it came and fails the comparison.
      if (got == "\x16trelm-answer\n") got = "answer";
    }));
    return got;
  }

  // The machine leaves the first network for a second one behind `gateway_ns`.
  void MoveToNewNetwork(NetNamespace& gateway_ns) {
    ASSERT_TRUE(core_->AddVeth({"phys1", std::string(kNewPhysical) + "/24"},
                               {"gw1", std::string(kNewGateway) + "/24"}, &gateway_ns));
    // Deleting the link makes the kernel drop the routes that used it, the server's bypass among
    // them, and that is the damage a recovery has to mend.
    ASSERT_TRUE(core_->Exec({"ip", "link", "del", "phys0"}));
    // Replace works whether or not a default route is still there.
    ASSERT_TRUE(core_->Exec({"ip", "route", "replace", "default", "via", kNewGateway}));
  }

  // The underlay's generation as an observer of the machine's network computes it.
  std::string ObservedGeneration() {
    std::string generation;
    EXPECT_TRUE(core_->RunInside([&] {
      auto observed = darwinUnderlayManager::Real().Observe(base::Context::Background());
      // On failure this leaves only the lambda, so the caller gets an empty generation together
      // with a recorded failure.
      ASSERT_TRUE(observed) << observed.error().message();
      generation = observed->Generation;
    }));
    return generation;
  }

  // Returns the snapshot beside the error, because a blocked recovery delivers both and its stage
  // and error code are in the snapshot.
  std::pair<PathRecoverySnapshot, std::optional<base::Error>> Recover(std::string generation) {
    std::pair<PathRecoverySnapshot, std::optional<base::Error>> result;
    EXPECT_TRUE(core_->RunInside([&] {
      result = control_->recovery->Recover(
          base::Context::Background(),
          {.Reason = "underlay_changed", .Generation = std::move(generation)});
    }));
    return result;
  }

  // Asks the kernel which route it would choose, without sending a packet. The answer names either
  // the gateway and physical link or the utun.
  std::string RouteGet(const char* destination) {
    return Core({"ip", "route", "get", destination});
  }

  base::TempDir dir_;
  // The namespaces are declared before the servers, so on destruction the servers and their
  // processes go first.
  std::unique_ptr<NetNamespace> core_;
  std::unique_ptr<NetNamespace> far_;
  std::unique_ptr<AnswerServer> target_;
  std::unique_ptr<base::Process> shadowsocks_;
  std::unique_ptr<base::Process> dnsmasq_;
  DarwinSystem system_;
  std::optional<DarwinPlatform> platform_;
  tun::EventLoop loop_;
  supervisor::OpenedTUN opened_;
  std::function<void()> restore_;
  base::CancelFunc stop_;
  config::Config config_;
  supervisor::Options options_;
  std::optional<supervisor::runDNS> dns_;
  dialer::Dialer dialer_;
  std::shared_ptr<workerRegistry> workers_ = std::make_shared<workerRegistry>();
  teardownLedger ledger_;
  // Holds plain pointers to config_, options_ and ledger_, so it must not outlive them. TearDown
  // resets it explicitly, and its place at the end would destroy it first in any case.
  std::unique_ptr<runControlInputs> control_;
};

TEST_F(PathRecoveryTest, MovesTheServerBypassToTheNewGatewayAndTheTunnelCarriesAgain) {
  StartCore(ShadowsocksLink(kServer), {});
  if (HasFatalFailure()) return;
  ASSERT_NE(control_->recovery, nullptr);
  EXPECT_EQ(Fetch(), "answer");
  const std::string tun = opened_.handle.Name;
  EXPECT_THAT(RouteGet(kServer), HasSubstr(std::string("via ") + kGateway + " dev phys0"));

  const std::string before = ObservedGeneration();
  MoveToNewNetwork(*far_);
  EXPECT_THAT(RouteGet(kServer), HasSubstr("dev " + tun)) << "the bypass went with the link";
  const std::string after = ObservedGeneration();
  EXPECT_NE(after, before);
  EXPECT_NE(Fetch(), "answer") << "the server's packets loop into the utun";

  auto [done, err] = Recover(after);
  ASSERT_FALSE(err) << err->message() << "\n" << PathRecoverySnapshotJSON(done);
  EXPECT_EQ(done.State, "succeeded");
  EXPECT_EQ(done.Stage, "succeeded");
  EXPECT_EQ(done.ID, "recovery-1");
  // The snapshot must carry the generation that was passed in, which ties the recovery to the
  // network observed after the move.
  EXPECT_EQ(done.Generation, after);
  EXPECT_THAT(RouteGet(kServer), HasSubstr(std::string("via ") + kNewGateway + " dev phys1"));
  EXPECT_THAT(RouteGet(kTarget), HasSubstr("dev " + tun)) << "the capture still holds";
  EXPECT_EQ(Fetch(), "answer") << "a rebuilt transport over the new gateway";
  EXPECT_EQ(control_->recovery->Snapshot(), done);
}

TEST_F(PathRecoveryTest, ServerUnreachableOnTheNewNetworkBlocksWithoutLeaking) {
  StartCore(ShadowsocksLink(kServer), {});
  if (HasFatalFailure()) return;
  ASSERT_NE(control_->recovery, nullptr);
  // The new network's gateway reaches nothing beyond itself.
  auto island = NetNamespace::Create();
  ASSERT_TRUE(island) << island.error().message();
  MoveToNewNetwork(**island);

  auto [blocked, err] = Recover(ObservedGeneration());
  ASSERT_TRUE(err);
  EXPECT_EQ(blocked.State, "blocked");
  // The recovery gets as far as the transport check, so the bypass has already moved by then, as
  // the route check below confirms.
  EXPECT_EQ(blocked.Stage, "transport_health");
  EXPECT_EQ(blocked.ErrorCode, "transport_unavailable");
  EXPECT_EQ(blocked.Detail, "");
  const std::string tun = opened_.handle.Name;
  EXPECT_THAT(RouteGet(kServer), HasSubstr(std::string("via ") + kNewGateway + " dev phys1"));
  EXPECT_THAT(RouteGet(kTarget), HasSubstr("dev " + tun)) << "public traffic stays captured";
}

TEST_F(PathRecoveryTest, RefollowMovesTheBypassToTheServersNewAddress) {
  const std::string by_name = ShadowsocksLink("srv.test");
  StartCore(ShadowsocksLink(kOtherServer), {by_name});
  if (HasFatalFailure()) return;
  const std::string tun = opened_.handle.Name;
  EXPECT_THAT(RouteGet(kOtherServer), HasSubstr("dev phys0"));
  EXPECT_THAT(RouteGet(kServer), HasSubstr("dev phys0"));
  // Before the zone changes, the future address has no bypass and falls into the capture. Without
  // this check, the later move to phys0 would prove nothing.
  EXPECT_THAT(RouteGet(kMovedServer), HasSubstr("dev " + tun));

  WriteZone(kMovedServer);
  ASSERT_TRUE(dnsmasq_->Signal(SIGHUP));
  // SIGHUP is handled asynchronously, so the refollow must wait until the new address is really
  // being served.
  ASSERT_TRUE(ZoneAnswers(kMovedServer));
  base::LogCapture log;
  refollowResult result;
  ASSERT_TRUE(core_->RunInside([&] {
    // The run has no UDP slot here: the current links are the main slot's.
    result = control_->routes->refollowServerBypass(
        base::Context::Background(), {control_->transports->main->currentLink()});
  }));
  EXPECT_EQ(result.outcome, refollowEffect::changed);
  EXPECT_TRUE(result.status) << result.status.error().message();
  // The server given by literal address did not move, so the reinstall must leave it with its
  // bypass.
  EXPECT_THAT(RouteGet(kOtherServer), HasSubstr("dev phys0"));
  EXPECT_EQ(Fetch(), "answer") << "the rebuilt transport carries";
  EXPECT_THAT(RouteGet(kMovedServer), HasSubstr(std::string("via ") + kGateway + " dev phys0"));
  EXPECT_THAT(RouteGet(kServer), HasSubstr("dev " + tun)) << "the old /32 is gone";
  // RouteGet shows only the route that wins, so this looks up the exact /32 entry as well, and
  // empty output means that none remains.
  EXPECT_THAT(Core({"ip", "route", "show", std::string(kServer) + "/32"}), "");
  EXPECT_THAT(log.Messages(),
              testing::Contains("server_bypass_refollow: the server's address changed, the "
                                "bypass was reinstalled, and the transport is being rebuilt"));
}

}  // namespace
}  // namespace trelm
