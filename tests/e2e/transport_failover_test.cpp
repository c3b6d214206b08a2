// Transport failover, failback and an unconfirmed swap end to end, with real processes only:
// three Shadowsocks servers (ss-server, each leaving from its own loopback address so the
// target sees which one carried a connection), the sing-box stand-in as the proxy core, the
// run's own tunnel builder, swappers, transport set, failover loop, live mutator and dead-man
// engine, and connections made through the per-flow dialer. Times are scaled down. A swap
// composed with a re-capture of the routes runs on a utun in a namespace of the test's own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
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
#include "base/thread.h"
#include "config/config.h"
#include "confirm/engine.h"
#include "dialer/dialer.h"
#include "hostnet/bound_dialer.h"
#include "platform/system_command.h"
#include "route/router.h"
#include "server_side.h"
#include "wait_until.h"
#include "supervisor/capture/platform_darwin.h"
#include "supervisor/run/capture_phase.h"
#include "supervisor/run/changes.h"
#include "supervisor/run/coordination.h"
#include "supervisor/transport/failover.h"
#include "supervisor/transport/health.h"
#include "supervisor/transport/mutator.h"
#include "supervisor/transport/names.h"
#include "supervisor/transport/set.h"
#include "supervisor/transport/swapper.h"
#include "supervisor/transport/transport_start.h"
#include "support/netns.h"
#include "trelm_test_paths.h"
#include "support/protection_proof.h"
#include "tun/event_loop.h"

namespace trelm {
namespace {

using namespace std::chrono_literals;
using supervisor::detail::transportSwapper;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

constexpr double kScale = 0.05;  // 25 s -> 1.25 s, 300 s -> 15 s
const std::string kPassword = "failover-secret";

int ListenLoopback() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int PortOf(int fd) {
  sockaddr_in sin{};
  socklen_t len = sizeof sin;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
  return ntohs(sin.sin_port);
}

int FreePort() {
  const int fd = ListenLoopback();
  const int port = PortOf(fd);
  ::close(fd);
  return port;
}

bool Accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sin.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
  ::close(fd);
  return ok;
}

// Answers every connection at once with a fixed text (its first byte satisfies the tunnels'
// health probe) and notes the address each one came from.
class AnswerServer {
 public:
  AnswerServer() : fd_(ListenLoopback()), worker_([this] { Loop(); }) {}
  ~AnswerServer() {
    stop_ = true;
    worker_.join();
    ::close(fd_);
  }
  int port() const { return PortOf(fd_); }
  std::string LastPeer() {
    std::lock_guard lock(mu_);
    return last_peer_;
  }

 private:
  void Loop() {
    while (!stop_) {
      pollfd watched{fd_, POLLIN, 0};
      if (::poll(&watched, 1, 50) != 1) continue;
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      const int conn = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
      if (conn < 0) continue;
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
      {
        std::lock_guard lock(mu_);
        last_peer_ = text;
      }
      ::send(conn, "\x16trelm-answer\n", 14, MSG_NOSIGNAL);
      ::close(conn);
    }
  }

  int fd_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string last_peer_;
  std::thread worker_;
};

// One ss-server whose outgoing connections leave from `egress`.
class ShadowsocksServer {
 public:
  explicit ShadowsocksServer(std::string egress) : egress_(std::move(egress)), port_(FreePort()) {}
  bool Start() {
    auto started = base::Process::Start(
        base::Context::Background(),
        e2e::QuietSpec(e2e::ShadowsocksServer("127.0.0.1", port_, kPassword, {"-b", egress_})));
    if (!started) return false;
    process_ = std::move(*started);
    for (int i = 0; i < 200; ++i) {
      if (Accepts(port_)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  void Stop() {
    if (!process_) return;
    (void)process_->Kill();
    process_->Wait();
    process_.reset();
  }
  ~ShadowsocksServer() { Stop(); }
  std::string Link() const {
    return e2e::ShadowsocksLink(e2e::kSSMethod, kPassword, "127.0.0.1", port_) + "#" + egress_;
  }
  const std::string& egress() const { return egress_; }

 private:
  std::string egress_;
  int port_;
  std::unique_ptr<base::Process> process_;
};

class TransportFailoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"ss-server", "v2ray"}) {
      if (!base::LookPath(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    testsupport::SkipUnlessRoot();
    if (IsSkipped()) return;
    ASSERT_TRUE(own_network_.entered()) << own_network_.entered().error().message();
  }

  // Through the dialer to the answer server: the address the connection arrived from, or
  // the failure.
  std::string Fetch(dialer::Dialer& d) {
    route::Meta meta{.IP = *base::ParseAddr("127.0.0.1"),
                     .Port = static_cast<std::uint16_t>(target_.port())};
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 3s);
    auto conn = d.Dial(ctx, meta);
    cancel();
    if (!conn) return "dial failed: " + conn.error().message();
    (void)(*conn)->SetReadDeadline(std::chrono::system_clock::now() + 3s);
    std::string got;
    std::byte buffer[64];
    for (int i = 0; i < 16; ++i) {
      auto n = (*conn)->Read(buffer);
      if (!n || *n == 0) break;
      got.append(reinterpret_cast<const char*>(buffer), *n);
    }
    if (got != "\x16trelm-answer\n") return "no answer: " + got;
    return target_.LastPeer();
  }

  std::set<std::string> ConfigFiles() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(data_dir_)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("sing-box") && name.ends_with(".json")) names.insert(name);
    }
    return names;
  }

  // Waits (bounded) until pred holds, fetching through the dialer on the way, as new
  // connections of the machine would.
  template <typename Pred>
  bool FetchUntil(dialer::Dialer& d, std::chrono::seconds limit, Pred pred) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (pred(Fetch(d))) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // Waits (bounded) until the slot runs `link`, looking every 20 ms.
  // A move is logged just after its swap shows in the slot: wait for the line, bounded.
  static bool Logged(const base::LogCapture& log, const std::string& message) {
    return e2e::WaitUntil([&] { return std::ranges::count(log.Messages(), message) > 0; }, 5s);
  }

  static bool SlotReaches(const transportSwapper& slot, const std::string& link,
                          std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (slot.currentLink() != link) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // First: the servers' ports, picked by binding port 0, stay free until ss-server and the
  // proxy cores bind them only when no other test shares this loopback.
  testsupport::ThreadInOwnNamespace own_network_;
  base::TempDir dir_;
  std::string data_dir_ = dir_.Join("data");
  AnswerServer probe_;
  AnswerServer target_;
};

TEST_F(TransportFailoverTest, FailsOverFailsBackAndRollsBackAnUnconfirmedSwap) {
  base::LogCapture log;
  ShadowsocksServer first("127.0.0.11"), second("127.0.0.12"), third("127.0.0.13");
  ASSERT_TRUE(first.Start() && second.Start() && third.Start());
  std::filesystem::create_directories(data_dir_);

  config::Config cfg;
  cfg.server = first.Link();
  cfg.transports = {first.Link(), second.Link()};
  cfg.data_dir = data_dir_;
  cfg.singbox_bin = TRELM_SINGBOX_STANDIN_PATH;
  // Legacy probing (every 5 s) finds a dead server in a bounded time without relying on
  // traffic evidence.
  ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("settings.json"), R"({"tunnel_probe":"legacy"})"));
  supervisor::Options options;
  options.Probe = "127.0.0.1:" + std::to_string(probe_.port());
  auto build = supervisor::detail::newRunTunnelBuilder(
      cfg, options,
      {.config_path = supervisor::detail::transportConfigPath,
       .settings_path = dir_.Join("settings.json"),
       .egress = [] { return std::string(); }});

  // The run's transports: the main one on the first server, a UDP one on the second.
  supervisor::detail::runTransportLifetime lifetime;
  auto main = supervisor::detail::startRunMainTransport(cfg, build, lifetime);
  ASSERT_TRUE(main) << main.error().message();
  auto udp_tunnel = build(second.Link(), "active-udp", false);
  ASSERT_TRUE(udp_tunnel) << udp_tunnel.error().message();
  (*udp_tunnel)->Start();
  auto udp_live = std::make_shared<supervisor::detail::liveTunnel>(*udp_tunnel);
  lifetime.udp = udp_live;
  ASSERT_TRUE(supervisor::detail::waitTunnelHealthy(base::Context::Background(), *main->tunnel,
                                                    20s));
  ASSERT_TRUE(supervisor::detail::waitTunnelHealthy(base::Context::Background(),
                                                    **udp_tunnel, 20s));

  dialer::Dialer d;
  d.Direct = std::make_shared<hostnet::BoundInterfaceDialer>(0);
  auto router = std::make_shared<route::Router>();
  router->GlobalProxy = true;
  d.SetRouter(router);
  d.SetTransportGeneration(*supervisor::detail::socksTransport(main->tunnel),
                           *supervisor::detail::socksTransport(*udp_tunnel));

  auto [run_ctx, stop_run] = base::WithCancel(base::Context::Background());
  auto generation = std::make_shared<supervisor::detail::transportGeneration>();
  transportSwapper main_slot({.generation = generation, .lt = main->live, .d = &d,
                              .build = build, .healthTimeout = 10s, .ctx = run_ctx,
                              .link = cfg.server});
  transportSwapper udp_slot({.generation = generation, .lt = udp_live, .d = &d,
                             .build = build, .healthTimeout = 10s, .ctx = run_ctx, .udp = true,
                             .link = second.Link()});
  auto set = supervisor::detail::newLiveTransportSet(main_slot, &udp_slot, d);
  lifetime.stop_set = [set] { set->Stop(); };
  struct StopAll {
    base::CancelFunc stop_run;
    supervisor::detail::runTransportLifetime& lifetime;
    ~StopAll() {
      stop_run();
      lifetime.stop_set();
    }
  } stop_all{stop_run, lifetime};

  const auto timing = supervisor::detail::failoverTiming{}.Scaled(kScale);
  auto [failover_ctx, stop_failover] = base::WithCancel(run_ctx);
  base::Thread failover([&, ctx = failover_ctx] {
    main_slot.runFailover(ctx, cfg.transports, timing, base::RealClock());
  });

  // Carried by the first server; both slots' files side by side.
  EXPECT_EQ(Fetch(d), first.egress());
  EXPECT_THAT(ConfigFiles(),
              UnorderedElementsAre("sing-box-ss.active-main.json", "sing-box-ss.active-udp.json"));

  // The first server goes away: new connections move to the second within the failover time.
  first.Stop();
  ASSERT_TRUE(FetchUntil(d, 60s, [&](const std::string&) { return !main_slot.Healthy(); }));
  const auto unhealthy = std::chrono::steady_clock::now();
  ASSERT_TRUE(SlotReaches(main_slot, second.Link(), 30s));
  const auto failed_over = std::chrono::steady_clock::now();
  EXPECT_EQ(Fetch(d), second.egress()) << "new connections go through the second server";
  EXPECT_GE(failed_over - unhealthy, timing.failoverAfter - timing.interval);
  EXPECT_LE(failed_over - unhealthy, timing.failoverAfter + 2 * timing.interval + 10s);
  EXPECT_THAT(ConfigFiles(), UnorderedElementsAre("sing-box-ss.swap-1-main.json",
                                                  "sing-box-ss.active-udp.json"));
  EXPECT_TRUE(Logged(log, "failover: the current transport stayed unhealthy, switched to "
                          "shadowsocks@127.0.0.1"))
      << testing::PrintToString(log.Messages());

  // The first comes back: the failback waits for its back-off, then moves home.
  ASSERT_TRUE(first.Start());
  ASSERT_TRUE(SlotReaches(main_slot, first.Link(), 40s));
  const auto failed_back = std::chrono::steady_clock::now();
  // Both moves are seen once their swaps ended; the swaps take about as long as each other.
  EXPECT_GE(failed_back - failed_over, timing.back.first - 1s);
  EXPECT_LE(failed_back - failed_over, timing.back.first + 2 * timing.interval + 10s);
  EXPECT_EQ(Fetch(d), first.egress());
  EXPECT_TRUE(Logged(log, "failback: shadowsocks@127.0.0.1 is usable again, switched back to it"))
      << testing::PrintToString(log.Messages());

  // Both slots at their second swap: the same swap number, two files, two names.
  ASSERT_TRUE(udp_slot.swapTo(second.Link()));
  ASSERT_TRUE(udp_slot.swapTo(second.Link()));
  EXPECT_THAT(ConfigFiles(), UnorderedElementsAre("sing-box-ss.swap-2-main.json",
                                                  "sing-box-ss.swap-2-udp.json"));

  // A swap to the third server under the dead-man guard, never confirmed.
  stop_failover();
  failover.Join();
  confirm::Engine engine({.window = 3s, .on_revert = [](bool, const base::Status&) {}});
  auto [engine_ctx, stop_engine] = base::WithCancel(base::Context::Background());
  // Ticked from a thread this test starts, so the undo's health check runs in this
  // thread's namespace.
  base::Thread ticker([&, ctx = engine_ctx] {
    base::Ticker ticks(base::RealClock(), confirm::Engine::kTickEvery);
    while (ticks.Wait(ctx)) engine.Tick();
  });
  supervisor::detail::liveMutator mutator(main_slot, &udp_slot);
  {
    std::lock_guard lock(engine.ChangeLock());
    auto change = mutator.SetTransport(third.Link());
    auto armed = engine.Arm(change->apply, change->undo);
    ASSERT_TRUE(armed) << armed.error().message();
  }
  EXPECT_EQ(engine.state(), confirm::State::kArmed);
  EXPECT_EQ(Fetch(d), third.egress());
  ASSERT_TRUE(FetchUntil(d, 15s, [&](const std::string&) {
    return engine.state() == confirm::State::kReverted;
  }));
  EXPECT_EQ(main_slot.currentLink(), first.Link());
  EXPECT_EQ(Fetch(d), first.egress());
  stop_engine();
  ticker.Join();
}

// A namespace with a physical veth whose default gateway is in a second namespace, as the
// capture routes need; every route change goes through the macOS stand-in inside it.
class CaptureNamespace {
 public:
  base::Status Create() {
    ::setenv(std::string(platform::kStandinEnv).c_str(), TRELM_MACOS_STANDIN_PATH, 1);
    auto core = testsupport::NetNamespace::Create();
    if (!core) return base::Fail(core.error());
    core_ = std::move(*core);
    auto far = testsupport::NetNamespace::Create();
    if (!far) return base::Fail(far.error());
    far_ = std::move(*far);
    if (auto veth = core_->AddVeth({"phys0", "10.203.8.2/24"}, {"gw0", "10.203.8.1/24"},
                                   far_.get());
        !veth) {
      return veth;
    }
    if (auto route = core_->Exec({"ip", "route", "add", "default", "via", "10.203.8.1"});
        !route) {
      return base::Fail(route.error());
    }
    // The link-local address settles (duplicate detection) before any table is compared.
    for (int i = 0; i < 100 && Exec({"ip", "-6", "addr", "show", "dev", "phys0"}).find(
                                   "tentative") != std::string::npos;
         ++i) {
      std::this_thread::sleep_for(50ms);
    }
    return base::Ok();
  }
  testsupport::NetNamespace& core() { return *core_; }
  std::string Exec(std::vector<std::string> argv) {
    auto out = core_->Exec(std::move(argv));
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : std::string();
  }
  std::string Tables() { return testsupport::RoutingTables(*core_); }
  // Runs fn inside; fatal failures in fn are reported by the caller's HasFatalFailure.
  void Inside(const std::function<void()>& fn) {
    auto entered = core_->RunInside(fn);
    ASSERT_TRUE(entered) << entered.error().message();
  }

 private:
  std::unique_ptr<testsupport::NetNamespace> core_;
  std::unique_ptr<testsupport::NetNamespace> far_;
};

TEST_F(TransportFailoverTest, ASwapComposedWithARecaptureLeavesTheRoutingTableAsItWas) {
  testsupport::SkipUnlessRoot();
  if (IsSkipped()) return;
  CaptureNamespace ns;
  ASSERT_TRUE(ns.Create());
  const std::string server_route = "203.0.113.10/32";

  // Everything that opens a socket, starts a process or changes a route runs inside.
  std::unique_ptr<AnswerServer> probe;
  ShadowsocksServer first("127.0.0.11"), second("127.0.0.12");
  bool started = false;
  ns.Inside([&] {
    probe = std::make_unique<AnswerServer>();
    started = first.Start() && second.Start();
  });
  ASSERT_TRUE(started && probe);
  std::filesystem::create_directories(data_dir_);
  config::Config cfg;
  cfg.server = first.Link();
  cfg.transports = {first.Link()};
  cfg.data_dir = data_dir_;
  cfg.singbox_bin = TRELM_SINGBOX_STANDIN_PATH;
  ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("settings.json"), R"({"tunnel_probe":"legacy"})"));
  supervisor::Options options;
  options.Probe = "127.0.0.1:" + std::to_string(probe->port());
  auto build = supervisor::detail::newRunTunnelBuilder(
      cfg, options,
      {.config_path = supervisor::detail::transportConfigPath,
       .settings_path = dir_.Join("settings.json"),
       .egress = [] { return std::string(); }});
  auto system = supervisor::DarwinSystem::Real();
  system.ledgerPath = dir_.Join("bypass-routes.json");
  system.routeRecordPath = dir_.Join("capture-routes.json");
  system.handoff = [] { return std::string(); };
  const supervisor::DarwinPlatform platform(system);

  // The run's own pieces: lifetime, coordination, capture record, mutator.
  auto lifetime = std::make_shared<supervisor::detail::runTransportLifetime>();
  dialer::Dialer d;
  tun::EventLoop loop;
  supervisor::OpenedTUN opened;
  supervisor::detail::workerRegistry workers;
  auto [run_ctx, stop_run] = base::WithCancel(base::Context::Background());
  struct StopAll {
    base::CancelFunc stop_run;
    supervisor::detail::runTransportLifetime& lifetime;
    supervisor::OpenedTUN& opened;
    ~StopAll() {
      stop_run();
      lifetime.stop();
      if (opened.close) opened.close();
    }
  } stop_all{stop_run, *lifetime, opened};
  std::shared_ptr<supervisor::detail::runTransports> transports;
  std::shared_ptr<supervisor::detail::liveMutator> mutator;
  std::function<void()> restore;
  ns.Inside([&] {
    auto main = supervisor::detail::startRunMainTransport(cfg, build, *lifetime);
    ASSERT_TRUE(main) << main.error().message();
    main->health_timeout = 20s;
    ASSERT_TRUE(supervisor::detail::waitTunnelHealthy(run_ctx, *main->tunnel, 20s));
    d.SetTransport(*supervisor::detail::socksTransport(main->tunnel));
    transports = supervisor::detail::coordinateRunTransports(run_ctx, cfg, d, *main, *lifetime,
                                                             workers);
    auto tun = platform.OpenTUN(loop, "tun0", "10.8.0.1/24", 1500);
    ASSERT_TRUE(tun) << tun.error().message();
    opened = std::move(*tun);
    const supervisor::detail::captureRecord capture{
        .tun = opened.handle,
        .server_bypass = {server_route},
        .routes = std::make_shared<supervisor::detail::routeReadiness>()};
    auto hijacked = platform.Hijack(capture.tun, capture.server_bypass, {});
    ASSERT_TRUE(hijacked) << hijacked.error().message();
    capture.routes->set(true);
    mutator = supervisor::detail::newRunMutator(platform, transports, capture, {});
    restore = mutator->guardRouteRestore(*hijacked);
  });
  ASSERT_FALSE(HasFatalFailure());
  const std::string before = ns.Tables();
  ASSERT_THAT(before, HasSubstr("203.0.113.10 via 10.203.8.1 dev phys0"));

  confirm::Engine engine(confirm::CoreEngineOptions(base::RealClock()));
  // Arms "re-capture, then move to `link`" as the control socket does.
  auto arm = [&](const std::string& link) {
    ns.Inside([&] {
      std::lock_guard lock(engine.ChangeLock());
      auto recapture = mutator->Rehijack();
      auto server = mutator->SetServer(link, "");
      ASSERT_TRUE(recapture && server);
      auto change = supervisor::detail::composeMutations(*recapture, *server);
      auto armed = engine.Arm(change.apply, change.undo);
      ASSERT_TRUE(armed) << armed.error().message();
    });
  };
  auto settle = [&](const std::function<base::Status()>& op) {
    ns.Inside([&] {
      std::lock_guard lock(engine.ChangeLock());
      auto done = op();
      ASSERT_TRUE(done) << done.error().message();
    });
  };

  // The re-capture puts back a bypass route lost since the capture.
  ns.Exec({"ip", "route", "del", server_route});
  arm(second.Link());
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(transports->main->currentLink(), second.Link());
  EXPECT_EQ(ns.Tables(), before) << "the re-capture reinstalled the lost route";

  settle([&] { return engine.Rollback(); });
  EXPECT_EQ(engine.state(), confirm::State::kReverted);
  EXPECT_EQ(transports->main->currentLink(), first.Link());
  EXPECT_EQ(ns.Tables(), before) << "after the rollback";

  arm(second.Link());
  settle([&] { return engine.Commit(); });
  EXPECT_EQ(engine.state(), confirm::State::kCommitted);
  EXPECT_EQ(transports->main->currentLink(), second.Link());
  EXPECT_EQ(ns.Tables(), before) << "after the commit";

  // The run stops while a change is armed: its undo after the route restore captures nothing.
  arm(first.Link());
  ns.Inside(restore);
  const std::string restored = ns.Tables();
  EXPECT_THAT(restored, Not(HasSubstr("203.0.113.10")));
  settle([&] { return engine.Rollback(); });
  EXPECT_EQ(ns.Tables(), restored);
}

}  // namespace
}  // namespace trelm
