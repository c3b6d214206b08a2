// The bridge between an open utun device and the user-space stack: a link endpoint with no
// link-layer header. Every packet the device has ready when it wakes the loop goes into the
// stack; packets the stack sends are written to the device at once, straight from the
// stack's buffers, and wait in a queue of 256 (copied) only while the device cannot take
// them. Everything runs on one EventLoop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "base/error.h"
#include "platform/utun.h"
#include "tun/event_loop.h"

namespace trelm::tun {

// Network protocol numbers handed to the stack with each inbound packet.
enum class NetworkProtocol : std::uint16_t { kIPv4 = 0x0800, kIPv6 = 0x86DD };

// The bounded outbound queue for packets the device could not take at once; a packet the
// stack writes while it is full is dropped.
inline constexpr std::size_t kOutboundQueuePackets = 256;

// A device carrying IP packets framed with utun's 4-byte family header. The device layer
// fills the header on writing and strips it on reading; the bridge only gives it room.
class PacketDevice {
 public:
  virtual ~PacketDevice() = default;
  // Non-blocking descriptor the loop waits on; -1 once closed.
  virtual int fd() const = 0;
  // Whether the device has the system's offloads (platform::UtunOptions::offload).
  virtual bool offloaded() const = 0;
  // The largest IP packet Read yields and Write takes.
  virtual std::size_t max_packet() const = 0;
  // One framed packet into `frame`; platform::ErrNoPacket when none is waiting.
  virtual base::Result<std::size_t> Read(std::span<std::uint8_t> frame) = 0;
  // One framed packet in at most platform::kUtunMaxPieces pieces; platform::ErrDeviceBusy
  // when the device cannot take it now.
  virtual base::Status Write(platform::FramePieces frame) = 0;
  virtual void Close() = 0;
};

// The utun device as a PacketDevice (owned).
std::unique_ptr<PacketDevice> UtunDevice(std::unique_ptr<platform::Utun> utun);

// What the stack sees of its link. All calls on the endpoint's loop thread.
class LinkEndpoint {
 public:
  using InboundHandler = std::function<void(std::span<const std::uint8_t>, NetworkProtocol)>;

  virtual ~LinkEndpoint() = default;
  virtual std::uint32_t MTU() const = 0;
  // The device takes TCP packets of up to platform::kUtunMaxPacket bytes and cuts them at the
  // MTU, fills in their checksums itself, and yields packets whose checksums may be
  // unfilled (the local system's own, not to be checked).
  virtual bool Offloaded() const = 0;
  // Link-layer header length: always 0, packets are bare IP.
  std::size_t MaxHeaderLength() const { return 0; }
  virtual EventLoop& loop() = 0;
  // Inbound packets go to `deliver` from now on (those before are dropped).
  virtual void Attach(InboundHandler deliver) = 0;
  // Writes one outbound IP packet, given in pieces (a packet chain); false when it was
  // dropped (refused by the device, queue full or closed).
  virtual bool WritePacket(platform::FramePieces packet) = 0;
  bool WritePacket(std::span<const std::uint8_t> packet) {
    return WritePacket(platform::FramePieces(&packet, 1));
  }
};

class DeviceEndpoint final : public LinkEndpoint {
 public:
  ~DeviceEndpoint() override;

  std::uint32_t MTU() const override { return mtu_; }
  bool Offloaded() const override { return offloaded_; }
  EventLoop& loop() override { return loop_; }
  void Attach(InboundHandler deliver) override;
  using LinkEndpoint::WritePacket;
  bool WritePacket(platform::FramePieces packet) override;

  // Stops the outbound pump, closes the device (ending the inbound pump) and returns once
  // no pump runs any more; nothing is written to the device afterwards. Later calls do
  // nothing.
  void Close();

  struct State;

 private:
  friend base::Result<std::unique_ptr<DeviceEndpoint>> NewDeviceEndpoint(
      EventLoop&, std::unique_ptr<PacketDevice>, std::uint32_t);
  DeviceEndpoint(EventLoop& loop, std::uint32_t mtu, bool offloaded,
                 std::shared_ptr<State> state)
      : loop_(loop), mtu_(mtu), offloaded_(offloaded), state_(std::move(state)) {}

  EventLoop& loop_;
  std::uint32_t mtu_;
  bool offloaded_;
  std::shared_ptr<State> state_;
};

// Starts both pumps on `loop` before it returns. The endpoint owns the device.
base::Result<std::unique_ptr<DeviceEndpoint>> NewDeviceEndpoint(
    EventLoop& loop, std::unique_ptr<PacketDevice> device, std::uint32_t mtu);

}  // namespace trelm::tun
