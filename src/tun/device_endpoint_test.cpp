/*
 * Runs a device endpoint against a socket pair instead of a real tunnel device, so frames can be
 * injected and inspected from the peer end. Frames sent to the peer are read by the endpoint and
 * reach the attached handler, which stores them under a mutex for the test to wait on. Packets
 * written to the endpoint travel the other way and are read back from the peer. Endpoint calls
 * that touch its packet path are made inside jobs on the event loop.
 */
#include "tun/device_endpoint.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

namespace trelm::tun {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One end of a datagram socket pair playing the utun device: frames keep utun's 4-byte
// family header, so the test end sees exactly what the device carries.
class PairDevice final : public PacketDevice {
 public:
  explicit PairDevice(int fd) : fd_(fd) {}
  ~PairDevice() override { Close(); }
  int fd() const override { return fd_; }
  bool offloaded() const override { return false; }
  std::size_t max_packet() const override { return 1500; }
  base::Result<std::size_t> Read(std::span<std::uint8_t> frame) override {
    if (fd_ < 0) return base::Fail(base::Errorf("closed"));
    // MSG_TRUNC makes recv report the real datagram length even when the buffer is shorter, which
    // is what lets the size check below notice an oversized frame.
    const ssize_t got = ::recv(fd_, frame.data(), frame.size(), MSG_DONTWAIT | MSG_TRUNC);
    // Every receive error, an empty socket included, is reported as no packet.
    if (got < 0) return base::Fail(platform::ErrNoPacket);
    if (static_cast<std::size_t>(got) > frame.size()) return base::Fail(base::Errorf("big"));
    return static_cast<std::size_t>(got);
  }
  // Gathers the pieces into one datagram; refuses every frame while busy.
  base::Status Write(platform::FramePieces frame) override {
    if (busy) return base::Fail(platform::ErrDeviceBusy);
    // Counted before the send, so once a test has received a frame its write is already in the
    // count. Refused writes are not counted.
    writes++;
    Bytes whole;
    for (const auto& piece : frame) whole.insert(whole.end(), piece.begin(), piece.end());
    if (::send(fd_, whole.data(), whole.size(), 0) < 0) return base::Fail(base::Errorf("w"));
    return base::Ok();
  }
  void Close() override {
    if (fd_ >= 0) ::close(fd_);
    // The reset makes a second Close harmless, such as the destructor's after an explicit one, and
    // makes later reads fail as closed.
    fd_ = -1;
  }
  // Atomic because the test thread reads or sets these while the endpoint uses the device.
  std::atomic<int> writes{0};
  std::atomic<bool> busy{false};

 private:
  int fd_;
};

Bytes Frame(std::uint32_t family, const Bytes& packet) {
  Bytes frame(platform::kUtunHeaderSize + packet.size());
  // Only the last byte of the big-endian header is filled, so the family must be below 256: 30
  // gives 00 00 00 1e.
  frame[3] = static_cast<std::uint8_t>(family);
  std::copy(packet.begin(), packet.end(), frame.begin() + platform::kUtunHeaderSize);
  return frame;
}

Bytes Packet(std::uint8_t version, std::size_t length) {
  Bytes packet(length, 0xab);
  // The version goes in the high nibble, so version 4 gives 0x45, an IPv4 header of five 32-bit
  // words. The length must be at least 1.
  packet[0] = static_cast<std::uint8_t>(version << 4 | 5);
  return packet;
}

class DeviceEndpointTest : public testing::Test {
 protected:
  static constexpr std::uint32_t kMtu = 1500;

  void SetUp() override {
    int fds[2];
    // SOCK_SEQPACKET keeps message boundaries, so one send is one frame.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    peer_ = fds[1];
    auto device = std::make_unique<PairDevice>(fds[0]);
    // Borrowed pointer: the endpoint owns the device after the move below.
    device_ = device.get();
    auto endpoint = NewDeviceEndpoint(loop_, std::move(device), kMtu);
    ASSERT_TRUE(endpoint) << endpoint.error().message();
    endpoint_ = std::move(*endpoint);
    loop_.Run([&] {
      endpoint_->Attach([this](std::span<const std::uint8_t> packet, NetworkProtocol protocol) {
        std::lock_guard lock(mu_);
        // The bytes are copied so the test can compare them after the handler has returned.
        inbound_.push_back({Bytes(packet.begin(), packet.end()), protocol});
        cv_.notify_all();
      });
    });
  }
  void TearDown() override {
    if (endpoint_) endpoint_->Close();
    ::close(peer_);
  }

  void Send(const Bytes& frame) {
    // A failed assertion leaves only this helper; the calling test carries on.
    ASSERT_EQ(::send(peer_, frame.data(), frame.size(), 0), static_cast<ssize_t>(frame.size()));
  }
  bool WaitInbound(std::size_t count) {
    std::unique_lock lock(mu_);
    // Returns at once if enough packets have already arrived, and false after five seconds without
    // them.
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return inbound_.size() >= count; });
  }
  base::Result<Bytes> ReceiveFrame() {
    pollfd watched{peer_, POLLIN, 0};
    if (::poll(&watched, 1, 5000) != 1) return base::Fail(base::Errorf("no frame"));
    Bytes frame(kMtu + 64);
    const ssize_t got = ::recv(peer_, frame.data(), frame.size(), 0);
    // A failed receive yields an empty frame, not an error.
    frame.resize(got < 0 ? 0 : got);
    return frame;
  }

  EventLoop loop_;
  int peer_ = -1;
  PairDevice* device_ = nullptr;
  std::unique_ptr<DeviceEndpoint> endpoint_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<Bytes, NetworkProtocol>> inbound_;
};

TEST_F(DeviceEndpointTest, InboundDropsUnknownVersionsAndKeepsMtuSizedPackets) {
  EXPECT_EQ(endpoint_->MTU(), kMtu);
  EXPECT_EQ(endpoint_->MaxHeaderLength(), 0u);
  // Family 2 is valid here but version nibble 5 is not, so the drop must come from looking at the
  // packet itself.
  Send(Frame(2, Packet(5, 40)));
  Send(Frame(2, Packet(4, kMtu)));
  Send(Frame(30, Packet(6, 60)));
  ASSERT_TRUE(WaitInbound(2));
  // A marker packet sent last proves nothing else is still on its way.
  Send(Frame(2, Packet(4, 21)));
  ASSERT_TRUE(WaitInbound(3));
  // The handler also changes this vector, so the lock is held through the comparisons.
  std::lock_guard lock(mu_);
  inbound_.pop_back();
  ASSERT_EQ(inbound_.size(), 2u);
  EXPECT_EQ(inbound_[0].first, Packet(4, kMtu));
  EXPECT_EQ(inbound_[0].second, NetworkProtocol::kIPv4);
  EXPECT_EQ(inbound_[1].first, Packet(6, 60));
  EXPECT_EQ(inbound_[1].second, NetworkProtocol::kIPv6);
}

TEST_F(DeviceEndpointTest, OutboundFramesEachPacketWithItsFamily) {
  const struct {
    Bytes packet;
    std::uint32_t family;
    std::size_t pieces;
  } cases[] = {{Packet(4, 20), 2, 1}, {Packet(6, 48), 30, 3}, {Packet(4, 200), 2, 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.family);
    SCOPED_TRACE(c.pieces);
    // A packet chain: the packet cut into equal pieces, more of them than one write takes
    // in the last case.
    std::vector<std::span<const std::uint8_t>> chain;
    // The piece count must not exceed the packet size, or the step would be 0 and the loop
    // endless. Here 48 / 3 gives 16 and 200 / 100 gives 2.
    const std::size_t step = c.packet.size() / c.pieces;
    for (std::size_t at = 0; at < c.packet.size(); at += step) {
      chain.push_back(std::span(c.packet).subspan(at, std::min(step, c.packet.size() - at)));
    }
    bool taken = false;
    loop_.Run([&] { taken = endpoint_->WritePacket(platform::FramePieces(chain)); });
    EXPECT_TRUE(taken);
    auto frame = ReceiveFrame();
    ASSERT_TRUE(frame) << frame.error().message();
    EXPECT_EQ(*frame, Frame(c.family, c.packet));
  }
}

TEST_F(DeviceEndpointTest, BusyDeviceFillsTheQueueWhichDropsWithoutBlockingAndCloseStopsWrites) {
  std::size_t taken = 0;
  loop_.Run([&] {
    // The pump cannot run while this loop job holds the thread: the queue fills up.
    device_->busy = true;
    // Offers ten packets more than the queue holds; exactly those ten must be refused.
    for (std::size_t i = 0; i < kOutboundQueuePackets + 10; ++i) {
      taken += endpoint_->WritePacket(Packet(4, 20)) ? 1 : 0;
    }
    device_->busy = false;
  });
  EXPECT_EQ(taken, kOutboundQueuePackets);
  for (std::size_t i = 0; i < kOutboundQueuePackets; ++i) {
    ASSERT_TRUE(ReceiveFrame()) << i;
  }
  endpoint_->Close();
  const int writes = device_->writes;
  EXPECT_EQ(writes, static_cast<int>(kOutboundQueuePackets));
  // Starts true so that only a real refusal can make the check below pass.
  bool taken_after = true;
  loop_.Run([&] { taken_after = endpoint_->WritePacket(Packet(4, 20)); });
  EXPECT_FALSE(taken_after);
  EXPECT_EQ(device_->writes, writes);
}

}  // namespace
}  // namespace trelm::tun
