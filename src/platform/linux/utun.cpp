#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include "base/defer.h"
#include "base/quote.h"
#include "base/system_error.h"
#include "platform/utun.h"

namespace trelm::platform {
namespace {

base::Error SyscallError(std::string_view step, int err) {
  return base::Errorf("{}: {}", step, base::ErrnoError(err));
}

void CopyName(ifreq& request, std::string_view name) {
  std::memset(request.ifr_name, 0, sizeof request.ifr_name);
  std::memcpy(request.ifr_name, name.data(), std::min(name.size(), sizeof request.ifr_name - 1));
}

// Sets the MTU and the up flag through a plain socket, as ifconfig would.
base::Status ConfigureLink(const std::string& name, int mtu) {
  const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return base::Fail(SyscallError("socket", errno));
  base::Defer close_sock([&] { ::close(sock); });

  ifreq request{};
  CopyName(request, name);
  request.ifr_mtu = mtu;
  if (::ioctl(sock, SIOCSIFMTU, &request) < 0) {
    return base::Fail(SyscallError(fmt::format("set mtu {} on {}", mtu, name), errno));
  }
  CopyName(request, name);
  if (::ioctl(sock, SIOCGIFFLAGS, &request) < 0) {
    return base::Fail(SyscallError(fmt::format("read flags of {}", name), errno));
  }
  request.ifr_flags |= IFF_UP;
  if (::ioctl(sock, SIOCSIFFLAGS, &request) < 0) {
    return base::Fail(SyscallError(fmt::format("bring {} up", name), errno));
  }
  return base::Ok();
}

}  // namespace

base::Result<std::unique_ptr<Utun>> Utun::Open(const UtunOptions& options) {
  const std::string wanted = options.name.empty() ? "utun%d" : options.name;
  if (wanted.size() >= IFNAMSIZ) {
    return base::Fail(base::Errorf("utun name {} is too long", base::Quote(wanted)));
  }
  const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::Fail(SyscallError("open /dev/net/tun", errno));
  base::Defer close_fd([&] { ::close(fd); });

  ifreq request{};
  CopyName(request, wanted);
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (::ioctl(fd, TUNSETIFF, &request) < 0) {
    return base::Fail(SyscallError(fmt::format("create tun device {}", wanted), errno));
  }
  std::string name(request.ifr_name, ::strnlen(request.ifr_name, sizeof request.ifr_name));
  if (auto configured = ConfigureLink(name, options.mtu); !configured) {
    return base::Fail(configured.error());
  }
  close_fd.Dismiss();
  return std::unique_ptr<Utun>(new Utun(fd, std::move(name), options.mtu));
}

Utun::~Utun() { Close(); }

void Utun::Close() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

base::Result<std::size_t> Utun::Read(std::span<std::uint8_t> frame) {
  if (fd_ < 0) return base::Fail(base::Errorf("read {}: device closed", name_));
  if (frame.size() <= kUtunHeaderSize) {
    return base::Fail(base::Errorf("read {}: frame buffer too small", name_));
  }
  // One spare byte tells a packet that fills the buffer from one that was cut short.
  std::uint8_t spare = 0;
  iovec parts[2] = {{frame.data() + kUtunHeaderSize, frame.size() - kUtunHeaderSize},
                    {&spare, 1}};
  const ssize_t got = ::readv(fd_, parts, 2);
  if (got < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return base::Fail(ErrNoPacket);
    return base::Fail(SyscallError(fmt::format("read {}", name_), errno));
  }
  const auto length = static_cast<std::size_t>(got);
  if (length > frame.size() - kUtunHeaderSize) {
    return base::Fail(base::Errorf("read {}: packet larger than {} bytes dropped", name_,
                                   frame.size() - kUtunHeaderSize));
  }
  const std::uint32_t family = UtunFamilyFor(frame.subspan(kUtunHeaderSize, length));
  frame[0] = static_cast<std::uint8_t>(family >> 24);
  frame[1] = static_cast<std::uint8_t>(family >> 16);
  frame[2] = static_cast<std::uint8_t>(family >> 8);
  frame[3] = static_cast<std::uint8_t>(family);
  return kUtunHeaderSize + length;
}

base::Status Utun::Write(std::span<const std::uint8_t> frame) {
  if (fd_ < 0) return base::Fail(base::Errorf("write {}: device closed", name_));
  if (frame.size() <= kUtunHeaderSize) {
    return base::Fail(base::Errorf("write {}: frame of {} bytes has no packet", name_,
                                   frame.size()));
  }
  const std::uint32_t family = (std::uint32_t{frame[0]} << 24) |
                               (std::uint32_t{frame[1]} << 16) |
                               (std::uint32_t{frame[2]} << 8) | std::uint32_t{frame[3]};
  const auto packet = frame.subspan(kUtunHeaderSize);
  if (family != UtunFamilyFor(packet)) {
    return base::Fail(base::Errorf("write {}: family {} does not match the packet", name_,
                                   family));
  }
  const ssize_t sent = ::write(fd_, packet.data(), packet.size());
  if (sent < 0) return base::Fail(SyscallError(fmt::format("write {}", name_), errno));
  return base::Ok();
}

base::Status Utun::WaitReadable(std::chrono::milliseconds timeout) const {
  if (fd_ < 0) return base::Fail(base::Errorf("wait on {}: device closed", name_));
  pollfd watched{fd_, POLLIN, 0};
  for (;;) {
    const int ready = ::poll(&watched, 1, static_cast<int>(timeout.count()));
    if (ready > 0) return base::Ok();
    if (ready == 0) return base::Fail(ErrUtunTimeout);
    if (errno != EINTR) return base::Fail(SyscallError(fmt::format("poll {}", name_), errno));
  }
}

}  // namespace trelm::platform
