// One running capture of an interface's outbound packets: a reading task over the capture
// device that keeps at most 100,000 packets and notes every moment it may have missed one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/thread.h"
#include "leakhelper/ops.h"
#include "platform/packet_capture.h"

namespace trelm::leakhelper {

inline constexpr std::size_t kMaxCapturePackets = 100000;
inline constexpr auto kReopenInterval = std::chrono::milliseconds(500);

using CaptureOpener = std::function<base::Result<std::unique_ptr<platform::PacketCapture>>(const std::string& iface)>;

class BpfCapture {
 public:
  // Starts reading `device`; after a failed read the device is reopened with `open` every
  // 500 ms until that works or the capture is stopped.
  BpfCapture(std::unique_ptr<platform::PacketCapture> device, std::string iface, std::string hardware_address,
             CaptureOpener open);
  ~BpfCapture();
  BpfCapture(const BpfCapture&) = delete;
  BpfCapture& operator=(const BpfCapture&) = delete;

  // Stops the reading task (within about one read time-out) and hands over what it kept.
  CaptureResult Stop();

 private:
  void Read(std::unique_ptr<platform::PacketCapture> device);
  void Keep(std::span<const std::byte> bytes, std::chrono::nanoseconds since_start);
  std::unique_ptr<platform::PacketCapture> Reopen();
  bool StopRequested();
  void MarkIncomplete();

  const std::string iface_;
  const std::string hardware_address_;
  const CaptureOpener open_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stop_ = false;

  std::mutex mu_;  // over the two below
  std::vector<leakcheck::OutPacket> pkts_;
  bool complete_ = true;

  base::Thread reader_;
};

}  // namespace trelm::leakhelper
