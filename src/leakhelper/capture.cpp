/*
 * Collects an interface's outgoing packets on a background thread from construction until Stop.
 * The thread owns the device: Read pulls in buffers, Keep parses and stores their frames, and
 * Reopen replaces a device that failed. stop_mu_ guards the stop flag, mu_ the packets and the
 * completeness flag that Stop hands over after joining the thread.
 */
#include "leakhelper/capture.h"

#include <vector>

#include "leakhelper/frame.h"

namespace trelm::leakhelper {

BpfCapture::BpfCapture(std::unique_ptr<platform::PacketCapture> device, std::string iface,
                       std::string hardware_address, CaptureOpener open)
    : iface_(std::move(iface)), hardware_address_(std::move(hardware_address)), open_(std::move(open)) {
  // Reserved whole: growing by doubling would briefly hold a full capture one and a half
  // times over. Untouched pages cost nothing until packets fill them.
  pkts_.reserve(kMaxCapturePackets);
  // Started last, because Read uses the other members at once.
  reader_ = base::Thread([this, d = std::move(device)]() mutable { Read(std::move(d)); });
}

BpfCapture::~BpfCapture() { Stop(); }

bool BpfCapture::StopRequested() {
  std::lock_guard lock(stop_mu_);
  return stop_;
}

void BpfCapture::MarkIncomplete() {
  std::lock_guard lock(mu_);
  complete_ = false;
}

void BpfCapture::Read(std::unique_ptr<platform::PacketCapture> device) {
  std::vector<std::byte> buffer(platform::kCaptureBufferLen);
  while (!StopRequested()) {
    auto got = device->Read(buffer);
    if (!got && base::Is(got.error(), platform::ErrCaptureAgain)) continue;
    if (!got) {
      // The interface went away (Wi-Fi off): whatever it sent meanwhile was not seen.
      MarkIncomplete();
      device.reset();
      device = Reopen();
      if (!device) return;
      continue;
    }
    // The time is taken once per read, so all frames of one buffer share it.
    Keep(std::span(buffer.data(), *got), std::chrono::steady_clock::now() - started_);
  }
  // A drop count that cannot be read is treated as a loss.
  auto dropped = device->Dropped();
  if (!dropped || *dropped > 0) MarkIncomplete();
}

std::unique_ptr<platform::PacketCapture> BpfCapture::Reopen() {
  for (;;) {
    {
      std::unique_lock lock(stop_mu_);
      if (stop_cv_.wait_for(lock, kReopenInterval, [&] { return stop_; })) return nullptr;
    }
    if (auto device = open_(iface_)) return std::move(*device);
  }
}

void BpfCapture::Keep(std::span<const std::byte> bytes, std::chrono::nanoseconds since_start) {
  std::lock_guard lock(mu_);
  WalkRecords(bytes, [&](std::span<const std::byte> frame) {
    auto packet = ParseFrame(frame, hardware_address_, since_start);
    if (!packet) return;
    // Frames that ParseFrame turns down are no loss, so they neither fill the limit nor clear the
    // flag.
    if (pkts_.size() >= kMaxCapturePackets) {
      complete_ = false;
      return;
    }
    pkts_.push_back(std::move(*packet));
  });
}

CaptureResult BpfCapture::Stop() {
  {
    std::lock_guard lock(stop_mu_);
    stop_ = true;
    stop_cv_.notify_all();
  }
  // Joined with no lock held: the reader takes both mutexes and could otherwise never finish.
  if (reader_.Joinable()) reader_.Join();
  std::lock_guard lock(mu_);
  return CaptureResult{.packets = std::move(pkts_), .complete = complete_};
}

}  // namespace trelm::leakhelper
