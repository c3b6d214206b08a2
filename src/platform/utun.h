// A utun device: whole IP packets, each framed with the 4-byte big-endian address-family
// header macOS's utun uses (2 for IPv4, 30 for IPv6). On Linux it is a TUN device named
// utunN, framed the same way so packet code sees what it would see on a Mac.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"

namespace trelm::platform {

// macOS address-family numbers carried in the frame header.
inline constexpr std::uint32_t kUtunFamilyInet = 2;
inline constexpr std::uint32_t kUtunFamilyInet6 = 30;
inline constexpr std::size_t kUtunHeaderSize = 4;
// The largest IP packet an offloaded device reads or writes (a whole TCP segment of up to
// 64 KiB that the system cuts at the MTU).
inline constexpr std::size_t kUtunMaxPacket = 65535;
// Most pieces one written frame may come in.
inline constexpr std::size_t kUtunMaxPieces = 64;

// Read found no packet waiting (the device is non-blocking).
inline const base::Sentinel ErrNoPacket{"no packet waiting"};
// Write found the device unable to take a packet right now (it is non-blocking).
inline const base::Sentinel ErrDeviceBusy{"device cannot take a packet now"};
// WaitReadable's time ran out.
inline const base::Sentinel ErrUtunTimeout{"timed out waiting for a packet"};

// The header for an IP packet, from its version nibble: kUtunFamilyInet for 4,
// kUtunFamilyInet6 for 6, 0 for anything else (including an empty packet).
std::uint32_t UtunFamilyFor(std::span<const std::uint8_t> ip_packet);

struct UtunOptions {
  // "utun7" for that name; empty for the first free utunN.
  std::string name;
  int mtu = 1500;
  // The system's offloads, where it has them: a read may yield a TCP segment of up to
  // kUtunMaxPacket bytes whose TCP or UDP checksum is left unfilled (packets of the local
  // system, trusted as they are), and a TCP packet written may be that large and needs no
  // checksum: the device layer has the system fill it in and cut the segment at the MTU.
  // offloaded() tells whether the device got them.
  bool offload = false;
};

// One frame to write, in order, in pieces (a packet chain; the family header may be a piece
// of its own).
using FramePieces = std::span<const std::span<const std::uint8_t>>;

class Utun {
 public:
  // Creates the device, sets its MTU and brings it up.
  static base::Result<std::unique_ptr<Utun>> Open(const UtunOptions& options);

  ~Utun();
  Utun(const Utun&) = delete;
  Utun& operator=(const Utun&) = delete;

  const std::string& name() const { return name_; }
  int mtu() const { return mtu_; }
  bool offloaded() const { return offloaded_; }
  // The largest IP packet Read yields and Write takes.
  std::size_t max_packet() const {
    return offloaded_ ? kUtunMaxPacket : static_cast<std::size_t>(mtu_);
  }
  // Non-blocking descriptor for an event loop; -1 once closed.
  int fd() const { return fd_; }

  // One packet with its family header into `frame` (kUtunHeaderSize + max_packet() bytes
  // hold any packet); returns the frame's length. ErrNoPacket when none is waiting; a packet longer
  // than `frame` is an error (and is dropped).
  base::Result<std::size_t> Read(std::span<std::uint8_t> frame);
  // Sends one framed packet: the header is checked and stripped. ErrDeviceBusy when the
  // device cannot take it now; a packet larger than max_packet() (or larger than the MTU
  // and not TCP) is an error. At most kUtunMaxPieces pieces.
  base::Status Write(FramePieces frame);
  base::Status Write(std::span<const std::uint8_t> frame) { return Write(FramePieces(&frame, 1)); }
  // Waits until a packet can be read, at most `timeout` (ErrUtunTimeout).
  base::Status WaitReadable(std::chrono::milliseconds timeout) const;

  // Removes the device; Read and Write fail afterwards. Calling it again does nothing.
  void Close();

 private:
  Utun(int fd, std::string name, int mtu, bool offloaded)
      : fd_(fd), name_(std::move(name)), mtu_(mtu), offloaded_(offloaded) {}

  int fd_;
  std::string name_;
  int mtu_;
  bool offloaded_;
};

}  // namespace trelm::platform
