// Passing a utun device from the process that opened it to another over a connected unix
// socket: the device lives as long as any descriptor of it is open, so a holder of the
// duplicate keeps it (and the routes through it) in place after the opener dies.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace trelm::platform {

// The longest device name a hand-over carries (the system's interface name limit).
inline constexpr std::size_t kDeviceNameMax = 15;

// A descriptor owned by its holder: closed when the holder goes.
class OwnedDevice {
 public:
  OwnedDevice() = default;
  OwnedDevice(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~OwnedDevice();
  OwnedDevice(OwnedDevice&& other) noexcept;
  OwnedDevice& operator=(OwnedDevice&& other) noexcept;
  OwnedDevice(const OwnedDevice&) = delete;
  OwnedDevice& operator=(const OwnedDevice&) = delete;

  int fd() const { return fd_; }
  const std::string& name() const { return name_; }

 private:
  int fd_ = -1;
  std::string name_;
};

// A duplicate of `device`, kept by the caller (closed on exec).
base::Result<OwnedDevice> DuplicateDevice(int device, std::string name);

// Sends `name` with `device` attached on the connected socket.
base::Status SendDevice(int socket, const OwnedDevice& device);

// Receives one device from the connected socket within `timeout`, and proves that the
// descriptor is the device it is named as.
base::Result<OwnedDevice> ReceiveDevice(int socket, std::chrono::milliseconds timeout);

// The name of the device a descriptor holds.
base::Result<std::string> HeldDeviceName(int fd);

}  // namespace trelm::platform
