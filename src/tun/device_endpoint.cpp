/*
 * Moves IP packets between a non-blocking device and the stack on one event loop. Inbound, a
 * readiness wait leads to a burst of reads, each handed to the attached handler, and then to
 * another wait or a posted continuation. Outbound, a packet goes straight to the device unless
 * frames are already queued or the device is busy; then it is copied and a write wait drains the
 * queue. The state is shared with the pending callbacks, so it outlives the endpoint until they
 * have run, and they check closed before touching the device.
 */
#include "tun/device_endpoint.h"

#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <algorithm>
#include <array>
#include <deque>
#include <optional>
#include <vector>

#include "tun/event_loop_impl.h"

namespace trelm::tun {
namespace {

namespace asio = boost::asio;

// Reads in a row before the loop lets other work run (and then comes back for the rest).
constexpr int kReadBurst = 64;

class UtunPacketDevice final : public PacketDevice {
 public:
  explicit UtunPacketDevice(std::unique_ptr<platform::Utun> utun) : utun_(std::move(utun)) {}
  int fd() const override { return utun_->fd(); }
  bool offloaded() const override { return utun_->offloaded(); }
  std::size_t max_packet() const override { return utun_->max_packet(); }
  base::Result<std::size_t> Read(std::span<std::uint8_t> frame) override {
    return utun_->Read(frame);
  }
  base::Status Write(platform::FramePieces frame) override { return utun_->Write(frame); }
  void Close() override { utun_->Close(); }

 private:
  std::unique_ptr<platform::Utun> utun_;
};

// Reads the version from the top four bits: 0x45 gives 4 and 0x60 gives 6. The packet must not be
// empty, which ReadBurst ensures by skipping reads no longer than the header.
std::optional<NetworkProtocol> ProtocolOf(std::span<const std::uint8_t> packet) {
  switch (packet[0] >> 4) {
    case 4: return NetworkProtocol::kIPv4;
    case 6: return NetworkProtocol::kIPv6;
    default: return std::nullopt;
  }
}

}  // namespace

std::unique_ptr<PacketDevice> UtunDevice(std::unique_ptr<platform::Utun> utun) {
  return std::make_unique<UtunPacketDevice>(std::move(utun));
}

struct DeviceEndpoint::State : std::enable_shared_from_this<DeviceEndpoint::State> {
  State(asio::io_context& io, std::unique_ptr<PacketDevice> dev, std::uint32_t mtu)
      : device(std::move(dev)),
        descriptor(io, device->fd()),
        // Room for the family header in front and 4 more bytes behind the largest packet.
        read_buffer(platform::kUtunHeaderSize + std::max<std::size_t>(mtu, device->max_packet()) + 4) {}

  // Must stay declared before descriptor, whose initializer calls device->fd().
  std::unique_ptr<PacketDevice> device;
  asio::posix::stream_descriptor descriptor;
  // Reused by every read, so the span passed to deliver is valid only during that call.
  std::vector<std::uint8_t> read_buffer;
  // Complete frames, family header included, oldest first.
  std::deque<std::vector<std::uint8_t>> outbound;
  InboundHandler deliver;
  bool writing = false;
  bool closed = false;

  // The wait fires once, so it has to be armed again after the device runs dry. The captured
  // shared pointer keeps the state alive meanwhile.
  void PumpInbound() {
    descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                          [self = shared_from_this()](boost::system::error_code ec) {
                            if (ec || self->closed) return;
                            self->ReadBurst();
                          });
  }

  void ReadBurst() {
    for (int i = 0; i < kReadBurst && !closed; ++i) {
      auto got = device->Read(read_buffer);
      if (!got) {
        // Other read errors end the inbound pump, because no new wait is armed.
        if (!base::Is(got.error(), platform::ErrNoPacket)) return;  // for good (the close)
        PumpInbound();
        return;
      }
      if (*got <= platform::kUtunHeaderSize) continue;
      const std::span<const std::uint8_t> packet(read_buffer.data() + platform::kUtunHeaderSize,
                                                 *got - platform::kUtunHeaderSize);
      const auto protocol = ProtocolOf(packet);
      // Packets that are neither IPv4 nor IPv6, and those arriving before Attach, are read and
      // dropped so that they do not block the ones behind them.
      if (!protocol || !deliver) continue;
      deliver(packet, *protocol);
    }
    // More may be waiting: read on after the work queued meanwhile.
    if (!closed) asio::post(descriptor.get_executor(), [self = shared_from_this()] {
      // Close may have run between the post and this call.
      if (!self->closed) self->ReadBurst();
    });
  }

  // Written at once while nothing waits; queued (copied) while the device is busy.
  bool Write(platform::FramePieces packet) {
    if (closed || packet.empty() || packet.front().empty()) return false;
    const std::uint32_t family = platform::UtunFamilyFor(packet.front());
    // Most significant byte first: a family value of 2 becomes 0, 0, 0, 2.
    const std::array<std::uint8_t, platform::kUtunHeaderSize> header = {
        static_cast<std::uint8_t>(family >> 24), static_cast<std::uint8_t>(family >> 16),
        static_cast<std::uint8_t>(family >> 8), static_cast<std::uint8_t>(family)};
    std::array<std::span<const std::uint8_t>, platform::kUtunMaxPieces> frame;
    frame[0] = header;
    // Declared outside the branch because frame may point into it until the write or the copy
    // below is done.
    std::vector<std::uint8_t> flat;
    std::size_t pieces = 1;
    // The header takes one slot, so up to kUtunMaxPieces - 1 pieces go out as they are. With more,
    // the packet is joined into one buffer and the frame has two pieces.
    if (packet.size() < frame.size()) {
      std::copy(packet.begin(), packet.end(), frame.begin() + 1);
      pieces += packet.size();
    } else {
      for (const auto& piece : packet) flat.insert(flat.end(), piece.begin(), piece.end());
      frame[pieces++] = flat;
    }
    const platform::FramePieces whole(frame.data(), pieces);
    // Writing directly while frames are queued would let this packet overtake them. A busy device
    // falls through to the queue; another error drops the packet.
    if (outbound.empty()) {
      auto written = device->Write(whole);
      if (written) return true;
      if (!base::Is(written.error(), platform::ErrDeviceBusy)) return false;
    }
    return Enqueue(whole);
  }

  bool Enqueue(platform::FramePieces frame) {
    // With 256 frames waiting, the next one is refused and the caller gets false.
    if (outbound.size() >= kOutboundQueuePackets) return false;
    std::vector<std::uint8_t> copy;
    for (const auto& piece : frame) copy.insert(copy.end(), piece.begin(), piece.end());
    outbound.push_back(std::move(copy));
    // The flag keeps a second write wait from being started while one is pending.
    if (!writing) PumpOutbound();
    return true;
  }

  void PumpOutbound() {
    writing = true;
    descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                          [self = shared_from_this()](boost::system::error_code ec) {
                            // Cleared before draining; if it stayed set, a later Enqueue would
                            // start no wait and its frame would sit in the queue.
                            self->writing = false;
                            if (ec || self->closed) return;
                            self->WriteQueued();
                          });
  }

  void WriteQueued() {
    while (!outbound.empty() && !closed) {
      const std::span<const std::uint8_t> frame = outbound.front();
      auto written = device->Write(platform::FramePieces(&frame, 1));
      // The frame stays at the front and is tried again at the next wakeup, which preserves the
      // order.
      if (!written && base::Is(written.error(), platform::ErrDeviceBusy)) {
        PumpOutbound();
        return;
      }
      // A packet the device refuses is lost; the stack retransmits what matters.
      outbound.pop_front();
    }
  }

  void Close() {
    if (closed) return;
    // Set first, so callbacks that still run after the cancel return at once.
    closed = true;
    boost::system::error_code ignored;
    descriptor.cancel(ignored);
    // Gives up the descriptor without closing it, since the device owns it and closes it on the
    // next line.
    descriptor.release();
    device->Close();
    outbound.clear();
    deliver = nullptr;
  }
};

base::Result<std::unique_ptr<DeviceEndpoint>> NewDeviceEndpoint(
    EventLoop& loop, std::unique_ptr<PacketDevice> device, std::uint32_t mtu) {
  // Checked up front to give a plain error; a descriptor that asio cannot register makes the
  // constructor throw, and that is turned into a Result below.
  if (device->fd() < 0) return base::Fail(base::Errorf("utun device is closed"));
  std::shared_ptr<DeviceEndpoint::State> state;
  try {
    state = std::make_shared<DeviceEndpoint::State>(IoContext(loop), std::move(device), mtu);
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("watch utun device: {}", e.what()));
  }
  // Cannot move into the State constructor: shared_from_this works only once a shared_ptr owns the
  // object.
  loop.Run([&] { state->PumpInbound(); });
  // Read before state is moved into the endpoint.
  const bool offloaded = state->device->offloaded();
  return std::unique_ptr<DeviceEndpoint>(
      new DeviceEndpoint(loop, mtu, offloaded, std::move(state)));
}

DeviceEndpoint::~DeviceEndpoint() { Close(); }

void DeviceEndpoint::Attach(InboundHandler deliver) {
  // After Close a handler is not stored, so whatever it captures is not kept alive by a closed
  // endpoint.
  if (!state_->closed) state_->deliver = std::move(deliver);
}

bool DeviceEndpoint::WritePacket(platform::FramePieces packet) {
  return state_->Write(packet);
}

void DeviceEndpoint::Close() {
  // The pumps run on the loop, so closing there cannot overlap with one of them. State::Close
  // returns early the second time, which lets the destructor follow an explicit Close.
  loop_.Run([state = state_] { state->Close(); });
}

}  // namespace trelm::tun
