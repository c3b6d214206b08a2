// The packet engine's bounds under load, end to end: a utun device in a namespace of the
// test's own carries 10.77.0.0/24 into the engine; DNS answers, dials and datagrams are held
// back or flooded, and what the engine keeps (threads, memory, waiting bytes) must stay
// within its fixed bounds while other work goes on.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/routed_utun.h"
#include "support/netns.h"
#include "tun/device_endpoint.h"
#include "tun/engine.h"

namespace trelm {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::NetNamespace;

constexpr char kDnsAddress[] = "10.77.0.53";
constexpr char kFlowAddress[] = "10.77.0.9";

int CountEntries(const char* dir_path) {
  int count = 0;
  DIR* dir = ::opendir(dir_path);
  while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
  ::closedir(dir);
  return count;
}

int Threads() { return CountEntries("/proc/self/task"); }

// Resident memory of this process in KiB.
long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

sockaddr_in Address(const std::string& ip, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
  return addr;
}

// A minimal DNS query (header and one question for "a.test" A IN) with this ID.
std::string Query(std::uint16_t id) {
  std::string q = {static_cast<char>(id >> 8), static_cast<char>(id), 1, 0, 0, 1, 0, 0, 0, 0,
                   0, 0};
  q += std::string("\x01" "a" "\x04" "test" "\x00", 8);
  q += std::string("\x00\x01\x00\x01", 4);
  return q;
}

// A loopback UDP socket bound to a free port, with a receive timeout.
int LoopbackUdp(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = Address("127.0.0.1", 0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  int big = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  return fd;
}

// What the tests hold back: DNS answers and dials wait on it until released or until the
// test ends.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait_for(lock, 10s, [&] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool WaitWaiting(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

class EngineBoundsTest : public testing::Test {
 protected:
  static constexpr int kMtu = 1500;

  void SetUp() override {
    testsupport::SkipUnlessRoot();
    if (IsSkipped()) return;
    udp_echo_ = LoopbackUdp(udp_echo_port_);
    echo_thread_ = std::thread([this] { Echo(); });
    auto ns = NetNamespace::Create();
    ASSERT_TRUE(ns) << ns.error().message();
    ns_ = std::move(*ns);
    auto utun = e2e::OpenRoutedUtun(*ns_, {.mtu = kMtu}, {.routed = {"10.77.0.0/24"}});
    ASSERT_TRUE(utun) << utun.error().message();
    auto endpoint = tun::NewDeviceEndpoint(loop_, tun::UtunDevice(std::move(*utun)), kMtu);
    ASSERT_TRUE(endpoint) << endpoint.error().message();
    endpoint_ = std::move(*endpoint);
    std::vector<tun::Option> options = {
        tun::WithDNS([this](std::span<const std::uint8_t> query) {
          if (slow_dns_) dns_gate_.Wait();
          std::vector<std::uint8_t> answer(query.begin(), query.end());
          if (answer.size() > 2) answer[2] |= 0x80;
          return base::Result<std::vector<std::uint8_t>>(std::move(answer));
        })};
    options.insert(options.end(), extra_options_.begin(), extra_options_.end());
    auto engine = tun::Engine::New(
        *endpoint_,
        [this](const base::Context&, const route::Meta& meta, std::span<const std::byte>) {
          return Dial(meta);
        },
        kMtu, std::move(options));
    ASSERT_TRUE(engine) << engine.error().message();
    engine_ = std::move(*engine);
  }

  void TearDown() override {
    dns_gate_.Open();
    dial_gate_.Open();
    if (engine_) engine_->Close();
    if (endpoint_) endpoint_->Close();
    stop_ = true;
    if (echo_thread_.joinable()) echo_thread_.join();
    if (udp_echo_ >= 0) ::close(udp_echo_);
    for (int fd : held_) ::close(fd);
  }

  // TCP: one end of a socket pair the test keeps; UDP: a socket connected to the echo.
  base::Result<tun::Upstream> Dial(const route::Meta& meta) {
    {
      std::lock_guard lock(mu_);
      dials_.push_back(Clock::now());
    }
    if (hold_dials_) dial_gate_.Wait();
    if (meta.UDP) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in to = Address("127.0.0.1", udp_echo_port_);
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
      return fd;
    }
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
      return base::Fail(base::Errorf("socketpair"));
    }
    std::lock_guard lock(mu_);
    held_.push_back(ends[1]);
    return ends[0];
  }

  // Echoes every datagram on the loopback UDP socket, counting them.
  void Echo() {
    char buffer[65536];
    while (!stop_) {
      pollfd readable{udp_echo_, POLLIN, 0};
      if (::poll(&readable, 1, 50) != 1) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(udp_echo_, buffer, sizeof buffer, 0,
                                   reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      echoed_bytes_ += n;
      ::sendto(udp_echo_, buffer, n, 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  std::vector<Clock::time_point> Dials() {
    std::lock_guard lock(mu_);
    return dials_;
  }

  // Runs fn inside the namespace; the sockets it makes stay usable outside.
  void Inside(const std::function<void()>& fn) { ASSERT_TRUE(ns_->RunInside(fn)); }

  std::vector<tun::Option> extra_options_;
  std::unique_ptr<NetNamespace> ns_;
  tun::EventLoop loop_;
  std::unique_ptr<tun::DeviceEndpoint> endpoint_;
  std::unique_ptr<tun::Engine> engine_;
  Gate dns_gate_;
  Gate dial_gate_;
  std::atomic<bool> slow_dns_{false};
  std::atomic<bool> hold_dials_{false};
  int udp_echo_ = -1;
  std::uint16_t udp_echo_port_ = 0;
  std::atomic<long> echoed_bytes_{0};
  std::atomic<bool> stop_{false};
  std::thread echo_thread_;
  std::mutex mu_;
  std::vector<Clock::time_point> dials_;
  std::vector<int> held_;
};

// Connects a TCP socket from inside the namespace (blocking connect, receive timeout).
int ConnectInside(NetNamespace& ns, const std::string& ip, std::uint16_t port) {
  int fd = -1;
  (void)ns.RunInside([&] {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in to = Address(ip, port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd);
      fd = -1;
    }
  });
  return fd;
}

std::string Framed(const std::string& query) {
  return std::string{static_cast<char>(query.size() >> 8), static_cast<char>(query.size())} +
         query;
}

bool SendAll(int fd, const std::string& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(bytes.size());
}

// Sends one length-framed query on a DNS-over-TCP connection.
bool SendFramed(int fd, const std::string& query) { return SendAll(fd, Framed(query)); }

// Reads `count` length-framed answers; fewer when the connection ends or stays silent first.
std::vector<std::string> ReadFramed(int fd, std::size_t count) {
  std::vector<std::string> answers;
  std::string got;
  char chunk[4096];
  while (answers.size() < count) {
    const std::size_t length =
        got.size() < 2 ? 0 : (std::size_t{std::uint8_t(got[0])} << 8 | std::uint8_t(got[1]));
    if (got.size() >= 2 && got.size() >= 2 + length) {
      answers.push_back(got.substr(2, length));
      got.erase(0, 2 + length);
      continue;
    }
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    got.append(chunk, n);
  }
  return answers;
}

// Reads one length-framed answer; empty when none came.
std::string ReadFramed(int fd) {
  auto answers = ReadFramed(fd, 1);
  return answers.empty() ? "" : answers[0];
}

TEST_F(EngineBoundsTest, DnsOverTcpClientsThatHalfCloseAreAllAnswered) {
  constexpr int kClients = 5;
  int answered = 0;
  for (int i = 0; i < kClients; ++i) {
    const int fd = ConnectInside(*ns_, kDnsAddress, 53);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendFramed(fd, Query(static_cast<std::uint16_t>(100 + i))));
    ::shutdown(fd, SHUT_WR);
    const std::string answer = ReadFramed(fd);
    answered += answer.size() > 2 && std::uint8_t(answer[1]) == 100 + i;
    ::close(fd);
  }
  EXPECT_EQ(answered, kClients);
}

// A query and the start of the next in one write, the rest of it in another: the engine
// finds both queries across what arrived, and answers them in order.
TEST_F(EngineBoundsTest, DnsOverTcpQueriesSharingOrSplitAcrossWritesAreAnsweredInOrder) {
  const int fd = ConnectInside(*ns_, kDnsAddress, 53);
  ASSERT_GE(fd, 0);
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const std::string second = Framed(Query(8));
  ASSERT_TRUE(SendAll(fd, Framed(Query(7)) + second.substr(0, 3)));
  std::this_thread::sleep_for(50ms);  // so the rest arrives as a delivery of its own
  ASSERT_TRUE(SendAll(fd, second.substr(3)));
  const auto answers = ReadFramed(fd, 2);
  ASSERT_EQ(answers.size(), 2u) << "a query was never answered";
  ASSERT_GT(answers[0].size(), 2u);
  ASSERT_GT(answers[1].size(), 2u);
  EXPECT_EQ(std::uint8_t(answers[0][1]), 7);
  EXPECT_EQ(std::uint8_t(answers[1][1]), 8);
  ::close(fd);
}

TEST_F(EngineBoundsTest, UnansweredDnsOverTcpBytesAreHeldToOneWindow) {
  slow_dns_ = true;
  const int fd = ConnectInside(*ns_, kDnsAddress, 53);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendFramed(fd, Query(1)));
  ASSERT_TRUE(dns_gate_.WaitWaiting(1));
  // While the first query waits for its answer, the client streams on; what the engine
  // takes in stops at its window (plus this side's own socket buffers).
  const std::string chunk(64 * 1024, 'x');
  std::size_t accepted = 0;
  const auto until = Clock::now() + 3s;
  while (Clock::now() < until && accepted < (std::size_t{64} << 20)) {
    pollfd writable{fd, POLLOUT, 0};
    if (::poll(&writable, 1, 200) != 1) break;  // the window closed
    const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;
    accepted += static_cast<std::size_t>(n);
  }
  EXPECT_LT(accepted, std::size_t{16} << 20) << "the engine took in every byte sent";
  ::close(fd);
}

TEST_F(EngineBoundsTest, SlowDnsAnswersNeverDelayADial) {
  slow_dns_ = true;
  int client = -1;
  Inside([&] { client = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
  constexpr int kSlowQueries = 48;
  sockaddr_in dns = Address(kDnsAddress, 53);
  for (int i = 0; i < kSlowQueries; ++i) {
    const std::string query = Query(static_cast<std::uint16_t>(i));
    ::sendto(client, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&dns),
             sizeof dns);
  }
  ASSERT_TRUE(dns_gate_.WaitWaiting(4));
  const auto asked = Clock::now();
  const int fd = ConnectInside(*ns_, kFlowAddress, 80);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::send(fd, "GET /", 5, MSG_NOSIGNAL), 5);
  for (int i = 0; i < 100 && Dials().empty(); ++i) std::this_thread::sleep_for(20ms);
  const auto dials = Dials();
  ASSERT_EQ(dials.size(), 1u) << "the connection was never dialled";
  EXPECT_LT(dials[0] - asked, 1s) << "the dial waited behind DNS answers";
  ::close(fd);
  ::close(client);
}

TEST_F(EngineBoundsTest, DatagramsWaitingOnADialAreBoundedInBytes) {
  hold_dials_ = true;
  int client = -1;
  Inside([&] { client = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
  sockaddr_in to = Address(kFlowAddress, 5000);
  const std::string datagram(1400, 'd');
  constexpr int kDatagrams = 64;
  ::sendto(client, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
           sizeof to);
  ASSERT_TRUE(dial_gate_.WaitWaiting(1));
  for (int i = 1; i < kDatagrams; ++i) {
    ::sendto(client, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
             sizeof to);
    if (i % 16 == 0) std::this_thread::sleep_for(20ms);  // the device queue is not flooded
  }
  // The engine has taken in the datagrams once one sent after them comes back.
  std::this_thread::sleep_for(300ms);
  dial_gate_.Open();
  const long most = static_cast<long>(tun::kUdpWaitingBytesPerFlow);
  for (int i = 0; i < 50 && echoed_bytes_ < most; ++i) std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(200ms);
  EXPECT_GT(echoed_bytes_.load(), 0);
  EXPECT_LE(echoed_bytes_.load(), most) << "more bytes waited on the dial than a flow may hold";
  ::close(client);
}

TEST_F(EngineBoundsTest, AnIdleEngineHoldsNoDialOrDnsThreadsAndABurstsThreadsEnd) {
  const int idle = Threads();
  // A burst of dials (UDP flows) and DNS answers, held so that each takes a thread of its own.
  hold_dials_ = true;
  slow_dns_ = true;
  constexpr int kFlows = 6;
  std::vector<int> sockets;
  Inside([&] {
    const std::string payload(64, 'u');
    for (int i = 0; i < kFlows; ++i) {
      const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in flow = Address(kFlowAddress, static_cast<std::uint16_t>(6000 + i));
      ::sendto(udp, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&flow),
               sizeof flow);
      const std::string query = Query(static_cast<std::uint16_t>(i));
      sockaddr_in dns = Address(kDnsAddress, 53);
      ::sendto(udp, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&dns),
               sizeof dns);
      sockets.push_back(udp);
    }
  });
  ASSERT_TRUE(dial_gate_.WaitWaiting(kFlows));
  ASSERT_TRUE(dns_gate_.WaitWaiting(kFlows));
  EXPECT_GE(Threads(), idle + 2 * kFlows);
  dial_gate_.Open();
  dns_gate_.Open();
  // Once the burst is over its threads end on their own...
  const auto until = Clock::now() + 10s;
  while (Threads() > idle && Clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(Threads(), idle) << "threads of the burst still run";
  for (int fd : sockets) ::close(fd);
  // ...and closing the engine finds none left to end.
  engine_->Close();
  EXPECT_EQ(Threads(), idle) << "the idle engine held threads";
}

class EngineFlowLimitTest : public EngineBoundsTest {
 protected:
  static constexpr int kLimit = 8;
  void SetUp() override {
    extra_options_ = {[](tun::EngineSettings& settings) { settings.tcp_flow_limit = kLimit; }};
    EngineBoundsTest::SetUp();
  }
};

TEST_F(EngineFlowLimitTest, ConnectionsPastTheLimitAreResetUntilOthersEnd) {
  std::vector<int> clients;
  for (int i = 0; i < kLimit + 4; ++i) {
    const int fd = ConnectInside(*ns_, kFlowAddress, static_cast<std::uint16_t>(7000 + i));
    if (fd >= 0) {
      ::send(fd, "x", 1, MSG_NOSIGNAL);
      clients.push_back(fd);
    }
  }
  for (int i = 0; i < 100 && Dials().size() < kLimit; ++i) std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Dials().size(), static_cast<std::size_t>(kLimit));
  // One ending makes room for a new one.
  ::close(clients.front());
  clients.erase(clients.begin());
  {
    std::lock_guard lock(mu_);
    ::close(held_.front());  // upstream ends too, so the flow is over
    held_.erase(held_.begin());
  }
  bool dialled = false;
  for (int attempt = 0; attempt < 20 && !dialled; ++attempt) {
    const int fd = ConnectInside(*ns_, kFlowAddress, 7100);
    if (fd >= 0) {
      ::send(fd, "x", 1, MSG_NOSIGNAL);
      clients.push_back(fd);
    }
    for (int i = 0; i < 10 && !dialled; ++i) {
      std::this_thread::sleep_for(20ms);
      dialled = Dials().size() > static_cast<std::size_t>(kLimit);
    }
  }
  EXPECT_TRUE(dialled);
  for (int fd : clients) ::close(fd);
}

TEST_F(EngineBoundsTest, FloodOfDnsUdpFlowsAndTcpDnsClientsKeepsThreadsAndMemoryBounded) {
  // Warm up: the engine's pools and the stack have started before counting.
  {
    const int fd = ConnectInside(*ns_, kDnsAddress, 53);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendFramed(fd, Query(1)));
    EXPECT_FALSE(ReadFramed(fd).empty());
    ::close(fd);
  }
  const int threads_before = Threads();
  const long resident_before = ResidentKiB();
  slow_dns_ = true;

  std::vector<int> sockets;
  Inside([&] {
    // Many UDP flows, one per destination port.
    const std::string payload(512, 'u');
    for (int port = 6000; port < 6300; ++port) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockets.push_back(fd);
      sockaddr_in to = Address(kFlowAddress, static_cast<std::uint16_t>(port));
      ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to),
               sizeof to);
    }
    // Many DNS datagrams, from many source ports.
    sockaddr_in dns = Address(kDnsAddress, 53);
    for (int s = 0; s < 50; ++s) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockets.push_back(fd);
      for (int i = 0; i < 40; ++i) {
        const std::string query = Query(static_cast<std::uint16_t>(s * 40 + i));
        ::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&dns),
                 sizeof dns);
      }
    }
    // Many DNS-over-TCP clients, each with a query the slow answers hold.
    for (int i = 0; i < 150; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      timeval limit{2, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      sockaddr_in to = Address(kDnsAddress, 53);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        SendFramed(fd, Query(static_cast<std::uint16_t>(i)));
      }
      sockets.push_back(fd);
    }
  });
  ASSERT_TRUE(dns_gate_.WaitWaiting(static_cast<int>(tun::kDnsThreads)));
  int most_threads = 0;
  for (int i = 0; i < 50; ++i) {
    most_threads = std::max(most_threads, Threads());
    std::this_thread::sleep_for(20ms);
  }
  const long resident_during = ResidentKiB();
  // The UDP flows were dialled and relayed while DNS answers were held.
  EXPECT_GE(Dials().size(), 250u);
  // The pools' threads start as the flood needs them, never one per flow.
  EXPECT_LE(most_threads,
            threads_before + static_cast<int>(tun::kDialThreads + tun::kDnsThreads))
      << "threads grew with the flood";
  EXPECT_LT(resident_during - resident_before, 64 * 1024) << "KiB resident grew with the flood";
  dns_gate_.Open();
  for (int fd : sockets) ::close(fd);
}

}  // namespace
}  // namespace trelm
