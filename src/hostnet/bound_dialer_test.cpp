// Dials on loopback: connecting, refusals, the connect time-out and cancellation (on a
// listener whose accept queue is full, so the handshake never completes), and which sockets
// the bound dialer binds.
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <span>
#include <thread>

#include <gtest/gtest.h>

#include "base/system_error.h"
#include "hostnet/bound_dialer.h"
#include "hostnet/socket_conn.h"
#include "hostnet/socket_dial.h"
#include "platform/socket_options.h"

namespace trelm::hostnet {
namespace {

// A loopback socket of the given type, bound to a free port; listening when it is TCP.
class LoopbackSocket {
 public:
  // Port 0 in the zeroed address lets the kernel pick a free port, which getsockname then reads
  // back for address(). The checks are EXPECT because ASSERT returns from the function, which a
  // constructor does not allow.
  explicit LoopbackSocket(int type = SOCK_STREAM, int backlog = 16)
      : fd_(::socket(AF_INET, type | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    if (type == SOCK_STREAM) {
      EXPECT_EQ(::listen(fd_, backlog), 0);
    }
  }
  ~LoopbackSocket() { ::close(fd_); }

  int fd() const { return fd_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  unsigned port_ = 0;
};

// A listener that takes no more handshakes: its one-place accept queue is full.
struct StalledListener {
  // With a backlog of 0 the kernel still queues one finished connection. The filler takes that
  // place and keeps it, since nothing here calls accept, so the next handshake stays unanswered.
  StalledListener() : listener(SOCK_STREAM, 0) {
    auto filler = Dial(base::Context::Background(), "tcp", listener.address());
    EXPECT_TRUE(filler) << filler.error().message();
    if (filler) filled = std::move(*filler);
  }
  // Declared before `filled` because members are built in this order, and the constructor body
  // needs the listening port to dial.
  LoopbackSocket listener;
  Socket filled;
};

// if_nametoindex gives 0 when there is no such interface, and a dialer with index 0 binds nothing.
unsigned LoopbackIndex() { return ::if_nametoindex("lo"); }

TEST(BoundDialerTest, ConnectsAndCarriesBytes) {
  LoopbackSocket listener;
  // The index is set, but the target is a loopback address, so Setup leaves the socket unbound and
  // the test needs no root rights.
  const BoundInterfaceDialer dialer(LoopbackIndex());
  auto conn = dialer.DialContext(base::Context::Background(), "tcp", listener.address());
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ((*conn)->RemoteAddr(), listener.address());
  EXPECT_TRUE((*conn)->LocalAddr().starts_with("127.0.0.1:")) << (*conn)->LocalAddr();
  // The kernel completes the handshake from the listen backlog, so the dial above returns before
  // accept is called and no second thread is needed.
  const int accepted = ::accept(listener.fd(), nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  const std::string_view ping = "ping";
  auto wrote = (*conn)->Write(std::as_bytes(std::span(ping)));
  ASSERT_TRUE(wrote) << wrote.error().message();
  char got[4] = {};
  EXPECT_EQ(::read(accepted, got, sizeof got), 4);
  EXPECT_EQ(std::string_view(got, 4), "ping");
  ASSERT_EQ(::write(accepted, "pong", 4), 4);
  std::array<std::byte, 4> back{};
  auto read = (*conn)->Read(back);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(back.data()), *read), "pong");
  ::close(accepted);
}

TEST(BoundDialerTest, ReleaseHandsTheSocketOver) {
  LoopbackSocket listener;
  auto conn = BoundInterfaceDialer(0).DialContext(base::Context::Background(), "tcp",
                                                  listener.address());
  ASSERT_TRUE(conn) << conn.error().message();
  // The Socket takes ownership of the raw descriptor and closes it when the test ends. A second
  // ReleaseFd gives -1, so the descriptor cannot end up with two owners.
  Socket released((*conn)->ReleaseFd());
  ASSERT_TRUE(released.valid());
  EXPECT_EQ((*conn)->ReleaseFd(), -1);
  std::array<std::byte, 1> buffer{};
  auto read = (*conn)->Read(buffer);
  ASSERT_FALSE(read);
  EXPECT_TRUE(base::Is(read.error(), ErrClosed));
  // Destroying the connection must not close the released descriptor. The check after it proves
  // this, since RemoteAddr is empty for a socket that can no longer name its peer.
  conn->reset();
  EXPECT_EQ(released.RemoteAddr(), listener.address());
}

TEST(BoundDialerTest, DialsNamesAndDatagrams) {
  LoopbackSocket listener;
  const std::string port = listener.address().substr(listener.address().rfind(':') + 1);
  auto named = Dial(base::Context::Background(), "tcp4", "localhost:" + port);
  ASSERT_TRUE(named) << named.error().message();
  EXPECT_EQ(named->RemoteAddr(), listener.address());

  LoopbackSocket receiver(SOCK_DGRAM);
  const BoundInterfaceDialer dialer(0);
  auto udp = dialer.DialContext(base::Context::Background(), "udp", receiver.address());
  ASSERT_TRUE(udp) << udp.error().message();
  const std::byte q{'q'};
  auto sent = (*udp)->Write(std::span(&q, 1));
  ASSERT_TRUE(sent) << sent.error().message();
  char got = 0;
  // Blocks until the datagram arrives, so a lost write would hang the test here instead of failing
  // it.
  EXPECT_EQ(::recv(receiver.fd(), &got, 1, 0), 1);
  EXPECT_EQ(got, 'q');
}

TEST(BoundDialerTest, RefusedDialLeftTheMachine) {
  std::string address;
  {
    // Closed at the end of this block, which leaves a port that was free a moment ago and has no
    // listener. The dial then gets a real refusal from the loopback stack.
    LoopbackSocket closed;
    address = closed.address();
  }
  auto conn = BoundInterfaceDialer(0).DialContext(base::Context::Background(), "tcp", address);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), "dial tcp " + address + ": connect: connection refused");
  EXPECT_TRUE(base::IsErrno(conn.error(), ECONNREFUSED));
  EXPECT_FALSE(DialFailedBeforeLeavingThisMachine(conn.error()));
}

TEST(BoundDialerTest, BadAddresses) {
  const base::Context ctx = base::Context::Background();
  struct Case {
    std::string_view network, address, message;
  };
  // Each row fails on its arguments, before a connection is attempted. 99999 is above the largest
  // port, 65535. The tcp6 row pairs a valid IPv4 address with the wrong family, and the sctp row
  // has a valid address, so only its network can be at fault.
  const Case cases[] = {
      {"tcp", "127.0.0.1", "dial tcp 127.0.0.1: address 127.0.0.1: missing port in address"},
      {"tcp", "127.0.0.1:99999", "dial tcp 127.0.0.1:99999: address 99999: invalid port"},
      {"tcp6", "127.0.0.1:80", "dial tcp6 127.0.0.1:80: address 127.0.0.1: no suitable "
                               "address found"},
      {"sctp", "127.0.0.1:80", "dial sctp 127.0.0.1:80: unknown network sctp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto conn = Dial(ctx, c.network, c.address);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().message(), c.message);
  }
}

TEST(BoundDialerTest, GivesUpAfterTenSeconds) {
  StalledListener stalled;
  base::ManualClock clock;
  const base::Context ctx = base::Context::Background(clock);
  // Result needs a starting value, and this one would show up in the message check if the thread
  // never assigned it. The thread writes `conn`, so it is read only after join.
  base::Result<std::unique_ptr<Conn>> conn = base::Fail(base::Error("not dialed"));
  std::thread dial([&] {
    conn = BoundInterfaceDialer(0).DialContext(ctx, "tcp", stalled.listener.address());
  });
  // Waits until the dial has a timer on the manual clock. Advancing sooner could let the timeout
  // count from the already moved time, and the dial would then never end.
  ASSERT_TRUE(clock.WaitForPending(1));
  clock.Advance(BoundInterfaceDialer::kConnectTimeout);
  dial.join();
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), "dial tcp " + stalled.listener.address() + ": i/o timeout");
  EXPECT_TRUE(base::Is(conn.error(), base::ErrDeadlineExceeded));
}

TEST(BoundDialerTest, StopsWhenTheContextIsCanceled) {
  StalledListener stalled;
  base::ManualClock clock;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background(clock));
  base::Result<std::unique_ptr<Conn>> conn = base::Fail(base::Error("not dialed"));
  // The init-capture gives the thread its own copy of the context, while `conn` and `stalled` are
  // shared by reference and outlive the join.
  std::thread dial([&, ctx = ctx] {
    conn = BoundInterfaceDialer(0).DialContext(ctx, "tcp", stalled.listener.address());
  });
  ASSERT_TRUE(clock.WaitForPending(1));
  // The clock is never advanced in this test, so only the cancellation can end the dial.
  cancel();
  dial.join();
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(),
            "dial tcp " + stalled.listener.address() + ": operation was canceled");
  EXPECT_TRUE(base::Is(conn.error(), base::ErrCanceled));

  // A context that has already ended must fail a new dial too. The listener is still stalled and
  // the clock still stands, so a dial that ignored the context would hang here.
  auto late = BoundInterfaceDialer(0).DialContext(ctx, "tcp", stalled.listener.address());
  ASSERT_FALSE(late);
  EXPECT_TRUE(base::Is(late.error(), base::ErrCanceled));
}

// The interface a socket is bound to, "" for none.
std::string BoundDevice(int fd) {
  char name[IF_NAMESIZE] = {};
  socklen_t length = sizeof name;
  // "?" equals neither "lo" nor "", so a failed query fails the comparison instead of passing for
  // an unbound socket.
  if (::getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &length) != 0) return "?";
  // For an unbound socket the kernel sets the length to 0, so strnlen reads nothing and the result
  // is "".
  return std::string(name, ::strnlen(name, length));
}

TEST(BoundDialerTest, SetupBindsOnlyWhatMustLeaveThroughTheInterface) {
  if (::geteuid() != 0) GTEST_SKIP() << "binding a socket to an interface needs root";
  struct Case {
    std::string_view network, address;
    unsigned index;
    bool cgnat_held;
    bool bound;
  };
  const unsigned lo = LoopbackIndex();
  const Case cases[] = {
      {"tcp4", "203.0.113.7:443", lo, false, true},
      {"tcp6", "[2001:db8::1]:443", lo, false, true},
      {"udp4", "100.64.1.1:53", lo, false, true},
      {"udp4", "100.64.1.1:53", lo, true, false},
      {"tcp4", "192.168.1.10:80", lo, false, false},
      {"tcp4", "127.0.0.1:80", lo, false, false},
      {"tcp4", "203.0.113.7:443", 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const bool held = c.cgnat_held;
    const BoundInterfaceDialer dialer(c.index, [held] { return held; });
    // Uses the same trailing "6" test as Setup, so the socket's family matches the option Setup
    // applies to it.
    const int family = c.network.ends_with("6") ? AF_INET6 : AF_INET;
    Socket socket(::socket(family, c.network.starts_with("udp") ? SOCK_DGRAM : SOCK_STREAM, 0));
    ASSERT_TRUE(dialer.Setup(c.network, c.address, socket.fd()));
    EXPECT_EQ(BoundDevice(socket.fd()), c.bound ? "lo" : "");
  }
}

TEST(DialFailedBeforeLeavingTest, KnowsTheLocalRefusals) {
  for (int local : {ENETUNREACH, EHOSTUNREACH, EACCES, EADDRNOTAVAIL}) {
    SCOPED_TRACE(local);
    // The errno sits under two layers of Errorf, as in a real dial error, so the test fails if
    // wrapping hides it.
    EXPECT_TRUE(DialFailedBeforeLeavingThisMachine(
        base::Errorf("dial tcp 203.0.113.7:443: {}",
                     base::Errorf("connect: {}", base::ErrnoError(local)))));
  }
  // Refusal and reset are answers from a peer, and a time-out follows packets that may have been
  // sent, so none of them proves that the attempt stayed local.
  for (int remote : {ECONNREFUSED, ECONNRESET, ETIMEDOUT}) {
    SCOPED_TRACE(remote);
    EXPECT_FALSE(DialFailedBeforeLeavingThisMachine(
        base::Errorf("dial tcp 203.0.113.7:443: {}", base::ErrnoError(remote))));
  }
  // The text matches ENETUNREACH's message but carries no errno, so it must not count.
  EXPECT_FALSE(DialFailedBeforeLeavingThisMachine(base::Error("network is unreachable")));
  // A name without an address of the family: nothing was ever sent to the target.
  base::Error no_address = base::Errorf("dial tcp6 api64.ipify.org:443: {}",
                                        base::Error("lookup api64.ipify.org: No address associated with hostname")
                                            .WithDetail(LookupError{.not_found = false}));
  // not_found is false here, which shows that the mere presence of a LookupError decides, even
  // below another layer of Errorf.
  EXPECT_TRUE(DialFailedBeforeLeavingThisMachine(no_address));
}

}  // namespace
}  // namespace trelm::hostnet
