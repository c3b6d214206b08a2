// The packet engine end to end: a utun device in a namespace of the test's own carries
// 10.77.0.0/24 into the user-space stack, whose dial hook connects every flow to an HTTP
// server on this process's loopback. curl inside the namespace must get through, byte-exact
// in both directions.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/file.h"
#include "base/log.h"
#include "base/thread.h"
#include "e2e/routed_utun.h"
#include "e2e/test_data.h"
#include "support/netns.h"
#include "tun/device_endpoint.h"
#include "tun/engine.h"

namespace trelm {
namespace {

using testsupport::NetNamespace;

// Serves, per connection: GET /big -> a fixed body; POST -> the SHA-256 hex of the body;
// anything else -> "hello from upstream\n".
class LoopbackHttpServer {
 public:
  // Binds to port 0, so the kernel picks a free port, then reads the choice back with getsockname.
  // The acceptor starts last, once fd_ and port_ are set, and a client that connects before its
  // first poll waits in the listen backlog.
  explicit LoopbackHttpServer(std::string big) : big_(std::move(big)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  // The order matters: once the acceptor is joined nothing appends to handlers_, so the loop can
  // walk it without a lock. The listening socket is closed only after that, since AcceptLoop polls
  // it until it ends. A handler still waiting for bytes delays the join until its receive timeout.
  ~LoopbackHttpServer() {
    stop_ = true;
    acceptor_.join();
    for (auto& t : handlers_) t.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void AcceptLoop() {
    while (!stop_) {
      pollfd watched{fd_, POLLIN, 0};
      // The 100 ms limit is what lets the loop notice stop_: a bare accept would block the
      // destructor's join until another client came.
      if (::poll(&watched, 1, 100) != 1) continue;
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      handlers_.emplace_back([this, conn] { Serve(conn); });
    }
  }

  void Serve(int conn) {
    // Turns a stalled client into a failed recv after 20 seconds, so the handler closes the
    // connection and its thread can be joined.
    timeval limit{20, 0};
    ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string data;
    char chunk[65536];
    std::size_t head_end;
    // Searches all of the data again after each read, because the blank line that ends the headers
    // may be split between two reads.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t got = ::recv(conn, chunk, sizeof chunk, 0);
      if (got <= 0) return Close(conn);
      data.append(chunk, got);
    }
    const std::string head = data.substr(0, head_end);
    // The last read of the headers may already hold the start of the body; those bytes must be
    // kept, or the loop below would wait for bytes that have already come.
    std::string body = data.substr(head_end + 4);
    std::string reply;
    if (head.starts_with("POST")) {
      const auto at = head.find("Content-Length: ");
      // 16 is the length of "Content-Length: ", and stoul stops at the carriage return after the
      // digits. The match is case-sensitive, and a POST without the header counts as having an
      // empty body.
      const std::size_t want = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
      while (body.size() < want) {
        const ssize_t got = ::recv(conn, chunk, sizeof chunk, 0);
        if (got <= 0) return Close(conn);
        body.append(chunk, got);
      }
      reply = base::Sha256Hex(body);
    } else if (head.starts_with("GET /big")) {
      reply = big_;
    } else {
      reply = "hello from upstream\n";
    }
    const std::string out = "HTTP/1.1 200 OK\r\nContent-Length: " +
                            std::to_string(reply.size()) + "\r\nConnection: close\r\n\r\n" +
                            reply;
    // One send may take only part of a large reply, so the loop goes on from the first unsent
    // byte. MSG_NOSIGNAL makes a client that has left an error here instead of a SIGPIPE that
    // would end the test process.
    for (std::size_t sent = 0; sent < out.size();) {
      const ssize_t n = ::send(conn, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += n;
    }
    Close(conn);
  }
  static void Close(int conn) { ::close(conn); }

  std::string big_;
  int fd_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  // Appended to by the acceptor thread alone and read by the destructor after joining it, hence no
  // mutex.
  std::vector<std::thread> handlers_;
};

// A query turned into its own answer: the response bit set and the name reported missing.
// Too short to be a DNS message: an error, as a responder that cannot parse it.
base::Result<std::vector<std::uint8_t>> NxdomainFor(std::span<const std::uint8_t> query) {
  // A DNS header is 12 bytes, so this check also covers the writes to bytes 2 and 3 below.
  if (query.size() < 12) return base::Fail(base::Errorf("not a DNS message"));
  std::vector<std::uint8_t> answer(query.begin(), query.end());
  // The ID and the question stay as they were, which lets the client match the answer to its
  // query. With flag bytes 0x01 0x20, this line gives 0x81 and the next gives 0x23: the upper four
  // bits are kept and the response code becomes 3, NXDOMAIN.
  answer[2] |= 0x80;
  answer[3] = static_cast<std::uint8_t>((answer[3] & 0xf0) | 3);
  return answer;
}

// Answers every datagram on loopback with NxdomainFor of it.
class LoopbackUdpReflector {
 public:
  LoopbackUdpReflector() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, after port_ is known. The loop polls with the same 100 ms limit as the HTTP
    // server, so that stop_ is seen without a datagram having to arrive.
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd watched{fd_, POLLIN, 0};
        if (::poll(&watched, 1, 100) != 1) continue;
        std::uint8_t buffer[2048];
        sockaddr_in peer{};
        // recvfrom overwrites this with the sender's address length, so it is set afresh for each
        // datagram.
        socklen_t peer_len = sizeof peer;
        const ssize_t got = ::recvfrom(fd_, buffer, sizeof buffer, 0,
                                       reinterpret_cast<sockaddr*>(&peer), &peer_len);
        if (got <= 0) continue;
        auto answer = NxdomainFor(std::span(buffer, got));
        // A datagram too short for a DNS header gets no reply, so its sender sees silence.
        if (!answer) continue;
        ::sendto(fd_, answer->data(), answer->size(), 0, reinterpret_cast<sockaddr*>(&peer),
                 peer_len);
      }
    });
  }
  ~LoopbackUdpReflector() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

using e2e::RandomBody;

// Each test gets its own namespace, device and engine. Dial records every flow it is asked for and
// picks the upstream by port; the tests then compare what the client in the namespace saw with
// dialed_, initial_ and dns_queries_. What Dial and its helpers append to is guarded by mu_.
class TunEngineTest : public testing::Test {
 protected:
  static constexpr int kMtu = 1500;
  static constexpr std::uint16_t kBannerPort = 25;
  static constexpr std::uint16_t kAnswerAtEndPort = 7;
  static constexpr std::uint16_t kSilentUdpPort = 9;

  void SetUp() override {
    testsupport::SkipUnlessRoot();
    // A skip raised inside the helper returns only from the helper, so SetUp has to stop here
    // itself.
    if (IsSkipped()) return;
    auto ns = NetNamespace::Create();
    ASSERT_TRUE(ns) << ns.error().message();
    ns_ = std::move(*ns);
    auto utun = e2e::OpenRoutedUtun(*ns_, {.mtu = kMtu, .offload = true}, {.routed = {"10.77.0.0/24"}});
    ASSERT_TRUE(utun) << utun.error().message();
    // Taken now because the device is moved into the endpoint further down, while the ip commands
    // still need its name.
    const std::string name = (*utun)->name();
    // "nodad" skips duplicate address detection, so the address can be used at once and not only
    // after a delay.
    ASSERT_TRUE(ns_->Exec({"ip", "-6", "addr", "add", "fd00:77::1/128", "dev", name, "nodad"}));
    ASSERT_TRUE(ns_->Exec({"ip", "-6", "route", "add", "fd77::/64", "dev", name}));

    auto endpoint = tun::NewDeviceEndpoint(loop_, tun::UtunDevice(std::move(*utun)), kMtu);
    ASSERT_TRUE(endpoint) << endpoint.error().message();
    endpoint_ = std::move(*endpoint);
    auto engine = tun::Engine::New(*endpoint_, [this](const base::Context&,
                                                      const route::Meta& meta,
                                                      std::span<const std::byte> initial) {
      return Dial(meta, initial);
    }, kMtu, Options());
    ASSERT_TRUE(engine) << engine.error().message();
    engine_ = std::move(*engine);
  }

  // Called while SetUp builds the engine, so a derived fixture must fill extra_options_ in its
  // constructor; later changes have no effect. The extras come after the DNS option.
  std::vector<tun::Option> Options() {
    std::vector<tun::Option> options = {
        tun::WithDNS([this](std::span<const std::uint8_t> query) {
          dns_queries_++;
          return NxdomainFor(query);
        })};
    options.insert(options.end(), extra_options_.begin(), extra_options_.end());
    return options;
  }

  // The engine goes first because it was built on the endpoint. Both may be null when SetUp
  // skipped or failed. The silent peers are closed last, so a flow still open does not see its
  // upstream vanish.
  void TearDown() override {
    if (engine_) engine_->Close();
    if (endpoint_) endpoint_->Close();
    for (int fd : silent_peers_) ::close(fd);
  }

  base::Result<int> Dial(const route::Meta& meta, std::span<const std::byte> initial) {
    {
      // The lock must end with this block: AnswerAtEndUpstream and SilentUdpUpstream lock mu_
      // again, and std::mutex is not recursive, so holding it would deadlock.
      std::lock_guard lock(mu_);
      dialed_.push_back(meta);
      initial_.emplace_back(reinterpret_cast<const char*>(initial.data()), initial.size());
    }
    if (meta.Port == kBannerPort) return BannerUpstream();
    if (meta.Port == kAnswerAtEndPort) return AnswerAtEndUpstream();
    if (meta.UDP && meta.Port == kSilentUdpPort) return SilentUdpUpstream();
    const int fd = ::socket(AF_INET, (meta.UDP ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(meta.UDP ? reflector_.port() : server_.port());
    // For UDP, connect sends nothing; it fixes the peer, so that the descriptor can be used with
    // plain send and recv like a stream.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return base::Fail(base::Errorf("connect upstream"));
    }
    return fd;
  }

  // An upstream that speaks first and then closes: one end of a socket pair whose other
  // end has already written the banner.
  static base::Result<int> BannerUpstream() {
    // The banner waits in the socket buffer after the writing end is closed, so the engine reads
    // all of it and then the end of the stream. No thread is needed.
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
      return base::Fail(base::Errorf("socketpair"));
    }
    const std::string banner = "220 ready\n";
    ::send(ends[1], banner.data(), banner.size(), MSG_NOSIGNAL);
    ::close(ends[1]);
    return ends[0];
  }

  // An upstream that answers only once the client's stream has ended: it sends back
  // "got " and everything it read, then closes.
  base::Result<int> AnswerAtEndUpstream() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
      return base::Fail(base::Errorf("socketpair"));
    }
    std::lock_guard lock(mu_);
    // The recv loop ends only when the other end of the pair is shut down for writing or closed,
    // so an answer shows that the client's half-close was carried through the engine.
    peers_.emplace_back([fd = ends[1]] {
      std::string got = "got ";
      char chunk[4096];
      ssize_t n;
      while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0) got.append(chunk, n);
      ::send(fd, got.data(), got.size(), MSG_NOSIGNAL);
      ::close(fd);
    });
    return ends[0];
  }

  // A datagram upstream that never answers; its other end stays open until the test ends.
  base::Result<int> SilentUdpUpstream() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, ends) != 0) {
      return base::Fail(base::Errorf("socketpair"));
    }
    std::lock_guard lock(mu_);
    // Kept open because closing it would make the flow's sends fail, which is not the same as an
    // upstream that stays silent.
    silent_peers_.push_back(ends[1]);
    return ends[0];
  }

  base::Result<std::string> Curl(std::vector<std::string> args) {
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "30"};
    argv.insert(argv.end(), args.begin(), args.end());
    return ns_->Exec(argv);
  }

  // Must stay above server_, whose initializer reads it; members are initialized in the order they
  // are declared.
  const std::string big_ = RandomBody(10 * 1024 * 1024);
  LoopbackHttpServer server_{big_};
  LoopbackUdpReflector reflector_;
  std::atomic<int> dns_queries_{0};
  // Filled by the constructors of derived fixtures and read once, by Options.
  std::vector<tun::Option> extra_options_;
  std::vector<base::Thread> peers_;
  std::vector<int> silent_peers_;
  // Declared before endpoint_ and engine_, so it is destroyed after them.
  tun::EventLoop loop_;
  std::unique_ptr<NetNamespace> ns_;
  std::unique_ptr<tun::DeviceEndpoint> endpoint_;
  std::unique_ptr<tun::Engine> engine_;
  // This and the records below are destroyed before engine_, though the dial hook uses them;
  // closing the engine in TearDown therefore must not be left to its destructor.
  std::mutex mu_;
  std::vector<route::Meta> dialed_;
  std::vector<std::string> initial_;
};

TEST_F(TunEngineTest, CurlReachesUpstreamThroughTheStack) {
  auto got = Curl({"http://10.77.0.5:80/"});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "hello from upstream\n");
  std::lock_guard lock(mu_);
  ASSERT_EQ(dialed_.size(), 1u);
  EXPECT_EQ(dialed_[0].IP.String(), "10.77.0.5");
  EXPECT_EQ(dialed_[0].Port, 80);
  EXPECT_FALSE(dialed_[0].UDP);
  EXPECT_NE(dialed_[0].SrcPort, 0);
  // The request's first bytes reach the dialer for sniffing.
  EXPECT_TRUE(initial_[0].starts_with("GET / HTTP/1.1\r\nHost: 10.77.0.5\r\n")) << initial_[0];
}

TEST_F(TunEngineTest, CurlReachesUpstreamOverIpv6) {
  // "-g" turns off curl's URL globbing, which would otherwise treat the brackets of the IPv6
  // address as a pattern.
  auto got = Curl({"-g", "http://[fd77::5]:8080/"});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "hello from upstream\n");
  std::lock_guard lock(mu_);
  ASSERT_EQ(dialed_.size(), 1u);
  EXPECT_EQ(dialed_[0].IP.String(), "fd77::5");
  EXPECT_EQ(dialed_[0].Port, 8080);
}

// The client opens the connection and sends nothing, so the engine has no first bytes to pass on.
// It must dial all the same, or the banner would never come; cat ends when the upstream's close
// reaches it.
TEST_F(TunEngineTest, SilentClientIsDialledWithNoInitialBytesAfterTheWait) {
  const auto started = std::chrono::steady_clock::now();
  auto got = ns_->Exec({"timeout", "10", "bash", "-c",
                        "exec 3<>/dev/tcp/10.77.0.25/25 && cat <&3"});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "220 ready\n");
  EXPECT_GE(took, tun::kInitialReadWait);
  std::lock_guard lock(mu_);
  ASSERT_EQ(dialed_.size(), 1u);
  EXPECT_TRUE(initial_[0].empty());
}

// A single try keeps the query counts exact, as dig would otherwise resend. Callers' arguments
// come last, so their "+time=1" overrides the three seconds here.
base::Result<std::string> Dig(NetNamespace& ns, std::vector<std::string> args) {
  std::vector<std::string> argv = {"dig", "+tries=1", "+time=3", "example.com"};
  argv.insert(argv.end(), args.begin(), args.end());
  return ns.Exec(argv);
}

TEST_F(TunEngineTest, PortFiftyThreeIsAnsweredByTheResponderOverUdpAndTcp) {
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{"@10.77.0.53"}, {"+tcp", "@10.77.0.1"}}) {
    SCOPED_TRACE(extra.back());
    auto got = Dig(*ns_, extra);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_NE(got->find("status: NXDOMAIN"), std::string::npos) << *got;
  }
  EXPECT_EQ(dns_queries_, 2);
  std::lock_guard lock(mu_);
  // Queries to port 53 are answered by the WithDNS hook whatever address they go to, and never
  // become flows.
  EXPECT_TRUE(dialed_.empty());
}

TEST_F(TunEngineTest, UdpFlowIsDialledAndRelayedBothWays) {
  auto got = Dig(*ns_, {"-p", "5353", "@10.77.0.7"});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_NE(got->find("status: NXDOMAIN"), std::string::npos) << *got;
  // The reflector gives the same NXDOMAIN as the DNS hook, so this count is what proves that the
  // answer came through the dialled flow.
  EXPECT_EQ(dns_queries_, 0);
  std::lock_guard lock(mu_);
  ASSERT_EQ(dialed_.size(), 1u);
  EXPECT_TRUE(dialed_[0].UDP);
  EXPECT_EQ(dialed_[0].IP.String(), "10.77.0.7");
  EXPECT_EQ(dialed_[0].Port, 5353);
  EXPECT_TRUE(initial_[0].empty());
}

TEST_F(TunEngineTest, TenMegabytesArriveByteExactBothWays) {
  auto down = Curl({"http://10.77.0.5:80/big", "-o", "-"});
  ASSERT_TRUE(down) << down.error().message();
  EXPECT_EQ(down->size(), big_.size());
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both ten-megabyte bodies on a
  // mismatch.
  EXPECT_TRUE(*down == big_) << "downloaded body differs";

  base::TempDir dir;
  const std::string upload = dir.Join("upload.bin");
  ASSERT_TRUE(base::WriteFileAtomic(upload, big_, {}));
  auto up = Curl({"--data-binary", "@" + upload, "http://10.77.0.9:8080/sum"});
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(*up, base::Sha256Hex(big_));
}

// Counts what the engine reports; waits for the relay's end.
class RecordingCounter final : public tun::ConnCounter {
 public:
  void ConnOpen() override { Change([&] { opened++; }); }
  void ConnClose() override { Change([&] { closed++; }); }
  void AddUp(std::int64_t n) override { Change([&] { up += n; }); }
  void AddDown(std::int64_t n) override { Change([&] { down += n; }); }
  // Returns false if fewer than `count` relays have closed after five seconds. It takes mu itself,
  // so the caller must not hold it.
  bool WaitClosed(int count) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return closed >= count; });
  }

  // Public so that a test can hold it while reading several counts together.
  std::mutex mu;
  std::condition_variable cv;
  int opened = 0;
  int closed = 0;
  std::int64_t up = 0;
  std::int64_t down = 0;

 private:
  // Every update goes through here, so that a count changes under the lock and a waiting
  // WaitClosed is woken to check it again.
  template <typename F>
  void Change(F f) {
    std::lock_guard lock(mu);
    f();
    cv.notify_all();
  }
};

class TunEngineCountedTest : public TunEngineTest {
 protected:
  // counter_ is already constructed when this body runs, so its address is valid. It is destroyed
  // before the base's engine_, which is why the engine has to be closed by then.
  TunEngineCountedTest() { extra_options_ = {tun::WithStats(&counter_)}; }
  RecordingCounter counter_;
};

// Connects from inside the namespace, sends `request`, half-closes and reads to the end.
std::string HalfCloseExchange(NetNamespace& ns, const std::string& request) {
  std::string reply;
  // A failed ASSERT inside the lambda leaves only the lambda; the function then returns an empty
  // reply, which the caller's comparison reports.
  EXPECT_TRUE(ns.RunInside([&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(7);
    ::inet_pton(AF_INET, "10.77.0.5", &addr.sin_addr);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    // Ends only the sending direction. Without it the upstream would go on waiting for input, and
    // the recv below would time out.
    ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
    char chunk[4096];
    ssize_t n;
    while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0) reply.append(chunk, n);
    ::close(fd);
  }));
  return reply;
}

TEST_F(TunEngineCountedTest, HalfClosedClientStillReceivesAndBytesAreCountedOnce) {
  EXPECT_EQ(HalfCloseExchange(*ns_, "ping"), "got ping");
  // The client can see the end before the engine reports the close, so the counts are read only
  // after this wait.
  ASSERT_TRUE(counter_.WaitClosed(1));
  std::lock_guard lock(counter_.mu);
  EXPECT_EQ(counter_.opened, 1);
  EXPECT_EQ(counter_.closed, 1);
  // "ping" was the initial read and still counts once, when it went upstream.
  EXPECT_EQ(counter_.up, 4);
  // "got ping" is 8 bytes; the 4 above are "ping" alone.
  EXPECT_EQ(counter_.down, 8);
}

class TunEngineShortIdleTest : public TunEngineTest {
 protected:
  static constexpr auto kUnreplied = std::chrono::milliseconds(300);
  TunEngineShortIdleTest() {
    // An option is a callable that edits the engine's settings, so a lambda can set a field
    // directly.
    extra_options_ = {[](tun::EngineSettings& settings) {
      settings.udp_unreplied_idle = kUnreplied;
    }};
  }
};

TEST_F(TunEngineShortIdleTest, UnansweredUdpFlowEndsAfterTheUnrepliedIdle) {
  // Same source port both times; each dig waits a full second for an answer that never
  // comes, longer than the unreplied idle, so the second query opens a new flow.
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(Dig(*ns_, {"+time=1", "-b", "0.0.0.0#40009", "-p", "9", "@10.77.0.7"}));
  }
  std::lock_guard lock(mu_);
  // A single entry would mean that the second query had joined the first flow.
  ASSERT_EQ(dialed_.size(), 2u);
  EXPECT_EQ(dialed_[0].SrcPort, 40009);
  EXPECT_EQ(dialed_[1].SrcPort, 40009);
}

class TunEngineUdpLimitTest : public TunEngineTest {
 protected:
  TunEngineUdpLimitTest() {
    extra_options_ = {[](tun::EngineSettings& settings) { settings.udp_flow_limit = 2; }};
  }
};

// The flows to 6001 and 6002 are answered but stay open, filling both places. The next two get
// neither an answer nor a dial, and ElementsAre accepts exactly one message for the two drops.
TEST_F(TunEngineUdpLimitTest, FlowsBeyondTheLimitAreDroppedAndLoggedOnce) {
  base::LogCapture log;
  for (const char* port : {"6001", "6002"}) {
    auto got = Dig(*ns_, {"-p", port, "@10.77.0.7"});
    ASSERT_TRUE(got) << got.error().message();
  }
  for (const char* port : {"6003", "6004"}) {
    EXPECT_FALSE(Dig(*ns_, {"+time=1", "-p", port, "@10.77.0.7"})) << "flow got through";
  }
  EXPECT_THAT(log.Messages(),
              testing::ElementsAre("tun: 2 UDP flows are open at once; new UDP flows are "
                                   "dropped until some end (this keeps the machine's own UDP "
                                   "ports from running out)"));
  std::lock_guard lock(mu_);
  EXPECT_EQ(dialed_.size(), 2u);
}

}  // namespace
}  // namespace trelm
