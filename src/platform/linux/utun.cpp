#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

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

// The system's offload header in front of every packet of an offloaded device (the
// kernel's virtio-net header, whose own C header is not valid C++), in host byte order.
struct VnetHeader {
  std::uint8_t flags = 0;
  std::uint8_t gso_type = 0;
  std::uint16_t hdr_len = 0;
  std::uint16_t gso_size = 0;
  std::uint16_t csum_start = 0;
  std::uint16_t csum_offset = 0;
};
static_assert(sizeof(VnetHeader) == 10);
constexpr std::uint8_t kVnetNeedsChecksum = 1;
constexpr std::uint8_t kVnetGsoTcpV4 = 1;
constexpr std::uint8_t kVnetGsoTcpV6 = 4;

constexpr std::uint8_t kProtocolTcp = 6;
constexpr std::size_t kTcpChecksumOffset = 16;
// An IPv4 header with every option and a TCP header with every option.
constexpr std::size_t kMaxHeaders = 60 + 60;

// Offloads asked of the system: checksums left to it and TCP segments of up to 64 KiB both
// ways (ECN-marked ones too).
constexpr unsigned kOffloads = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN;

// Turns the offloads on; false (and the device stays as it is) when the system refuses.
bool EnableOffloads(int fd) {
  int header_size = sizeof(VnetHeader);
  return ::ioctl(fd, TUNSETVNETHDRSZ, &header_size) == 0 &&
         ::ioctl(fd, TUNSETOFFLOAD, kOffloads) == 0;
}

std::uint32_t SumWords(const std::uint8_t* bytes, std::size_t size) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < size; i += 2) sum += std::uint32_t{bytes[i]} << 8 | bytes[i + 1];
  return sum;
}

std::uint16_t Fold(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

// Where a written TCP packet's headers end, or nothing for other packets (the headers have
// to be in `head`).
struct TcpLayout {
  std::size_t ip_header = 0;
  std::size_t headers = 0;
};

std::optional<TcpLayout> TcpLayoutOf(std::span<const std::uint8_t> head) {
  TcpLayout layout;
  if (head.size() >= 20 && head[0] >> 4 == 4) {
    if (head[9] != kProtocolTcp) return std::nullopt;
    layout.ip_header = (head[0] & 0x0f) * 4u;
  } else if (head.size() >= 40 && head[0] >> 4 == 6) {
    if (head[6] != kProtocolTcp) return std::nullopt;
    layout.ip_header = 40;
  } else {
    return std::nullopt;
  }
  if (layout.ip_header < 20 || head.size() < layout.ip_header + 20) return std::nullopt;
  layout.headers = layout.ip_header + (head[layout.ip_header + 12] >> 4) * 4u;
  if (layout.headers < layout.ip_header + 20 || head.size() < layout.headers) {
    return std::nullopt;
  }
  return layout;
}

// The TCP checksum field as the system's checksum offload wants it: the sum of the
// pseudo-header only, the system adds the segment.
void StorePseudoHeaderSum(std::span<std::uint8_t> head, const TcpLayout& layout,
                          std::size_t packet_size) {
  const std::uint32_t tcp_length = static_cast<std::uint32_t>(packet_size - layout.ip_header);
  std::uint32_t sum = kProtocolTcp + (tcp_length >> 16) + (tcp_length & 0xffff);
  sum += head[0] >> 4 == 4 ? SumWords(head.data() + 12, 8) : SumWords(head.data() + 8, 32);
  const std::uint16_t folded = Fold(sum);
  head[layout.ip_header + kTcpChecksumOffset] = static_cast<std::uint8_t>(folded >> 8);
  head[layout.ip_header + kTcpChecksumOffset + 1] = static_cast<std::uint8_t>(folded);
}

// The offload header of one written packet: a TCP packet gets its checksum from the system
// and, beyond the MTU, is cut into segments that fit it.
VnetHeader OffloadHeader(std::span<std::uint8_t> head, std::size_t packet_size, int mtu) {
  VnetHeader header;
  const auto layout = TcpLayoutOf(head);
  if (!layout) return header;
  StorePseudoHeaderSum(head, *layout, packet_size);
  header.flags = kVnetNeedsChecksum;
  header.csum_start = static_cast<std::uint16_t>(layout->ip_header);
  header.csum_offset = kTcpChecksumOffset;
  if (packet_size > static_cast<std::size_t>(mtu)) {
    header.gso_type = head[0] >> 4 == 4 ? kVnetGsoTcpV4 : kVnetGsoTcpV6;
    header.hdr_len = static_cast<std::uint16_t>(layout->headers);
    header.gso_size = static_cast<std::uint16_t>(mtu - static_cast<int>(layout->headers));
  }
  return header;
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
  request.ifr_flags = IFF_TUN | IFF_NO_PI | (options.offload ? IFF_VNET_HDR : 0);
  if (::ioctl(fd, TUNSETIFF, &request) < 0) {
    return base::Fail(SyscallError(fmt::format("create tun device {}", wanted), errno));
  }
  // Without the offloads the offload header would only cost bytes: a device that cannot
  // have them is made again without.
  if (options.offload && !EnableOffloads(fd)) {
    UtunOptions plain = options;
    plain.offload = false;
    return Open(plain);
  }
  std::string name(request.ifr_name, ::strnlen(request.ifr_name, sizeof request.ifr_name));
  if (auto configured = ConfigureLink(name, options.mtu); !configured) {
    return base::Fail(configured.error());
  }
  close_fd.Dismiss();
  return std::unique_ptr<Utun>(new Utun(fd, std::move(name), options.mtu, options.offload));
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
  // The offload header says nothing the stack needs: checksums left unfilled are not
  // checked, and a large segment is a packet like any other.
  VnetHeader offload;
  // One spare byte tells a packet that fills the buffer from one that was cut short.
  std::uint8_t spare = 0;
  iovec parts[3] = {{&offload, sizeof offload},
                    {frame.data() + kUtunHeaderSize, frame.size() - kUtunHeaderSize},
                    {&spare, 1}};
  const int first = offloaded_ ? 0 : 1;
  const ssize_t got = ::readv(fd_, parts + first, 3 - first);
  if (got < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return base::Fail(ErrNoPacket);
    return base::Fail(SyscallError(fmt::format("read {}", name_), errno));
  }
  const std::size_t skipped = offloaded_ ? sizeof offload : 0;
  if (static_cast<std::size_t>(got) < skipped) return kUtunHeaderSize;
  const auto length = static_cast<std::size_t>(got) - skipped;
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

base::Status Utun::Write(FramePieces frame) {
  if (fd_ < 0) return base::Fail(base::Errorf("write {}: device closed", name_));
  std::size_t frame_size = 0;
  for (const auto& piece : frame) frame_size += piece.size();
  if (frame_size <= kUtunHeaderSize) {
    return base::Fail(base::Errorf("write {}: frame of {} bytes has no packet", name_,
                                   frame_size));
  }
  if (frame.size() > kUtunMaxPieces) {
    return base::Fail(base::Errorf("write {}: frame in {} pieces", name_, frame.size()));
  }
  const std::size_t packet_size = frame_size - kUtunHeaderSize;
  // The family header and the packet's own headers, copied: the checksum field may change.
  std::array<std::uint8_t, kUtunHeaderSize + kMaxHeaders> head;
  const std::size_t head_size = std::min(frame_size, head.size());
  std::size_t copied = 0;
  std::size_t piece = 0;
  std::size_t piece_offset = 0;
  while (copied < head_size) {
    const std::size_t take = std::min(frame[piece].size() - piece_offset, head_size - copied);
    std::memcpy(head.data() + copied, frame[piece].data() + piece_offset, take);
    copied += take;
    piece_offset += take;
    if (piece_offset == frame[piece].size()) {
      ++piece;
      piece_offset = 0;
    }
  }
  const std::uint32_t family = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                               (std::uint32_t{head[2]} << 8) | std::uint32_t{head[3]};
  const auto packet_head = std::span(head).subspan(kUtunHeaderSize, head_size - kUtunHeaderSize);
  if (family != UtunFamilyFor(packet_head)) {
    return base::Fail(base::Errorf("write {}: family {} does not match the packet", name_,
                                   family));
  }
  const bool tcp = TcpLayoutOf(packet_head).has_value();
  if (packet_size > max_packet() || (packet_size > static_cast<std::size_t>(mtu_) && !tcp)) {
    return base::Fail(base::Errorf("write {}: packet of {} bytes is too large", name_,
                                   packet_size));
  }
  VnetHeader offload;
  if (offloaded_) offload = OffloadHeader(packet_head, packet_size, mtu_);

  std::array<iovec, kUtunMaxPieces + 2> parts;
  std::size_t count = 0;
  if (offloaded_) parts[count++] = {&offload, sizeof offload};
  parts[count++] = {packet_head.data(), packet_head.size()};
  for (; piece < frame.size(); ++piece, piece_offset = 0) {
    if (frame[piece].size() == piece_offset) continue;
    parts[count++] = {const_cast<std::uint8_t*>(frame[piece].data()) + piece_offset,
                      frame[piece].size() - piece_offset};
  }
  const ssize_t sent = ::writev(fd_, parts.data(), static_cast<int>(count));
  if (sent < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return base::Fail(ErrDeviceBusy);
    return base::Fail(SyscallError(fmt::format("write {}", name_), errno));
  }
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
