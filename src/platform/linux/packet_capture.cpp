#include "platform/packet_capture.h"

#include <linux/filter.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>

#include "base/system_error.h"
#include "platform/interface_names.h"

namespace trelm::platform {
namespace {

// The BPF record header: a 32-bit seconds and microseconds stamp, captured and original
// lengths, the header's own length; padded to 4 bytes.
constexpr std::size_t kRecordHeaderLen = 20;
constexpr std::size_t kAlign = 4;
constexpr timeval kReadTimeout{.tv_sec = 0, .tv_usec = 500000};

std::size_t Aligned(std::size_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }

void PutRecordHeader(std::byte* at, std::uint32_t caplen, std::uint32_t datalen) {
  timeval now{};
  ::gettimeofday(&now, nullptr);
  const std::uint32_t seconds = static_cast<std::uint32_t>(now.tv_sec);
  const std::uint32_t micros = static_cast<std::uint32_t>(now.tv_usec);
  const std::uint16_t hdrlen = kRecordHeaderLen;
  std::memset(at, 0, kRecordHeaderLen);
  std::memcpy(at, &seconds, 4);
  std::memcpy(at + 4, &micros, 4);
  std::memcpy(at + 8, &caplen, 4);
  std::memcpy(at + 12, &datalen, 4);
  std::memcpy(at + 16, &hdrlen, 2);
}

base::Error InterfaceError(int err) {
  return err == ENODEV || err == ENXIO ? base::Error("no such network interface") : base::ErrnoError(err);
}

class LinuxPacketCapture final : public PacketCapture {
 public:
  explicit LinuxPacketCapture(int fd) : fd_(fd) {}
  ~LinuxPacketCapture() override { ::close(fd_); }

  base::Result<std::size_t> Read(std::span<std::byte> buffer) override {
    std::size_t used = 0;
    // The first frame waits up to the time-out; the rest are what is already queued, as one
    // read of the device returns every frame its buffer holds.
    for (int flags = 0;; flags = MSG_DONTWAIT) {
      if (buffer.size() - used < kRecordHeaderLen + kCaptureSnapLen) return used;
      std::byte* record = buffer.data() + used;
      const ssize_t got = ::recv(fd_, record + kRecordHeaderLen, kCaptureSnapLen, flags | MSG_TRUNC);
      if (got < 0) {
        if (used > 0) return used;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
        // The link went down (Wi-Fi off): nothing can leave it meanwhile, and the socket keeps
        // its binding and captures again once the link is up, as the packet filter device
        // keeps reading an interface that is down.
        if (errno == ENETDOWN) return std::size_t{0};
        if (errno == EINTR) return base::Fail(ErrCaptureAgain);
        return base::Fail(base::ErrnoError(errno));
      }
      const auto original = static_cast<std::uint32_t>(got);
      const std::uint32_t caplen = std::min(original, kCaptureSnapLen);
      PutRecordHeader(record, caplen, original);
      used += Aligned(kRecordHeaderLen + caplen);
    }
  }

  base::Result<std::uint64_t> Dropped() override {
    tpacket_stats stats{};
    socklen_t len = sizeof stats;
    if (::getsockopt(fd_, SOL_PACKET, PACKET_STATISTICS, &stats, &len) != 0) {
      return base::Fail(base::ErrnoError(errno));
    }
    dropped_ += stats.tp_drops;  // the kernel resets its counts on every read
    return dropped_;
  }

 private:
  int fd_;
  std::uint64_t dropped_ = 0;
};

// One instruction: return 128, so the kernel keeps the first 128 bytes of every frame.
base::Status AttachSnapFilter(int fd) {
  sock_filter keep_snap{.code = BPF_RET | BPF_K, .jt = 0, .jf = 0, .k = kCaptureSnapLen};
  sock_fprog program{.len = 1, .filter = &keep_snap};
  if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0) {
    return base::Fail(base::ErrnoError(errno));
  }
  return base::Ok();
}

}  // namespace

base::Result<std::unique_ptr<PacketCapture>> OpenPacketCapture(std::string_view iface) {
  const std::string name = LinuxInterfaceName(iface);
  const unsigned index = ::if_nametoindex(name.c_str());
  if (index == 0) return base::Fail(InterfaceError(errno));
  const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
  if (fd < 0) return base::Fail(base::ErrnoError(errno));
  auto capture = std::make_unique<LinuxPacketCapture>(fd);
  if (auto attached = AttachSnapFilter(fd); !attached) return base::Fail(attached.error());
  sockaddr_ll bound{};
  bound.sll_family = AF_PACKET;
  bound.sll_protocol = htons(ETH_P_ALL);
  bound.sll_ifindex = static_cast<int>(index);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0) return base::Fail(InterfaceError(errno));
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &kReadTimeout, sizeof kReadTimeout) != 0) {
    return base::Fail(base::ErrnoError(errno));
  }
  return std::unique_ptr<PacketCapture>(std::move(capture));
}

base::Result<std::string> InterfaceHardwareAddress(std::string_view iface) {
  const std::string name = LinuxInterfaceName(iface);
  if (name.size() >= IFNAMSIZ) return base::Fail(base::Error("no such network interface"));
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::ErrnoError(errno));
  ifreq request{};
  std::memcpy(request.ifr_name, name.data(), name.size());
  const int rc = ::ioctl(fd, SIOCGIFHWADDR, &request);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return base::Fail(InterfaceError(err));
  // Only Ethernet-like interfaces carry a 6-byte address; a tunnel or loopback has none.
  if (request.ifr_hwaddr.sa_family != ARPHRD_ETHER) return std::string();
  return std::string(reinterpret_cast<const char*>(request.ifr_hwaddr.sa_data), 6);
}

}  // namespace trelm::platform
