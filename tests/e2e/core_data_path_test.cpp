// The Core's data path end to end, with real processes only: an application namespace routes
// 10.77.0.0/24 and the fake range into a utun device; the packet engine answers DNS with the
// fake-address server and hands every flow to the per-flow dialer, whose proxy path is a
// SOCKS5 proxy-core stand-in on loopback and whose direct path leaves over a veth pair. The
// dialer is wired as the Core wires it: flows recorded per application, the proxy path
// observed as the tunnel's liveness evidence, bytes attributed per source port.
#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/file.h"
#include "base/ip_addr.h"
#include "base/process.h"
#include "base/strings.h"
#include "dialer/dialer.h"
#include "dialer/stats_counter.h"
#include "dns/responder.h"
#include "e2e/routed_utun.h"
#include "e2e/test_data.h"
#include "fakeip/pool.h"
#include "hostnet/bound_dialer.h"
#include "route/domain_set.h"
#include "route/router.h"
#include "socks5/dialer.h"
#include "stats/counters.h"
#include "support/netns.h"
#include "tunnel/supervision_test_fixture.h"
#include "tunnel/tunnel.h"
#include "trelm_test_paths.h"
#include "supervisor/dataplane/engine_dial.h"
#include "tun/device_endpoint.h"
#include "tun/engine.h"
#include "tun/flow_memory.h"
#include "e2e/wait_until.h"

namespace trelm {
namespace {

using namespace std::chrono_literals;
using e2e::WaitUntil;
using testing::HasSubstr;
using testing::Not;
using testsupport::NetNamespace;

// A listening TCP socket on `address` in the calling thread's namespace; -1 on failure.
int ListenOn(const std::string& address, std::uint16_t port = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 4096) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::uint16_t PortOf(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

std::string PeerOf(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(addr.sin_port));
}

// Serves HTTP/1.1 on an adopted listening socket, one thread per connection: GET /big -> the
// big body, anything else -> the greeting. With owners recorded, it notes which process
// holds the client end of each connection (`ss` on this process's namespace) before
// answering.
class HttpServer {
 public:
  HttpServer(int listen_fd, std::string greeting, const std::string* big)
      : fd_(listen_fd),
        greeting_(std::move(greeting)),
        big_(big),
        acceptor_([this] { AcceptLoop(); }) {}
  ~HttpServer() {
    stop_ = true;
    acceptor_.join();
    for (auto& t : handlers_) t.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return PortOf(fd_); }
  // Asking `ss` per connection is too slow for many connections.
  void RecordOwners(bool on) { record_owners_ = on; }
  std::vector<std::string> Owners() {
    std::lock_guard lock(mu_);
    return owners_;
  }

 private:
  void AcceptLoop() {
    while (!stop_) {
      pollfd watched{fd_, POLLIN, 0};
      if (::poll(&watched, 1, 50) != 1) continue;
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      handlers_.emplace_back([this, conn] {
        Serve(conn);
        ::close(conn);
      });
    }
  }

  void Serve(int conn) {
    timeval limit{20, 0};
    ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string head;
    char chunk[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t got = ::recv(conn, chunk, sizeof chunk, 0);
      if (got <= 0) return;
      head.append(chunk, got);
    }
    if (record_owners_) {
      auto owner = testsupport::HostExec({"ss", "-Htnp", "src", PeerOf(conn)});
      std::lock_guard lock(mu_);
      owners_.push_back(owner ? *owner : owner.error().message());
    }
    const std::string& body = head.starts_with("GET /big") ? *big_ : greeting_;
    const std::string header = "HTTP/1.1 200 OK\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    if (!SendAll(conn, header)) return;
    SendAll(conn, body);
  }

  static bool SendAll(int conn, std::string_view data) {
    for (std::size_t sent = 0; sent < data.size();) {
      const ssize_t n = ::send(conn, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += n;
    }
    return true;
  }

  int fd_;
  std::string greeting_;
  const std::string* big_;
  std::atomic<bool> record_owners_{true};
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> owners_;
  std::vector<std::thread> handlers_;
  std::thread acceptor_;
};

// A UDP socket on `address` in the calling thread's namespace; -1 on failure.
int BindUdp(const std::string& address) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Echoes every datagram on an adopted UDP socket back to its sender, noting first which
// process owns the sending socket (`ss` on this process's namespace).
class UdpEchoServer {
 public:
  explicit UdpEchoServer(int fd) : fd_(fd), worker_([this] { EchoLoop(); }) {}
  ~UdpEchoServer() {
    stop_ = true;
    worker_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return PortOf(fd_); }
  std::vector<std::string> Owners() {
    std::lock_guard lock(mu_);
    return owners_;
  }

 private:
  void EchoLoop() {
    char datagram[2048];
    while (!stop_) {
      pollfd watched{fd_, POLLIN, 0};
      if (::poll(&watched, 1, 50) != 1) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, datagram, sizeof datagram, 0,
                                   reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      // By port alone: a sender bound to the any-address does not match its address.
      auto owner = testsupport::HostExec(
          {"ss", "-Hunap", "sport", "=", ":" + std::to_string(ntohs(from.sin_port))});
      {
        std::lock_guard lock(mu_);
        owners_.push_back(owner ? *owner : owner.error().message());
      }
      ::sendto(fd_, datagram, n, 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  int fd_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> owners_;
  std::thread worker_;
};

// Sends `payload` from the calling thread's namespace to address:port and returns the first
// answer; resent every second (a datagram may be lost while the flow is set up), up to 10 s.
std::string ExchangeDatagram(const std::string& address, std::uint16_t port,
                             const std::string& payload) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
  std::string answer;
  for (int attempt = 0; attempt < 10 && answer.empty(); ++attempt) {
    ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd watched{fd, POLLIN, 0};
    if (::poll(&watched, 1, 1000) != 1) continue;
    char datagram[2048];
    const ssize_t n = ::recv(fd, datagram, sizeof datagram, 0);
    if (n > 0) answer.assign(datagram, n);
  }
  ::close(fd);
  return answer;
}

// Names the rules send direct resolve here, on the Core side.
class StaticResolver final : public dialer::Resolver {
 public:
  explicit StaticResolver(std::map<std::string, base::IPAddr, std::less<>> table)
      : table_(std::move(table)) {}
  base::Result<base::IPAddr> Resolve(const base::Context&, std::string_view host) const override {
    const auto found = table_.find(host);
    if (found == table_.end()) return base::Fail(base::Errorf("no such host {}", host));
    return found->second;
  }

 private:
  std::map<std::string, base::IPAddr, std::less<>> table_;
};

class FlowCounter final : public tun::ConnCounter {
 public:
  void ConnOpen() override { opened++; }
  void ConnClose() override { closed++; }
  void AddUp(std::int64_t) override {}
  void AddDown(std::int64_t) override {}
  std::atomic<int> opened{0};
  std::atomic<int> closed{0};
};

// The per-application recorder as the dialer and the engine see it: every flow recorded,
// every recorded flow closed, bytes per source port.
class AppRecords final : public dialer::AppRecorder, public tun::ByteAttributor {
 public:
  struct Flow {
    std::uint16_t src_port;
    bool udp;
    std::string path;
    std::string destination;
    bool closed = false;
  };

  std::uint64_t Record(std::uint16_t src_port, bool udp, std::string_view path,
                       std::string_view, std::string_view,
                       std::string_view destination) override {
    std::lock_guard lock(mu_);
    flows_.push_back({src_port, udp, std::string(path), std::string(destination)});
    return flows_.size();
  }
  void ConnClosed(std::uint64_t id) override {
    std::lock_guard lock(mu_);
    flows_.at(id - 1).closed = true;
  }
  void AddUp(std::uint16_t src_port, bool udp, std::int64_t n) override {
    std::lock_guard lock(mu_);
    up_[{src_port, udp}] += n;
  }
  void AddDown(std::uint16_t src_port, bool udp, std::int64_t n) override {
    std::lock_guard lock(mu_);
    down_[{src_port, udp}] += n;
  }

  std::vector<Flow> Flows() {
    std::lock_guard lock(mu_);
    return flows_;
  }
  bool AllClosed() {
    std::lock_guard lock(mu_);
    return std::all_of(flows_.begin(), flows_.end(), [](const Flow& f) { return f.closed; });
  }
  std::pair<std::int64_t, std::int64_t> Bytes(std::uint16_t src_port, bool udp) {
    std::lock_guard lock(mu_);
    return {up_[{src_port, udp}], down_[{src_port, udp}]};
  }

 private:
  std::mutex mu_;
  std::vector<Flow> flows_;
  std::map<std::pair<std::uint16_t, bool>, std::int64_t> up_;
  std::map<std::pair<std::uint16_t, bool>, std::int64_t> down_;
};

int OpenFds() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
  ::closedir(dir);
  return count - 1;  // the directory stream's own descriptor
}

bool Accepting(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The first IPv4 address this machine's own resolver gives `name`.
std::string ResolveHere(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return "";
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text,
              sizeof text);
  ::freeaddrinfo(found);
  return text;
}

using e2e::RandomBody;

class CoreDataPathTest : public testing::Test {
 protected:
  static constexpr int kMtu = 1500;
  static constexpr char kDirectName[] = "direct.test";
  static constexpr char kDnsAddress[] = "10.77.0.53";

  void SetUp() override {
    testsupport::SkipUnlessRoot();
    if (IsSkipped()) return;
    // The proxy resolves the names it is asked to connect to; this machine's own name is
    // one its resolver knows without any DNS server.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    proxied_name_ = host;
    const std::string proxied_address = ResolveHere(proxied_name_);
    if (proxied_address.empty()) GTEST_SKIP() << "this machine's name does not resolve";
    const int core_fd = ListenOn(proxied_address);
    ASSERT_GE(core_fd, 0) << "cannot listen on " << proxied_address;
    core_server_ = std::make_unique<HttpServer>(core_fd, "hello from the core side\n", &big_);
    const int core_udp = BindUdp(proxied_address);
    ASSERT_GE(core_udp, 0) << "cannot bind UDP on " << proxied_address;
    core_echo_ = std::make_unique<UdpEchoServer>(core_udp);
    StartProxy();
    SetUpFarSide();
    SetUpApplicationSide();
  }

  void TearDown() override {
    if (engine_) engine_->Close();
    if (endpoint_) endpoint_->Close();
    // The pair goes with its namespace, but not at once; the next test's pair must not meet it.
    if (!veth_.empty()) (void)testsupport::HostExec({"ip", "link", "del", veth_});
    if (proxy_) {
      (void)proxy_->Kill();
      proxy_->Wait();
    }
  }

  void StartProxy() {
    const int probe = ListenOn("127.0.0.1");
    const std::uint16_t port = PortOf(probe);
    ::close(probe);
    base::ProcessSpec spec{.path = TRELM_BROOK_STANDIN_PATH,
                           .args = {"connect", "-l", "brook://x", "--socks5",
                                    "127.0.0.1:" + std::to_string(port)}};
    spec.stdout_to = base::Output::Discard();
    spec.stderr_to = base::Output::Discard();
    auto started = base::Process::Start(base::Context::Background(), std::move(spec));
    ASSERT_TRUE(started) << started.error().message();
    proxy_ = std::move(*started);
    ASSERT_TRUE(WaitUntil([&] { return Accepting(port); }, 5s)) << "proxy stand-in not up";
    proxy_address_ = "127.0.0.1:" + std::to_string(port);
  }

  // A namespace behind a veth pair from this one, with an HTTP server; its subnet varies
  // with the process so parallel runs do not meet.
  void SetUpFarSide() {
    auto far = NetNamespace::Create();
    ASSERT_TRUE(far) << far.error().message();
    far_ = std::move(*far);
    static int made = 0;
    ++made;
    const std::string subnet = "10.231." + std::to_string((::getpid() + made) % 250 + 1) + ".";
    far_address_ = subnet + "2";
    veth_ = "cdp" + std::to_string(::getpid() % 1000000) + "x" + std::to_string(made % 100);
    auto added = far_->AddVeth({.name = "far0", .address = far_address_ + "/24"},
                               {.name = veth_, .address = subnet + "1/24"}, nullptr);
    ASSERT_TRUE(added) << added.error().message();
    int far_fd = -1;
    ASSERT_TRUE(far_->RunInside([&] { far_fd = ListenOn(far_address_); }));
    ASSERT_GE(far_fd, 0);
    far_server_ = std::make_unique<HttpServer>(far_fd, "hello from the far side\n", &big_);
    int far_udp = -1;
    ASSERT_TRUE(far_->RunInside([&] { far_udp = BindUdp(far_address_); }));
    ASSERT_GE(far_udp, 0);
    far_echo_ = std::make_unique<UdpEchoServer>(far_udp);
  }

  void SetUpApplicationSide() {
    auto app = NetNamespace::Create();
    ASSERT_TRUE(app) << app.error().message();
    app_ = std::move(*app);
    auto utun = e2e::OpenRoutedUtun(*app_, {.mtu = kMtu, .offload = true},
                                    {.local = "10.77.0.1/32", .routed = {"10.77.0.0/24", "198.18.0.0/15"}});
    ASSERT_TRUE(utun) << utun.error().message();

    pool_ = std::make_shared<fakeip::Pool>(*base::ParsePrefix("198.18.0.0/15"));
    auto dns_server = dns::NewServer(pool_, 1);
    auto socks = socks5::NewDialer(proxy_address_);
    ASSERT_TRUE(socks) << socks.error().message();
    // Never started: its evidence is what these tests read; the kill switch is off.
    tunnel_ = tunnel::New(tunnel::TunnelOptions{
        .socks_addr = proxy_address_,
        .factory = [](const std::string&) -> base::Result<std::shared_ptr<tunnel::Runner>> {
          return base::Fail(base::Error("not started in these tests"));
        },
        .health = [](const std::string&) -> base::Result<std::int64_t> { return 1; },
        .clock = &tunnel_clock_});

    dialer_ = std::make_shared<dialer::Dialer>();
    dialer_->Fake = pool_;
    dialer_->Direct = std::make_shared<hostnet::BoundInterfaceDialer>(0);
    dialer_->UDPMode = "proxy";
    dialer_->Resolver = std::make_shared<StaticResolver>(
        std::map<std::string, base::IPAddr, std::less<>>{
            {kDirectName, *base::ParseAddr(far_address_)}});
    dialer_->Stats = std::make_shared<dialer::StatsCounter>(decisions_);
    dialer_->AppRecorder = apps_;
    auto router = std::make_shared<route::Router>();
    router->UserDirect =
        std::make_shared<route::DomainSet>(route::NewDomainSet({kDirectName}));
    router->GlobalProxy = true;
    dialer_->SetRouter(router);
    dialer_->SetTransport(supervisor::ObservedTransport(
        tunnel_, std::shared_ptr<socks5::ContextDialer>(std::move(*socks))));

    auto endpoint = tun::NewDeviceEndpoint(loop_, tun::UtunDevice(std::move(*utun)), kMtu);
    ASSERT_TRUE(endpoint) << endpoint.error().message();
    endpoint_ = std::move(*endpoint);
    auto engine = tun::Engine::New(
        *endpoint_, supervisor::EngineDial(dialer_), kMtu,
        {tun::WithDNS([dns_server](std::span<const std::uint8_t> query) {
           return dns_server->Respond(query);
         }),
         tun::WithStats(&flows_), tun::WithByteAttribution(apps_.get()),
         tun::WithLoopDial(supervisor::EngineLoopDial(dialer_))});
    ASSERT_TRUE(engine) << engine.error().message();
    engine_ = std::move(*engine);
  }

  std::int64_t LastAlive() { return tunnel::detail::TunnelInternals::LastAlive(*tunnel_); }
  std::int64_t LastFail() { return tunnel::detail::TunnelInternals::LastFail(*tunnel_); }
  std::int64_t NowNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               tunnel_clock_.Now().time_since_epoch())
        .count();
  }

  // One TCP flow recorded with this path and destination, closed once the flow ended, its
  // bytes attributed to its source port both ways.
  void ExpectOneRecordedStream(const std::string& path, const std::string& destination) {
    EXPECT_TRUE(WaitUntil([&] { return apps_->AllClosed(); }, 10s)) << "a record left open";
    const auto flows = apps_->Flows();
    ASSERT_EQ(flows.size(), 1u);
    EXPECT_FALSE(flows[0].udp);
    EXPECT_EQ(flows[0].path, path);
    EXPECT_EQ(flows[0].destination, destination);
    const auto [up, down] = apps_->Bytes(flows[0].src_port, false);
    EXPECT_GT(up, 0);
    EXPECT_GT(down, 0);
  }

  // The address the engine's DNS answer gives `name`, asked from the application side.
  std::string FakeAddressOf(const std::string& name) {
    auto got = app_->Exec({"dig", "+short", "+tries=1", "+time=3", "@" + std::string(kDnsAddress),
                           name});
    EXPECT_TRUE(got) << got.error().message();
    return got ? std::string(base::TrimSpace(*got)) : "";
  }

  // curl's own limit decides; the command's bound is a little longer, so a slow transfer
  // fails with curl's message rather than being killed first.
  base::Result<std::string> Curl(const std::string& name, std::uint16_t port,
                                 const std::string& path, std::vector<std::string> extra = {},
                                 std::chrono::seconds limit = 30s) {
    const std::string fake = FakeAddressOf(name);
    const std::string port_text = std::to_string(port);
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", std::to_string(limit.count()),
                                     "--resolve", name + ":" + port_text + ":" + fake,
                                     "http://" + name + ":" + port_text + path};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return app_->Exec(argv, limit + 10s);
  }

  std::string big_;
  std::string proxied_name_;
  std::string proxy_address_;
  std::string far_address_;
  std::string veth_;
  stats::Counters decisions_;
  FlowCounter flows_;
  std::unique_ptr<HttpServer> core_server_;
  std::unique_ptr<HttpServer> far_server_;
  std::unique_ptr<UdpEchoServer> core_echo_;
  std::unique_ptr<UdpEchoServer> far_echo_;
  std::unique_ptr<base::Process> proxy_;
  std::unique_ptr<NetNamespace> far_;
  std::unique_ptr<NetNamespace> app_;
  std::shared_ptr<fakeip::Pool> pool_;
  std::shared_ptr<dialer::Dialer> dialer_;
  base::ManualClock tunnel_clock_;
  std::shared_ptr<tunnel::Tunnel> tunnel_;
  std::shared_ptr<AppRecords> apps_ = std::make_shared<AppRecords>();
  tun::EventLoop loop_;
  std::unique_ptr<tun::DeviceEndpoint> endpoint_;
  std::unique_ptr<tun::Engine> engine_;
};

TEST_F(CoreDataPathTest, DigThroughTheTunnelGetsAFakeAddress) {
  for (const std::string& name : {proxied_name_, std::string(kDirectName)}) {
    SCOPED_TRACE(name);
    const std::string fake = FakeAddressOf(name);
    auto addr = base::ParseAddr(fake);
    ASSERT_TRUE(addr) << "answer: " << fake;
    EXPECT_TRUE(pool_->Contains(*addr)) << fake;
    EXPECT_EQ(pool_->Domain(*addr), name);
    // The same name keeps its address.
    EXPECT_EQ(FakeAddressOf(name), fake);
  }
}

TEST_F(CoreDataPathTest, CurlByNameReachesTheCoreSideThroughTheProxy) {
  auto got = Curl(proxied_name_, core_server_->port(), "/");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "hello from the core side\n");
  // The server's client was the proxy stand-in, not this process.
  EXPECT_THAT(core_server_->Owners(), testing::ElementsAre(HasSubstr("brook-standin")));
  const stats::Snapshot snap = decisions_.Snapshot();
  EXPECT_EQ(snap.Proxy, 1);
  EXPECT_EQ(snap.Direct, 0);
  ExpectOneRecordedStream("tunnel", proxied_name_);
  // The answer that came back through the tunnel is its evidence of life.
  EXPECT_EQ(LastAlive(), NowNanos());
  EXPECT_EQ(LastFail(), 0);
}

TEST_F(CoreDataPathTest, NameRuledDirectReachesTheFarSideWithoutTheProxy) {
  auto got = Curl(kDirectName, far_server_->port(), "/");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "hello from the far side\n");
  // This process dialled it itself, over the veth pair.
  const std::string self = "pid=" + std::to_string(::getpid()) + ",";
  EXPECT_THAT(far_server_->Owners(),
              testing::ElementsAre(testing::AllOf(HasSubstr(self), Not(HasSubstr("brook")))));
  const stats::Snapshot snap = decisions_.Snapshot();
  EXPECT_EQ(snap.Direct, 1);
  EXPECT_EQ(snap.Proxy, 0);
  ExpectOneRecordedStream("direct", kDirectName);
  // Traffic that went direct says nothing about the tunnel.
  EXPECT_EQ(LastAlive(), 0);
}

TEST_F(CoreDataPathTest, DatagramByNameIsEchoedFromTheCoreSideThroughTheProxy) {
  const std::string fake = FakeAddressOf(proxied_name_);
  std::string answer;
  ASSERT_TRUE(app_->RunInside(
      [&] { answer = ExchangeDatagram(fake, core_echo_->port(), "ping through the proxy"); }));
  EXPECT_EQ(answer, "ping through the proxy");
  // The echo server's peer was the proxy stand-in's relay, not this process.
  const auto owners = core_echo_->Owners();
  ASSERT_FALSE(owners.empty());
  EXPECT_THAT(owners, testing::Each(HasSubstr("brook-standin")));
  const stats::Snapshot snap = decisions_.Snapshot();
  EXPECT_EQ(snap.Proxy, 1);
  EXPECT_EQ(snap.Direct, 0);
  const auto flows = apps_->Flows();
  ASSERT_EQ(flows.size(), 1u);
  EXPECT_TRUE(flows[0].udp);
  EXPECT_EQ(flows[0].path, "tunnel");
  EXPECT_EQ(flows[0].destination, proxied_name_);
  const auto [up, down] = apps_->Bytes(flows[0].src_port, true);
  EXPECT_GE(up, 22);
  EXPECT_GE(down, 22);
  EXPECT_EQ(LastAlive(), NowNanos());
}

TEST_F(CoreDataPathTest, FirstWriteLeftUnansweredThroughTheProxyIsAFailureOfRealTraffic) {
  const int silent_fd = ListenOn(ResolveHere(proxied_name_));
  ASSERT_GE(silent_fd, 0);
  const std::uint16_t silent_port = PortOf(silent_fd);
  const std::string fake = FakeAddressOf(proxied_name_);
  int client = -1;
  ASSERT_TRUE(app_->RunInside([&] {
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(silent_port);
    ::inet_pton(AF_INET, fake.c_str(), &to.sin_addr);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  }));
  ASSERT_EQ(::send(client, "hello?", 6, MSG_NOSIGNAL), 6);
  // The stall timer runs on the tunnel's clock from the moment the request went upstream;
  // time moves a second at a time until the failure shows.
  const bool failed = WaitUntil(
      [&] {
        tunnel_clock_.Advance(1s);
        return LastFail() != 0;
      },
      10s);
  EXPECT_TRUE(failed) << "no failure recorded for a request left unanswered";
  EXPECT_EQ(LastAlive(), 0);
  // The listener going away resets the connection the proxy made; the flow ends.
  ::close(silent_fd);
  ::close(client);
  EXPECT_TRUE(WaitUntil([&] { return apps_->AllClosed(); }, 10s));
}

TEST_F(CoreDataPathTest, DatagramToANameRuledDirectIsEchoedFromTheFarSide) {
  const std::string fake = FakeAddressOf(kDirectName);
  std::string answer;
  ASSERT_TRUE(app_->RunInside(
      [&] { answer = ExchangeDatagram(fake, far_echo_->port(), "ping going direct"); }));
  EXPECT_EQ(answer, "ping going direct");
  const std::string self = "pid=" + std::to_string(::getpid()) + ",";
  const auto owners = far_echo_->Owners();
  ASSERT_FALSE(owners.empty());
  EXPECT_THAT(owners, testing::Each(testing::AllOf(HasSubstr(self), Not(HasSubstr("brook")))));
  const stats::Snapshot snap = decisions_.Snapshot();
  EXPECT_EQ(snap.Direct, 1);
  EXPECT_EQ(snap.Proxy, 0);
}

TEST_F(CoreDataPathTest, HundredMegabytesArriveByteExactThroughTheProxy) {
  big_ = RandomBody(100 * 1024 * 1024);
  base::TempDir dir;
  const std::string saved = dir.Join("big.bin");
  // Byte exactness is the point, not speed: a machine busy with other tests may take a minute.
  auto got = Curl(proxied_name_, core_server_->port(), "/big", {"-o", saved}, 90s);
  ASSERT_TRUE(got) << got.error().message();
  auto body = base::ReadFile(saved);
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(body->size(), big_.size());
  EXPECT_TRUE(*body == big_) << "downloaded body differs";
}

// Opens `count` connections to addr:port at once from the calling thread's namespace, sends
// each a request and reads each answer to its end; the answers that came back whole.
int ServeConcurrently(const std::string& address, std::uint16_t port, int count,
                      const std::string& expected_body) {
  struct Client {
    int fd;
    bool sent = false;
    std::string answer;
  };
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
  std::vector<Client> clients;
  for (int i = 0; i < count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    clients.push_back({.fd = fd});
  }
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const auto until = std::chrono::steady_clock::now() + 30s;
  std::size_t open = clients.size();
  int whole = 0;
  while (open > 0 && std::chrono::steady_clock::now() < until) {
    std::vector<pollfd> watched;
    std::vector<Client*> owners;
    for (auto& c : clients) {
      if (c.fd < 0) continue;
      watched.push_back({c.fd, static_cast<short>(c.sent ? POLLIN : POLLOUT), 0});
      owners.push_back(&c);
    }
    if (::poll(watched.data(), watched.size(), 200) <= 0) continue;
    for (std::size_t i = 0; i < watched.size(); ++i) {
      Client& c = *owners[i];
      if (watched[i].revents == 0) continue;
      if (!c.sent) {
        c.sent = ::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                 static_cast<ssize_t>(request.size());
        if (c.sent) continue;
      } else {
        char chunk[4096];
        const ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
        if (n > 0) {
          c.answer.append(chunk, n);
          continue;
        }
        if (n < 0 && errno == EAGAIN) continue;
      }
      whole += c.answer.starts_with("HTTP/1.1 200 OK") && c.answer.ends_with(expected_body);
      ::close(c.fd);
      c.fd = -1;
      --open;
    }
  }
  for (auto& c : clients) {
    if (c.fd >= 0) ::close(c.fd);
  }
  return whole;
}

TEST_F(CoreDataPathTest, ThousandConcurrentConnectionsAreServedAndAllClosed) {
  constexpr int kConnections = 1000;
  const std::string fake = FakeAddressOf(proxied_name_);
  core_server_->RecordOwners(false);
  const int before = OpenFds();
  tun::ReleaseEmptyFlowRegions();
  const std::size_t regions_before = tun::FlowRegionBytes();
  int whole = 0;
  ASSERT_TRUE(app_->RunInside([&] {
    whole = ServeConcurrently(fake, core_server_->port(), kConnections,
                              "hello from the core side\n");
  }));
  EXPECT_EQ(whole, kConnections);
  EXPECT_TRUE(WaitUntil([&] { return flows_.closed == flows_.opened.load(); }, 10s))
      << flows_.opened << " flows opened, " << flows_.closed << " closed";
  EXPECT_EQ(flows_.opened, kConnections);
  EXPECT_TRUE(WaitUntil([&] { return OpenFds() <= before; }, 10s))
      << OpenFds() << " descriptors open, " << before << " before";
  // What the flows held goes back to the system, bar a region or two of longer-lived blocks.
  constexpr std::size_t kKept = 64 * 1024;
  EXPECT_TRUE(WaitUntil([&] { return tun::FlowRegionBytes() <= regions_before + kKept; }, 10s))
      << tun::FlowRegionBytes() << " bytes of flow regions mapped, " << regions_before
      << " before";
}

}  // namespace
}  // namespace trelm
