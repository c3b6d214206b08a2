// Capturing the frames an interface sends and receives, as the Berkeley packet filter device
// hands them over: records of an 18-byte header padded to 20 (captured length at offset 8,
// header length at offset 16, host byte order), each frame cut to the snap length and the
// next record aligned to 4 bytes. Reads wait at most half a second.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace trelm::platform {

inline constexpr std::size_t kCaptureBufferLen = 65536;
inline constexpr std::uint32_t kCaptureSnapLen = 128;

// A read that would have had to wait, or was interrupted: read again.
inline const base::Sentinel ErrCaptureAgain{"resource temporarily unavailable"};

class PacketCapture {
 public:
  virtual ~PacketCapture() = default;
  // Fills `buffer` (kCaptureBufferLen bytes) with whole records; 0 bytes when the read
  // time-out passed without a frame.
  virtual base::Result<std::size_t> Read(std::span<std::byte> buffer) = 0;
  // Frames the device had to drop since it was opened.
  virtual base::Result<std::uint64_t> Dropped() = 0;
};

// A capture device bound to the interface: every frame it sends or receives, kept to
// kCaptureSnapLen bytes.
base::Result<std::unique_ptr<PacketCapture>> OpenPacketCapture(std::string_view iface);

// The interface's hardware address (6 bytes for Ethernet; may be empty). An unknown name is
// "no such network interface".
base::Result<std::string> InterfaceHardwareAddress(std::string_view iface);

}  // namespace trelm::platform
