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

// Read found no packet waiting (the device is non-blocking).
inline const base::Sentinel ErrNoPacket{"no packet waiting"};
// WaitReadable's time ran out.
inline const base::Sentinel ErrUtunTimeout{"timed out waiting for a packet"};

// The header for an IP packet, from its version nibble: kUtunFamilyInet for 4,
// kUtunFamilyInet6 for 6, 0 for anything else (including an empty packet).
std::uint32_t UtunFamilyFor(std::span<const std::uint8_t> ip_packet);

struct UtunOptions {
  // "utun7" for that name; empty for the first free utunN.
  std::string name;
  int mtu = 1500;
};

class Utun {
 public:
  // Creates the device, sets its MTU and brings it up.
  static base::Result<std::unique_ptr<Utun>> Open(const UtunOptions& options);

  ~Utun();
  Utun(const Utun&) = delete;
  Utun& operator=(const Utun&) = delete;

  const std::string& name() const { return name_; }
  int mtu() const { return mtu_; }
  // Non-blocking descriptor for an event loop; -1 once closed.
  int fd() const { return fd_; }

  // One packet with its family header into `frame` (kUtunHeaderSize + mtu bytes hold any
  // packet); returns the frame's length. ErrNoPacket when none is waiting; a packet longer
  // than `frame` is an error (and is dropped).
  base::Result<std::size_t> Read(std::span<std::uint8_t> frame);
  // Sends one framed packet: the header is checked and stripped.
  base::Status Write(std::span<const std::uint8_t> frame);
  // Waits until a packet can be read, at most `timeout` (ErrUtunTimeout).
  base::Status WaitReadable(std::chrono::milliseconds timeout) const;

  // Removes the device; Read and Write fail afterwards. Calling it again does nothing.
  void Close();

 private:
  Utun(int fd, std::string name, int mtu) : fd_(fd), name_(std::move(name)), mtu_(mtu) {}

  int fd_;
  std::string name_;
  int mtu_;
};

}  // namespace trelm::platform
