/*
 * Fetches a Core's device over a Unix stream socket. The connection is made first, then the peer's
 * credentials are compared with the expected process, and only after that is the device received.
 * The socket serves this one exchange and is closed on return, while the device lives on in the
 * hold given to the caller.
 */
#include "guardian/process/device_hold.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/defer.h"
#include "base/peer_credentials.h"
#include "base/system_error.h"
#include "platform/device_handover.h"

namespace trelm::guardian {
namespace {

class ReceivedDevice final : public CoreDevice {
 public:
  explicit ReceivedDevice(platform::OwnedDevice device) : device_(std::move(device)) {}
  const std::string& Name() const override { return device_.name(); }

 private:
  platform::OwnedDevice device_;
};

base::Result<int> Connect(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path that fills sun_path is refused too, which leaves at least one byte of the zeroed
  // address as the terminating NUL.
  if (path.size() >= sizeof address.sun_path) return base::Fail(base::Errorf("socket path too long: {}", path));
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::Wrap(base::ErrnoError(errno), "socket"));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return base::Fail(base::PathError("dial", path, err));
  }
  return fd;
}

// The smaller of the hand-over timeout and the time left in ctx, never negative: a deadline 2 s
// away gives 2 s, one 30 s away gives 5 s, and one already past gives 0.
std::chrono::milliseconds Budget(const base::Context& ctx) {
  std::chrono::milliseconds budget = kDeviceHandoverTimeout;
  if (auto deadline = ctx.Deadline()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - ctx.clock().Now());
    budget = std::clamp(left, std::chrono::milliseconds::zero(), budget);
  }
  return budget;
}

}  // namespace

base::Result<CoreDeviceHold> ReceiveCoreDevice(const base::Context& ctx, const std::string& socket,
                                               const Process& process) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  auto connected = Connect(socket);
  if (!connected) return base::Fail(base::Errorf("device hand-over: {}", connected.error()));
  base::Defer close_socket([fd = *connected] { ::close(fd); });
  auto peer = base::GetPeerCredentials(*connected);
  if (!peer) return base::Fail(base::Errorf("device hand-over: peer credentials: {}", peer.error()));
  // Both must match: root alone could be another daemon, and the PID alone would not show that it
  // runs as root.
  if (peer->uid != 0 || peer->pid != process.PID) {
    return base::Fail(base::Errorf("device hand-over: socket served by PID {} (uid {}), not Core PID {}", peer->pid,
                                   peer->uid, process.PID));
  }
  auto device = platform::ReceiveDevice(*connected, Budget(ctx));
  if (!device) return base::Fail(device.error());
  return CoreDeviceHold(std::make_unique<ReceivedDevice>(std::move(*device)));
}

}  // namespace trelm::guardian
