#include "platform/packet_capture.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace trelm::platform {
namespace {

// Frames read from the capture within about two seconds while `send` runs before each read.
base::Result<std::size_t> ReadAWhile(PacketCapture& capture, const std::function<void()>& send) {
  std::vector<std::byte> buffer(kCaptureBufferLen);
  std::size_t bytes = 0;
  for (int i = 0; i < 4; ++i) {
    send();
    auto got = capture.Read(buffer);
    if (!got) return got;
    bytes += *got;
  }
  return bytes;
}

// A capture on a link that goes down and up again keeps capturing: Wi-Fi switched off and on
// is not the end of the interface.
TEST(PacketCaptureTest, ALinkThatGoesDownAndUpKeepsBeingCaptured) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  std::string failure;
  std::thread inside([&] {
    // A network namespace of this thread's own, with a veth pair whose one end is captured.
    if (::unshare(CLONE_NEWNET) != 0) {
      failure = "unshare: " + std::string(std::strerror(errno));
      return;
    }
    auto sh = [](const std::string& script) { return std::system(script.c_str()) == 0; };
    if (!sh("ip link add cap0 type veth peer name cap1 && ip addr add 192.0.2.1/24 dev cap0 && "
            "ip link set cap0 up && ip link set cap1 up")) {
      failure = "could not make the veth pair";
      return;
    }
    auto capture = OpenPacketCapture("cap0");
    if (!capture) {
      failure = capture.error().message();
      return;
    }
    auto ping = [&] { (void)sh("ping -c 1 -W 0.2 192.0.2.9 >/dev/null 2>&1"); };
    auto before = ReadAWhile(**capture, ping);
    if (!before || *before == 0) {
      failure = before ? "nothing captured before the link went down" : before.error().message();
      return;
    }
    (void)sh("ip link set cap0 down");
    auto down = ReadAWhile(**capture, [] {});
    if (!down) {
      failure = "a read while the link was down failed: " + down.error().message();
      return;
    }
    (void)sh("ip link set cap0 up");
    auto after = ReadAWhile(**capture, ping);
    if (!after || *after == 0) {
      failure = after ? "nothing captured once the link was up again" : after.error().message();
    }
  });
  inside.join();
  EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace trelm::platform
