// What the engine sends the application around the close of a relayed connection, seen
// packet by packet on a link of the test's own: the application's segments are made here,
// the upstream is one end of a socket pair.
#include <arpa/inet.h>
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

namespace trelm::tun {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

constexpr std::uint8_t kFin = 0x01;
constexpr std::uint8_t kSyn = 0x02;
constexpr std::uint8_t kPush = 0x08;
constexpr std::uint8_t kAck = 0x10;
constexpr std::uint16_t kAppPort = 40000;
constexpr std::uint16_t kServerPort = 7;

struct Segment {
  std::uint8_t flags = 0;
  std::uint32_t seq = 0;
  std::uint32_t ack = 0;
  std::size_t length = 0;
};

std::uint32_t Get32(const std::uint8_t* at) {
  std::uint32_t value;
  std::memcpy(&value, at, 4);
  return ntohl(value);
}

void Put32(std::uint8_t* at, std::uint32_t value) {
  value = htonl(value);
  std::memcpy(at, &value, 4);
}

// An IPv4 TCP segment from the application (10.0.0.2) to the server (10.0.0.9); checksums
// stay empty, as the engine checks none.
Bytes AppSegment(std::uint8_t flags, std::uint32_t seq, std::uint32_t ack,
                 const Bytes& payload = {}) {
  Bytes packet(40 + payload.size(), 0);
  packet[0] = 0x45;
  packet[2] = static_cast<std::uint8_t>(packet.size() >> 8);
  packet[3] = static_cast<std::uint8_t>(packet.size());
  packet[8] = 64;
  packet[9] = 6;
  const std::uint8_t addresses[] = {10, 0, 0, 2, 10, 0, 0, 9};
  std::memcpy(&packet[12], addresses, sizeof addresses);
  std::uint8_t* tcp = &packet[20];
  tcp[0] = kAppPort >> 8;
  tcp[1] = kAppPort & 0xff;
  tcp[2] = kServerPort >> 8;
  tcp[3] = kServerPort & 0xff;
  Put32(tcp + 4, seq);
  Put32(tcp + 8, ack);
  tcp[12] = 5 << 4;
  tcp[13] = flags;
  tcp[14] = 0xff;
  tcp[15] = 0xff;
  std::copy(payload.begin(), payload.end(), packet.begin() + 40);
  return packet;
}

Segment Parse(const Bytes& packet) {
  const std::size_t ip = (packet[0] & 0x0f) * 4u;
  const std::uint8_t* tcp = &packet[ip];
  const std::size_t header = (tcp[12] >> 4) * 4u;
  return {.flags = tcp[13],
          .seq = Get32(tcp + 4),
          .ack = Get32(tcp + 8),
          .length = packet.size() - ip - header};
}

// The engine's link: packets it sends are kept in order; the application's are handed to
// the stack on the loop thread.
class RecordingLink final : public LinkEndpoint {
 public:
  std::uint32_t MTU() const override { return 1500; }
  bool Offloaded() const override { return false; }
  EventLoop& loop() override { return loop_; }
  void Attach(InboundHandler deliver) override { deliver_ = std::move(deliver); }
  using LinkEndpoint::WritePacket;
  bool WritePacket(platform::FramePieces packet) override {
    Bytes whole;
    for (const auto& piece : packet) whole.insert(whole.end(), piece.begin(), piece.end());
    std::lock_guard lock(mu_);
    sent_.push_back(Parse(whole));
    changed_.notify_all();
    return true;
  }

  // The segments the engine sent while the stack took `packet`.
  std::vector<Segment> Deliver(const Bytes& packet) {
    std::vector<Segment> answered;
    loop_.Run([&] {
      const std::size_t before = Sent();
      deliver_(packet, NetworkProtocol::kIPv4);
      std::lock_guard lock(mu_);
      answered.assign(sent_.begin() + static_cast<std::ptrdiff_t>(before), sent_.end());
    });
    return answered;
  }

  // The first segment sent from the index `from` on that `wanted` accepts.
  template <typename Wanted>
  std::optional<Segment> Await(std::size_t from, Wanted wanted) {
    std::unique_lock lock(mu_);
    std::optional<Segment> found;
    changed_.wait_for(lock, 5s, [&] {
      for (std::size_t i = from; i < sent_.size(); ++i) {
        if (wanted(sent_[i])) {
          found = sent_[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::vector<Segment> SentSince(std::size_t from) {
    std::lock_guard lock(mu_);
    return {sent_.begin() + static_cast<std::ptrdiff_t>(from), sent_.end()};
  }

  std::size_t Sent() {
    std::lock_guard lock(mu_);
    return sent_.size();
  }

 private:
  EventLoop loop_;
  InboundHandler deliver_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Segment> sent_;
};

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
    const auto syn_ack = link_.Deliver(AppSegment(kSyn, app_seq_ - 1, 0));
    ASSERT_EQ(syn_ack.size(), 1u);
    ASSERT_EQ(syn_ack[0].flags, kSyn | kAck);
    engine_seq_ = syn_ack[0].seq + 1;
    link_.Deliver(AppSegment(kAck, app_seq_, engine_seq_));
    link_.Deliver(AppSegment(kPush | kAck, app_seq_, engine_seq_, {'p'}));
    app_seq_ += 1;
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

}  // namespace
}  // namespace trelm::tun
