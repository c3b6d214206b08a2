/*
 * Runs BpfCapture against scripted devices instead of a network interface. Each test lists the
 * reads a device will hand out, waits on Drained until the script is used up, then stops the
 * capture and checks the packets and the completeness flag. Drained is declared before the capture
 * in each test, so it outlives the reader thread that signals it.
 */
#include "leakhelper/capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <condition_variable>
#include <mutex>

namespace trelm::leakhelper {
namespace {

// The length is given because the address contains zero bytes, at which a plain C string would
// end.
const std::string kMac("\x02\x00\x00\x00\x00\x01", 6);

// One UDP frame from kMac to 203.0.113.7, port `dst`, as a device record.
std::vector<std::byte> UdpRecord(int dst) {
  // 14 bytes of Ethernet header, then 20 of IPv4 and 8 of UDP. What is not set below stays zero,
  // checksums included.
  std::vector<std::uint8_t> f(14 + 28, 0);
  std::memcpy(f.data() + 6, kMac.data(), 6);
  f[12] = 0x08;
  f[14] = 0x45;
  f[17] = 28;
  f[23] = 17;
  f[30] = 203, f[31] = 0, f[32] = 113, f[33] = 7;
  f[36] = static_cast<std::uint8_t>(dst >> 8), f[37] = static_cast<std::uint8_t>(dst);
  // The record header takes 20 bytes and holds the captured length at offset 8 and its own length
  // at 16, both in host byte order. With the 42-byte frame that makes 62 bytes, which the closing
  // loop pads to 64 so that the next record starts on a multiple of four.
  std::vector<std::byte> r(20);
  const std::uint32_t caplen = static_cast<std::uint32_t>(f.size());
  const std::uint16_t hdrlen = 20;
  std::memcpy(r.data() + 8, &caplen, 4);
  std::memcpy(r.data() + 16, &hdrlen, 2);
  for (auto b : f) r.push_back(static_cast<std::byte>(b));
  while (r.size() % 4) r.push_back(std::byte{0});
  return r;
}

// Tells the test that a device has handed out all its scripted reads.
class Drained {
 public:
  void Signal() {
    std::lock_guard lock(mu_);
    drained_ = true;
    cv_.notify_all();
  }
  bool Wait() {
    std::unique_lock lock(mu_);
    // The predicate catches a signal that came before the wait; the limit turns a hang into a
    // failed test.
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return drained_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool drained_ = false;
};

// A device that hands out scripted reads, then answers like a quiet interface.
class ScriptedDevice : public platform::PacketCapture {
 public:
  struct Step {
    int frames = 0;       // records in this read
    bool fail = false;    // the read fails instead
  };
  ScriptedDevice(std::deque<Step> steps, std::uint64_t dropped, Drained* drained = nullptr)
      : steps_(std::move(steps)), dropped_(dropped), drained_(drained) {}

  base::Result<std::size_t> Read(std::span<std::byte> buffer) override {
    if (steps_.empty()) {
      // The reader asks for another read only after storing the previous one, so once this signal
      // arrives every scripted packet has been through Keep. The empty read that follows is no
      // error, and the reader goes on polling until Stop.
      if (drained_ != nullptr) drained_->Signal();
      return std::size_t{0};
    }
    Step step = steps_.front();
    steps_.pop_front();
    if (step.fail) return base::Fail(base::Error("network is down"));
    std::size_t used = 0;
    // Ports start at 1000 in each read, so the third frame goes to port 1002. A step must fit the
    // reader's buffer; the largest here is 100 records of 64 bytes, 6,400 bytes.
    for (int i = 0; i < step.frames; ++i) {
      auto r = UdpRecord(1000 + i);
      std::memcpy(buffer.data() + used, r.data(), r.size());
      used += r.size();
    }
    return used;
  }
  base::Result<std::uint64_t> Dropped() override { return dropped_; }

 private:
  std::deque<Step> steps_;
  std::uint64_t dropped_;
  Drained* drained_;
};

CaptureOpener NoReopen() {
  return [](const std::string&) -> base::Result<std::unique_ptr<platform::PacketCapture>> {
    return base::Fail(base::Error("no device"));
  };
}

TEST(BpfCaptureTest, KeepsEverySentPacketOfAQuietCompleteCapture) {
  Drained drained;
  BpfCapture capture(std::make_unique<ScriptedDevice>(std::deque<ScriptedDevice::Step>{{.frames = 3}}, 0, &drained),
                     "en0", kMac, NoReopen());
  ASSERT_TRUE(drained.Wait());
  auto result = capture.Stop();
  ASSERT_EQ(result.packets.size(), 3u);
  EXPECT_EQ(result.packets[2].Dst, "203.0.113.7:1002");
  EXPECT_TRUE(result.complete);
}

TEST(BpfCaptureTest, ThePacketPastTheLimitIsNotKeptAndMarksTheCaptureIncomplete) {
  // 1,000 reads of 100 frames and one more frame: 100,001 packets.
  std::deque<ScriptedDevice::Step> steps(1000, {.frames = 100});
  steps.push_back({.frames = 1});
  Drained drained;
  BpfCapture capture(std::make_unique<ScriptedDevice>(std::move(steps), 0, &drained), "en0", kMac, NoReopen());
  ASSERT_TRUE(drained.Wait());
  auto result = capture.Stop();
  // Only the extra packet clears the flag: a capture of exactly the limit would still be complete.
  EXPECT_EQ(result.packets.size(), kMaxCapturePackets);
  EXPECT_FALSE(result.complete);
}

TEST(BpfCaptureTest, DroppedFramesMarkTheCaptureIncomplete) {
  Drained drained;
  BpfCapture capture(std::make_unique<ScriptedDevice>(std::deque<ScriptedDevice::Step>{{.frames = 1}}, 2, &drained),
                     "en0", kMac, NoReopen());
  ASSERT_TRUE(drained.Wait());
  EXPECT_FALSE(capture.Stop().complete);
}

TEST(BpfCaptureTest, ACaptureAcrossALostInterfaceKeepsBothSidesAndIsIncomplete) {
  Drained drained;
  // Written on the reader thread and read after Stop has joined it, so it needs no lock.
  int reopened = 0;
  CaptureOpener reopen = [&](const std::string& iface) -> base::Result<std::unique_ptr<platform::PacketCapture>> {
    EXPECT_EQ(iface, "en0");
    // The first attempt fails, which makes the reader wait through a second 500 ms interval.
    if (++reopened < 2) return base::Fail(base::Error("network is down"));
    return std::unique_ptr<platform::PacketCapture>(
        std::make_unique<ScriptedDevice>(std::deque<ScriptedDevice::Step>{{.frames = 2}}, 0, &drained));
  };
  // This device needs no Drained, since its script ends in the failure; the replacement signals
  // instead. One packet before the loss and two after it make three.
  BpfCapture capture(
      std::make_unique<ScriptedDevice>(std::deque<ScriptedDevice::Step>{{.frames = 1}, {.fail = true}}, 0), "en0", kMac,
      reopen);
  ASSERT_TRUE(drained.Wait());
  auto result = capture.Stop();
  EXPECT_EQ(reopened, 2);
  EXPECT_EQ(result.packets.size(), 3u);
  EXPECT_FALSE(result.complete);
}

}  // namespace
}  // namespace trelm::leakhelper
