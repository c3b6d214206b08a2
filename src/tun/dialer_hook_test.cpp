/*
 * Exercises the dial hook over real loopback sockets, with a direct dialer that hands out either a
 * plain socket connection or a wrapper hiding it. The plain case must yield a usable connected
 * descriptor, a wrapped stream must fail and be closed, and a wrapped datagram connection must be
 * bridged in both directions. The hook takes ownership of the connection, so the wrapper reports
 * its closing through static state that tests reset before dialling.
 */
#include "tun/dialer_hook.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "hostnet/socket_conn.h"
#include "route/cidr_set.h"
#include "route/router.h"

namespace trelm::tun {
namespace {

using namespace std::chrono_literals;

// A connection that is not a plain socket (as a SOCKS5 UDP association): it forwards to one
// and tells when it was closed.
class WrappedConn final : public hostnet::Conn {
 public:
  explicit WrappedConn(std::unique_ptr<hostnet::Conn> inner) : inner_(std::move(inner)) {}
  base::Result<std::size_t> Read(std::span<std::byte> buffer) override {
    return inner_->Read(buffer);
  }
  base::Result<std::size_t> Write(std::span<const std::byte> data) override {
    return inner_->Write(data);
  }
  base::Status Close() override {
    {
      // Setting the flag under the mutex keeps a waiter from missing the notification between
      // checking the flag and going to sleep.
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

  // Static because the test never holds the connection, which lives inside the hook or the bridge.
  // Gives up with false after five seconds.
  static bool WaitClosed() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [] { return closed_; });
  }
  // The flag outlives each connection, so without this a close from an earlier test would satisfy
  // the next wait.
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
    const std::string port(address.substr(address.rfind(':') + 1));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
    // For UDP this sends nothing; it fixes the peer, so plain reads and writes work on the socket.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return base::Fail(base::Errorf("connect {}", address));
    }
    auto conn = hostnet::SocketConn::Adopt(hostnet::Socket(fd));
    if (!conn) return base::Fail(conn.error());
    if (!wrap_) return std::unique_ptr<hostnet::Conn>(std::move(*conn));
    // The wrapper is not a SocketConn, so the hook's dynamic_cast yields null even though a real
    // socket lies underneath.
    return std::unique_ptr<hostnet::Conn>(std::make_unique<WrappedConn>(std::move(*conn)));
  }

 private:
  bool wrap_;
};

// A loopback socket of `type` bound to a free port; TCP ones listen.
int Bound(int type, std::uint16_t& port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // The kernel completes connections into this backlog, so a test can dial first and accept
  // afterwards on the same thread.
  if (type == SOCK_STREAM) ::listen(fd, 4);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // The bind asked for port 0, so the port the kernel chose is known only after getsockname.
  port = ntohs(addr.sin_port);
  // A receive that gets nothing fails after five seconds instead of hanging the test.
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

DialFunc HookDialingLoopbackDirect(bool wrap) {
  auto dialer = std::make_shared<dialer::Dialer>();
  dialer->Direct = std::make_shared<LoopbackDialer>(wrap);
  dialer->UDPMode = "direct-realtime";
  auto router = std::make_shared<route::Router>();
  router->PrivateDirect = std::make_shared<route::CIDRSet>(route::NewCIDRSet({"127.0.0.0/8"}));
  dialer->SetRouter(router);
  return DialerHook(dialer);
}

route::Meta LoopbackFlow(std::uint16_t port, bool udp) {
  return {.IP = *base::ParseAddr("127.0.0.1"), .Port = port, .UDP = udp};
}

TEST(DialerHookTest, StreamSocketIsHandedOverConnected) {
  std::uint16_t port = 0;
  const int listener = Bound(SOCK_STREAM, port);
  auto fd = HookDialingLoopbackDirect(false)(base::Context::Background(),
                                             LoopbackFlow(port, false), {});
  ASSERT_TRUE(fd) << fd.error().message();
  const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  ASSERT_EQ(::send(*fd, "hi", 2, MSG_NOSIGNAL), 2);
  char got[2];
  // TCP may deliver the two bytes separately; MSG_WAITALL waits for both.
  ASSERT_EQ(::recv(accepted, got, sizeof got, MSG_WAITALL), 2);
  EXPECT_EQ(std::string(got, 2), "hi");
  // The hook gave up ownership of its descriptor, so the test closes it along with its own two.
  for (int open : {*fd, accepted, listener}) ::close(open);
}

TEST(DialerHookTest, StreamWithoutASocketFailsTheDialAndIsClosed) {
  WrappedConn::Reset();
  std::uint16_t port = 0;
  const int listener = Bound(SOCK_STREAM, port);
  auto fd = HookDialingLoopbackDirect(true)(base::Context::Background(),
                                            LoopbackFlow(port, false), {});
  ASSERT_FALSE(fd);
  EXPECT_TRUE(base::Is(fd.error(), ErrNoSocketToAdopt)) << fd.error().message();
  EXPECT_EQ(fd.error().message(), "dial 127.0.0.1:" + std::to_string(port) + ": " +
                                      std::string(ErrNoSocketToAdopt.text()));
  EXPECT_TRUE(WrappedConn::WaitClosed());
  ::close(listener);
}

TEST(DialerHookTest, DatagramsWithoutASocketAreBridgedUntilTheEngineCloses) {
  WrappedConn::Reset();
  std::uint16_t port = 0;
  const int peer = Bound(SOCK_DGRAM, port);
  auto fd = HookDialingLoopbackDirect(true)(base::Context::Background(),
                                            LoopbackFlow(port, true), {});
  ASSERT_TRUE(fd) << fd.error().message();
  // The descriptor from the hook did not come from Bound, so it needs its own receive limit.
  timeval limit{5, 0};
  ::setsockopt(*fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  // Out: one datagram each, boundaries kept.
  for (const std::string datagram : {"first", "second datagram"}) {
    ASSERT_EQ(::send(*fd, datagram.data(), datagram.size(), 0),
              static_cast<ssize_t>(datagram.size()));
  }
  char buffer[256];
  sockaddr_in from{};
  socklen_t from_len = sizeof from;
  // The sender's address is recorded because the answer below has to go back to it. The length 5
  // is "first" alone, showing the two datagrams were not merged.
  ASSERT_EQ(::recvfrom(peer, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from),
                       &from_len), 5);
  EXPECT_EQ(std::string(buffer, 5), "first");
  // 15 is the length of "second datagram".
  ASSERT_EQ(::recv(peer, buffer, sizeof buffer, 0), 15);

  // Back: the answer arrives as one datagram on the engine's end.
  ASSERT_EQ(::sendto(peer, "answer", 6, 0, reinterpret_cast<sockaddr*>(&from), from_len), 6);
  ASSERT_EQ(::recv(*fd, buffer, sizeof buffer, 0), 6);
  EXPECT_EQ(std::string(buffer, 6), "answer");

  // The engine ending the flow closes the connection.
  ::close(*fd);
  // The wait allows for the close happening some time after the engine's end is gone.
  EXPECT_TRUE(WrappedConn::WaitClosed());
  ::close(peer);
}

}  // namespace
}  // namespace trelm::tun
