/*
 * Runs the engine's dial through a real dialer and router against loopback sockets. A test binds a
 * port, dials it through LoopbackDialer, and checks the form in which the connection comes back.
 * The wrap flag picks that form: a plain socket connection can give up its descriptor, while
 * WrappedConn cannot, which refuses a stream and turns datagrams into a peer. WrappedConn records
 * its closing in static state shared between tests, so a test that waits for the close must call
 * Reset before it dials.
 */
#include "supervisor/dataplane/engine_dial.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "hostnet/socket_conn.h"
#include "route/cidr_set.h"
#include "route/router.h"

namespace trelm::supervisor {
namespace {

using namespace std::chrono_literals;

// A connection with no socket to adopt (as a SOCKS5 UDP association): it forwards reads and
// writes to a plain one, offers its descriptor only to wait on, and tells when it was closed.
class WrappedConn final : public hostnet::Conn {
 public:
  explicit WrappedConn(std::unique_ptr<hostnet::Conn> inner) : inner_(std::move(inner)) {}
  // Lends the descriptor for waiting. ReleaseFd is not forwarded, and that is what leaves
  // AdoptConn without a socket to take.
  int ReadableFd() const override { return inner_->ReadableFd(); }
  base::Result<std::size_t> Read(std::span<std::byte> buffer) override {
    return inner_->Read(buffer);
  }
  base::Result<std::size_t> Write(std::span<const std::byte> data) override {
    return inner_->Write(data);
  }
  // The flag is set under the lock before the waiters are woken, so WaitClosed cannot miss the
  // change between its check and its wait.
  base::Status Close() override {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    return inner_->Close();
  }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  base::Status SetDeadline(Deadline d) override { return inner_->SetDeadline(d); }
  base::Status SetReadDeadline(Deadline d) override { return inner_->SetReadDeadline(d); }
  base::Status SetWriteDeadline(Deadline d) override { return inner_->SetWriteDeadline(d); }

  // Static because the tests hand the connection over inside the dialer and keep no pointer to it.
  // The predicate also covers a close that came before the wait, and the limit turns a missing
  // close into a failure after five seconds.
  static bool WaitClosed() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [] { return closed_; });
  }
  static void Reset() {
    std::lock_guard lock(mu_);
    closed_ = false;
  }

 private:
  std::unique_ptr<hostnet::Conn> inner_;
  static inline std::mutex mu_;
  static inline std::condition_variable cv_;
  static inline bool closed_ = false;
};

// The direct dialer of the tests: a real loopback socket, wrapped or handed out as is.
class LoopbackDialer final : public hostnet::ContextDialer {
 public:
  explicit LoopbackDialer(bool wrap) : wrap_(wrap) {}
  base::Result<std::unique_ptr<hostnet::Conn>> DialContext(
      const base::Context&, std::string_view network, std::string_view address) const override {
    const bool udp = network.starts_with("udp");
    const int fd = ::socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    // Only the port is taken from the address, from behind the last colon; the host is replaced by
    // loopback below.
    const std::string port(address.substr(address.rfind(':') + 1));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
    // For a datagram socket this exchanges no packets; it only fixes the peer, so that later
    // writes need no address. On failure the descriptor is closed by hand, since nothing owns it
    // yet.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return base::Fail(base::Errorf("connect {}", address));
    }
    // From here on the descriptor is owned, so the error return below needs no close.
    auto conn = hostnet::SocketConn::Adopt(hostnet::Socket(fd));
    if (!conn) return base::Fail(conn.error());
    if (!wrap_) return std::unique_ptr<hostnet::Conn>(std::move(*conn));
    return std::unique_ptr<hostnet::Conn>(std::make_unique<WrappedConn>(std::move(*conn)));
  }

 private:
  bool wrap_;
};

// A loopback socket of `type` bound to a free port; TCP ones listen.
int Bound(int type, std::uint16_t& port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  // The port stays zero, which lets the kernel pick a free one; getsockname then reads back which
  // one it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (type == SOCK_STREAM) ::listen(fd, 4);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  // Limits a blocking receive on this socket to five seconds, so a lost datagram fails the test
  // and does not hang it.
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

class RecordingApps final : public dialer::AppRecorder {
 public:
  std::uint64_t Record(std::uint16_t, bool, std::string_view, std::string_view,
                       std::string_view, std::string_view) override {
    // Counts up before returning, so the first record gets the id 1 and not 0.
    return ++recorded;
  }
  void ConnClosed(std::uint64_t) override { ++closed; }
  std::atomic<int> recorded{0};
  std::atomic<int> closed{0};
};

// The private range sends loopback flows to the direct dialer, so no proxy transport has to be
// set. The returned function shares ownership of the dialer, which therefore outlives this call.
tun::DialFunc HookDialingLoopbackDirect(bool wrap,
                                        std::shared_ptr<RecordingApps> apps = nullptr) {
  auto dialer = std::make_shared<dialer::Dialer>();
  dialer->Direct = std::make_shared<LoopbackDialer>(wrap);
  dialer->UDPMode = "direct-realtime";
  dialer->AppRecorder = std::move(apps);
  auto router = std::make_shared<route::Router>();
  router->PrivateDirect = std::make_shared<route::CIDRSet>(route::NewCIDRSet({"127.0.0.0/8"}));
  dialer->SetRouter(router);
  return EngineDial(dialer);
}

route::Meta LoopbackFlow(std::uint16_t port, bool udp) {
  return {.IP = *base::ParseAddr("127.0.0.1"), .Port = port, .UDP = udp};
}

TEST(EngineDialTest, RecordedStreamHandsItsSocketOverAndIsClosedWithTheFlow) {
  auto apps = std::make_shared<RecordingApps>();
  std::uint16_t port = 0;
  const int listener = Bound(SOCK_STREAM, port);
  // The kernel completes the connection from the listener's backlog, so one thread can dial first
  // and accept afterwards.
  auto upstream = HookDialingLoopbackDirect(false, apps)(base::Context::Background(),
                                                          LoopbackFlow(port, false), {});
  ASSERT_TRUE(upstream) << upstream.error().message();
  const int fd = upstream->fd();
  ASSERT_GE(fd, 0);
  const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  // The bytes go straight through the descriptor, past the connection object. That is why the
  // engine has to report them through the hooks, as Sent does below.
  ASSERT_EQ(::send(fd, "hi", 2, MSG_NOSIGNAL), 2);
  char got[2];
  // A stream may deliver the two bytes separately, so the receive waits for both.
  ASSERT_EQ(::recv(accepted, got, sizeof got, MSG_WAITALL), 2);
  EXPECT_EQ(std::string(got, 2), "hi");
  EXPECT_EQ(apps->recorded, 1);
  auto hooks = upstream->TakeHooks();
  ASSERT_TRUE(hooks);
  hooks->Sent(2);
  EXPECT_EQ(apps->closed, 0) << "the connection stays open while the flow relays";
  // Dropping the hooks destroys the connection behind them; its close reaches the recorder, whose
  // count goes from 0 to 1.
  hooks.reset();
  EXPECT_EQ(apps->closed, 1);
  for (int open : {accepted, listener}) ::close(open);
}

TEST(EngineDialTest, StreamWithoutASocketFailsTheDialAndIsClosed) {
  WrappedConn::Reset();
  std::uint16_t port = 0;
  const int listener = Bound(SOCK_STREAM, port);
  auto upstream = HookDialingLoopbackDirect(true)(base::Context::Background(),
                                                  LoopbackFlow(port, false), {});
  ASSERT_FALSE(upstream);
  EXPECT_TRUE(base::Is(upstream.error(), ErrNoSocketToAdopt)) << upstream.error().message();
  // The whole text is compared, so both the destination in front and the sentinel's own words must
  // be there.
  EXPECT_EQ(upstream.error().message(), "dial 127.0.0.1:" + std::to_string(port) + ": " +
                                            std::string(ErrNoSocketToAdopt.text()));
  // The refused connection was never returned to the test, so this close must have come from the
  // dial itself.
  EXPECT_TRUE(WrappedConn::WaitClosed());
  ::close(listener);
}

TEST(EngineDialTest, DatagramsWithoutASocketAreAPeerThatNeverBlocks) {
  WrappedConn::Reset();
  std::uint16_t port = 0;
  const int far = Bound(SOCK_DGRAM, port);
  auto upstream = HookDialingLoopbackDirect(true)(base::Context::Background(),
                                                  LoopbackFlow(port, true), {});
  ASSERT_TRUE(upstream) << upstream.error().message();
  // A negative descriptor tells the engine that this upstream has no socket to adopt and carries a
  // peer instead.
  EXPECT_LT(upstream->fd(), 0);
  auto peer = upstream->TakePeer();
  ASSERT_TRUE(peer);

  // Nothing waiting: an answer at once, not a wait.
  std::array<std::byte, 256> buffer{};
  auto none = peer->TryReceive(buffer);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(*none);

  // Out: one datagram each, boundaries kept.
  for (const std::string datagram : {"first", "second datagram"}) {
    // Two checks in one: the send had no error, and the datagram was really taken rather than put
    // off.
    auto sent = peer->Send(std::as_bytes(std::span(datagram)));
    ASSERT_TRUE(sent && *sent);
  }
  char raw[256];
  sockaddr_in from{};
  socklen_t from_len = sizeof from;
  // The buffer has room for both datagrams, so if they were merged this would return 20 bytes and
  // not 5. The sender's address is kept because the far socket is not connected and needs it for
  // the answer.
  ASSERT_EQ(::recvfrom(far, raw, sizeof raw, 0, reinterpret_cast<sockaddr*>(&from), &from_len),
            5);
  EXPECT_EQ(std::string(raw, 5), "first");
  ASSERT_EQ(::recv(far, raw, sizeof raw, 0), 15);

  // Back: readable, then one datagram.
  ASSERT_EQ(::sendto(far, "answer", 6, 0, reinterpret_cast<sockaddr*>(&from), from_len), 6);
  // Waits on the lent descriptor as the event loop would. Once it is readable, TryReceive must
  // return the datagram and not an empty result.
  pollfd readable{peer->ReadableFd(), POLLIN, 0};
  ASSERT_EQ(::poll(&readable, 1, 5000), 1);
  auto answer = peer->TryReceive(buffer);
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), **answer), "answer");

  // The flow ending drops the peer, which closes the connection.
  peer.reset();
  EXPECT_TRUE(WrappedConn::WaitClosed());
  ::close(far);
}

}  // namespace
}  // namespace trelm::supervisor
