// What the engine sends the application around the close of a relayed connection, seen
// packet by packet on a link of the test's own: the application's segments are made here,
// the upstream is one end of a socket pair.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "tun/engine.h"
#include "tun/test_link.h"

namespace trelm::tun {
namespace {

using namespace test_link;
using namespace std::chrono_literals;

bool Readable(int fd) {
  pollfd watched{fd, POLLIN, 0};
  return ::poll(&watched, 1, 5000) == 1;
}

class TcpFlowCloseTest : public testing::Test {
 protected:
  void SetUp() override {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ::fcntl(pair[0], F_SETFL, O_NONBLOCK);
    StartEngine(pair[0], pair[1]);
  }

  // The engine dials `upstream`, whose other end `relay` the test holds.
  void StartEngine(int upstream, int relay) {
    upstream_ = upstream;
    relay_ = relay;
    auto engine = Engine::New(link_, [this](const base::Context&, const route::Meta&,
                                            std::span<const std::byte>) -> base::Result<Upstream> {
      return Upstream(std::exchange(upstream_, -1));
    }, link_.MTU());
    ASSERT_TRUE(engine) << engine.error().message();
    engine_ = std::move(*engine);
  }

  void TearDown() override {
    if (engine_) (void)engine_->Close();
    if (upstream_ >= 0) ::close(upstream_);
    if (relay_ >= 0) ::close(relay_);
  }

  // Handshake, one byte up and one back: the application then holds everything the engine
  // sent, and its next sequence number is app_seq_.
  void Exchange() {
    const auto opened = OpenFlow(link_, app_seq_);
    ASSERT_TRUE(opened) << "the SYN got no SYN-ACK";
    engine_seq_ = *opened;
    ASSERT_TRUE(Readable(relay_));
    char byte = 0;
    ASSERT_EQ(::read(relay_, &byte, 1), 1);
    const std::size_t from = link_.Sent();
    ASSERT_EQ(::write(relay_, "e", 1), 1);
    const auto echoed = link_.Await(from, [](const Segment& s) { return s.length == 1; });
    ASSERT_TRUE(echoed);
    engine_seq_ += 1;
    link_.Deliver(AppSegment(kAck, app_seq_, engine_seq_));
  }

  RecordingLink link_;
  std::unique_ptr<Engine> engine_;
  int upstream_ = -1;
  int relay_ = -1;
  std::uint32_t app_seq_ = 1001;
  std::uint32_t engine_seq_ = 0;
};

// The FIN is acknowledged in the same turn that takes it: an application whose FIN waited
// for its acknowledgement would send it again after its retransmission timeout (200 ms on
// Linux), and, were the engine gone by then, out past the tunnel.
TEST_F(TcpFlowCloseTest, TheApplicationsFinIsAcknowledgedAtOnceAndUpstreamsEndClosesTheFlow) {
  ASSERT_NO_FATAL_FAILURE(Exchange());
  const auto answered = link_.Deliver(AppSegment(kFin | kAck, app_seq_, engine_seq_));
  ASSERT_EQ(answered.size(), 1u) << "the FIN was not acknowledged at once";
  EXPECT_EQ(answered[0].ack, app_seq_ + 1);
  EXPECT_EQ(answered[0].flags & kFin, 0) << "the engine ended a direction upstream still sends on";
  // The relay sees the application's end, and ends too: the flow's FIN follows.
  ASSERT_TRUE(Readable(relay_));
  char byte = 0;
  ASSERT_EQ(::read(relay_, &byte, 1), 0);
  const std::size_t from = link_.Sent();
  ::close(std::exchange(relay_, -1));
  const auto fin = link_.Await(from, [](const Segment& s) { return (s.flags & kFin) != 0; });
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->ack, app_seq_ + 1);
  EXPECT_EQ(fin->seq, engine_seq_);
}

TEST_F(TcpFlowCloseTest, AHalfClosedApplicationsFinIsStillAcknowledgedWhileUpstreamSends) {
  ASSERT_NO_FATAL_FAILURE(Exchange());
  const std::size_t from = link_.Sent();
  link_.Deliver(AppSegment(kFin | kAck, app_seq_, engine_seq_));
  const auto ack = link_.Await(from, [&](const Segment& s) { return s.ack == app_seq_ + 1; });
  ASSERT_TRUE(ack) << "the application's FIN was never acknowledged";
  EXPECT_EQ(ack->flags & kFin, 0) << "the engine ended a direction upstream still sends on";
  // What upstream sends after it still reaches the application.
  ASSERT_EQ(::write(relay_, "late", 4), 4);
  const auto late = link_.Await(from, [](const Segment& s) { return s.length == 4; });
  ASSERT_TRUE(late);
  EXPECT_EQ(late->ack, app_seq_ + 1);
}

// The upstream a TCP connection over loopback, as a proxy's is.
class TcpFlowTcpUpstreamTest : public TcpFlowCloseTest {
 protected:
  void SetUp() override {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_TRUE(::connect(upstream, reinterpret_cast<sockaddr*>(&address), length) == 0 || errno == EINPROGRESS);
    const int relay = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    ASSERT_GE(relay, 0);
    // The same socket as the engine's upstream, for reading its options once it is the engine's.
    probe_ = ::dup(upstream);
    StartEngine(upstream, relay);
  }
  void TearDown() override {
    TcpFlowCloseTest::TearDown();
    if (probe_ >= 0) ::close(probe_);
  }

  int probe_ = -1;
};

// The application's small writes reach the stack one by one, each sent on at once; were
// upstream left to Nagle's algorithm, the second of two would wait for the acknowledgement
// of the first (a delayed one costs up to 40 ms on Linux).
TEST_F(TcpFlowTcpUpstreamTest, UpstreamSendsSmallWritesWithoutWaitingForAcknowledgements) {
  ASSERT_NO_FATAL_FAILURE(Exchange());
  int on = 0;
  socklen_t length = sizeof on;
  ASSERT_EQ(::getsockopt(probe_, IPPROTO_TCP, TCP_NODELAY, &on, &length), 0);
  EXPECT_NE(on, 0) << "the upstream socket still runs Nagle's algorithm";
}

// An upstream that takes only a little at a time: the application's bytes pile up in the
// flow, far past what one write, one 16-bit window step or one writev's pieces hold.
class TcpFlowBackloggedUpstreamTest : public TcpFlowCloseTest {
 protected:
  static constexpr std::size_t kWindow = 1024 * 1024;  // the engine's receive window
  static constexpr std::uint8_t kEngineShift = 5;     // its window scale

  void SetUp() override {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const int small = 4096;
    ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ::fcntl(pair[0], F_SETFL, O_NONBLOCK);
    StartEngine(pair[0], pair[1]);
  }

  // The handshake with window scaling and one byte up, read by the relay.
  void OpenScaled() {
    const auto syn_ack = link_.Deliver(AppSynWithWindowScale(app_seq_ - 1, 0));
    ASSERT_EQ(syn_ack.size(), 1u);
    engine_seq_ = syn_ack[0].seq + 1;
    link_.Deliver(AppSegment(kAck, app_seq_, engine_seq_));
    link_.Deliver(AppSegment(kPush | kAck, app_seq_, engine_seq_, {'p'}));
    app_seq_ += 1;
    ASSERT_EQ(ReadRelay(1), Bytes{'p'});
  }

  Bytes ReadRelay(std::size_t wanted) {
    Bytes got;
    std::uint8_t buffer[16384];
    while (got.size() < wanted && Readable(relay_)) {
      const ssize_t n = ::read(relay_, buffer, std::min(sizeof buffer, wanted - got.size()));
      if (n <= 0) break;
      got.insert(got.end(), buffer, buffer + n);
    }
    return got;
  }

  // The window the engine announces once upstream took everything: one byte more, read by
  // the relay, and the acknowledgement of it.
  std::size_t WindowAfterOneMoreByte() {
    const std::size_t from = link_.Sent();
    link_.Deliver(AppSegment(kPush | kAck, app_seq_, engine_seq_, {'z'}));
    app_seq_ += 1;
    if (ReadRelay(1) != Bytes{'z'}) return 0;
    const std::uint32_t acked = app_seq_;
    const auto ack = link_.Await(from, [&](const Segment& s) { return s.ack == acked; });
    return ack ? std::size_t{ack->window} << kEngineShift : 0;
  }
};

// 150 segments, 210,000 bytes, wait in the flow while upstream reads slowly: they arrive in
// order and whole, and once upstream has them the window is open in full again (a window
// reopened by a 16-bit amount would stay shut by most of them).
TEST_F(TcpFlowBackloggedUpstreamTest, BytesPastSixteenBitsAndManyPiecesReachUpstreamAndReopenTheWindow) {
  ASSERT_NO_FATAL_FAILURE(OpenScaled());
  constexpr std::size_t kSegments = 150, kSegmentBytes = 1400;
  Bytes sent;
  for (std::size_t i = 0; i < kSegments; ++i) {
    Bytes payload(kSegmentBytes);
    for (std::size_t j = 0; j < payload.size(); ++j) {
      payload[j] = static_cast<std::uint8_t>((i * kSegmentBytes + j) % 251);
    }
    link_.Deliver(AppSegment(kAck, app_seq_, engine_seq_, payload));
    app_seq_ += static_cast<std::uint32_t>(payload.size());
    sent.insert(sent.end(), payload.begin(), payload.end());
  }
  const Bytes received = ReadRelay(sent.size());
  ASSERT_EQ(received.size(), sent.size());
  EXPECT_TRUE(received == sent) << "upstream got the bytes out of order or altered";
  // The relay read the last bytes before the engine saw their write finish: its next
  // acknowledgements may still tell the window of a moment before.
  std::size_t window = 0;
  for (int probe = 0; probe < 10 && window + kSegmentBytes < kWindow; ++probe) {
    window = WindowAfterOneMoreByte();
  }
  EXPECT_GE(window + kSegmentBytes, kWindow) << "the window stayed partly shut";
}

}  // namespace
}  // namespace trelm::tun
