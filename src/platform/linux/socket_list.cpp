// The macOS socket lists composed from Linux's sock_diag tables: for every TCP or UDP socket
// of the calling thread's network namespace, an internet-PCB record and a socket record in
// the macOS layout, the owner found by the socket's inode among the open files in /proc
// (socket_owners.h), sockets on a utun address last (socket_order.h).
#include "platform/socket_list.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>

#include "base/defer.h"
#include "base/file.h"
#include "platform/linux/sock_diag.h"
#include "platform/linux/socket_order.h"
#include "platform/linux/socket_owners.h"

namespace trelm::platform {

namespace {

// A namespace with more sockets than this is cut off rather than read without end.
constexpr std::size_t kMaxSockets = 1 << 20;
constexpr std::size_t kHeaderLength = 24;
constexpr std::size_t kInpcbLength = 104;
constexpr std::size_t kSocketLength = 88;
constexpr std::size_t kSockStatLength = 16;
constexpr std::size_t kTcpcbLength = 40;

using detail::KernelSocket;

base::Error SystemError(std::string_view step) {
  return base::Errorf("{}: {}", step, std::strerror(errno));
}

// How a dump ended, by the kernel's (negative) error code. No diagnostics for the protocol
// (ENOENT) means its *_diag module is missing, not that it has no sockets.
base::Status DumpStatus(int error, std::uint8_t protocol) {
  if (error == 0) return base::Ok();
  if (error == -ENOENT) {
    const char* module = protocol == IPPROTO_TCP ? "tcp_diag" : protocol == IPPROTO_UDP ? "udp_diag" : nullptr;
    if (module == nullptr) {
      return base::Fail(base::Errorf("sock_diag: the kernel has no socket diagnostics for protocol {}", protocol));
    }
    return base::Fail(base::Errorf("sock_diag: the kernel has no socket diagnostics for protocol {} "
                                   "(the {} module is not loaded)", protocol, module));
  }
  return base::Fail(base::Errorf("sock_diag: {}", std::strerror(-error)));
}

// NLMSG_OK without its comparison of the unsigned length with the signed remainder, which
// clang warns about inside the macro.
bool MessageFits(const nlmsghdr* header, int left) {
  return left >= static_cast<int>(sizeof(nlmsghdr)) && header->nlmsg_len >= sizeof(nlmsghdr) &&
         header->nlmsg_len <= static_cast<unsigned>(left);
}

base::Status DumpFamily(int fd, std::uint8_t family, std::uint8_t protocol,
                        std::vector<KernelSocket>& out) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.request.sdiag_family = family;
  message.request.sdiag_protocol = protocol;
  message.request.idiag_states = ~0u;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    return base::Fail(SystemError("sock_diag request"));
  }
  alignas(nlmsghdr) std::array<char, 32768> buffer;
  for (;;) {
    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return base::Fail(SystemError("sock_diag reply"));
    }
    if (got == 0) return base::Fail(base::Error("sock_diag reply: connection closed"));
    int left = static_cast<int>(got);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); MessageFits(h, left);
         h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) {
        // The kernel reports a dump that failed as it began in the code the end carries.
        int error = 0;
        if (h->nlmsg_len >= NLMSG_LENGTH(sizeof error)) {
          std::memcpy(&error, NLMSG_DATA(h), sizeof error);
        }
        return DumpStatus(error, protocol);
      }
      if (h->nlmsg_type == NLMSG_ERROR) {
        return DumpStatus(static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error, protocol);
      }
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* diag = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      KernelSocket socket;
      socket.v6 = diag->idiag_family == AF_INET6;
      socket.local_port_be = diag->id.idiag_sport;
      socket.remote_port_be = diag->id.idiag_dport;
      std::memcpy(socket.local.data(), diag->id.idiag_src, 16);
      std::memcpy(socket.remote.data(), diag->id.idiag_dst, 16);
      socket.bound_if = diag->id.idiag_if;
      socket.inode = diag->idiag_inode;
      if (out.size() == kMaxSockets) {
        return base::Fail(base::Errorf("sock_diag: more than {} sockets", kMaxSockets));
      }
      out.push_back(socket);
    }
  }
}

}  // namespace

base::Result<std::vector<KernelSocket>> detail::DumpSockets(std::uint8_t protocol) {
  std::vector<KernelSocket> sockets;
  // One socket per dump, so no reply of one family can be read as the other's.
  for (std::uint8_t family : {std::uint8_t{AF_INET}, std::uint8_t{AF_INET6}}) {
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return base::Fail(SystemError("sock_diag socket"));
    base::Defer close_fd([fd] { ::close(fd); });
    if (auto dumped = DumpFamily(fd, family, protocol, sockets); !dumped) {
      return base::Fail(dumped.error());
    }
  }
  return sockets;
}

namespace {

template <typename T>
void Put(std::vector<std::uint8_t>& out, std::size_t at, T value) {
  std::memcpy(out.data() + at, &value, sizeof value);
}

// Starts a record of `length` bytes (a multiple of 8) and returns its offset.
std::size_t AppendRecord(std::vector<std::uint8_t>& out, std::size_t length, std::uint32_t kind) {
  const std::size_t at = out.size();
  out.resize(at + length);
  Put(out, at, static_cast<std::uint32_t>(length));
  Put(out, at + 4, kind);
  return at;
}

bool IsMapped4(const std::array<std::uint8_t, 16>& a) {
  static constexpr std::array<std::uint8_t, 12> kPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(kPrefix.begin(), kPrefix.end(), a.begin());
}

void AppendSocket(std::vector<std::uint8_t>& out, const KernelSocket& socket, bool tcp,
                  std::int32_t pid) {
  namespace L = pcblist;
  const std::size_t inp = AppendRecord(out, kInpcbLength, L::kKindInpcb);
  Put(out, inp + L::kRemotePort, socket.remote_port_be);
  Put(out, inp + L::kLocalPort, socket.local_port_be);
  Put(out, inp + L::kFlags, socket.bound_if != 0 ? L::kFlagBoundToInterface : 0u);
  // A dual-stack socket talking to an IPv4 peer is an IPv4 connection, as on macOS.
  const bool v4 = !socket.v6 || (IsMapped4(socket.local) && IsMapped4(socket.remote));
  out[inp + L::kVersionFlags] = v4 ? L::kVersionIPv4 : L::kVersionIPv6;
  if (v4) {
    const std::size_t from = socket.v6 ? 12 : 0;
    std::memcpy(out.data() + inp + L::kRemoteAddr4, socket.remote.data() + from, 4);
    std::memcpy(out.data() + inp + L::kLocalAddr4, socket.local.data() + from, 4);
  } else {
    std::memcpy(out.data() + inp + L::kRemoteAddr6, socket.remote.data(), 16);
    std::memcpy(out.data() + inp + L::kLocalAddr6, socket.local.data(), 16);
  }
  const std::size_t so = AppendRecord(out, kSocketLength, L::kKindSocket);
  Put(out, so + L::kLastPID, pid);
  Put(out, so + L::kEPID, pid);
  AppendRecord(out, kSockStatLength, L::kKindSockStat);
  if (tcp) AppendRecord(out, kTcpcbLength, L::kKindTcpcb);
}

void AppendGeneration(std::vector<std::uint8_t>& out, std::size_t count) {
  const std::size_t at = out.size();
  out.resize(at + kHeaderLength);
  Put(out, at, static_cast<std::uint32_t>(kHeaderLength));
  Put(out, at + 4, static_cast<std::uint32_t>(count));
}

// A process's file in /proc, by plain reads: a process that ends while it is read fails the
// read (ESRCH), which a stream buffer would throw out of an iterator and end this program with.
// Its arguments are at most the system's argument limit.
std::optional<std::string> ReadWhole(const std::string& path) {
  constexpr std::size_t kProcFileLimit = 4 << 20;
  auto read = base::ReadFileLimited(path, kProcFileLimit);
  if (!read) return std::nullopt;
  return std::move(*read);
}

}  // namespace

base::Result<std::vector<std::uint8_t>> ReadSocketList(std::string_view sysctl_name) {
  const bool tcp = sysctl_name == kTcpSocketList;
  if (!tcp && sysctl_name != kUdpSocketList) {
    return base::Fail(base::Errorf("no socket list named {}", sysctl_name));
  }
  auto sockets = detail::DumpSockets(tcp ? IPPROTO_TCP : IPPROTO_UDP);
  if (!sockets) return base::Fail(sockets.error());
  detail::PutUtunSocketsLast(*sockets, detail::UtunAddresses());
  std::set<std::uint32_t> inodes;
  for (const KernelSocket& socket : *sockets) {
    if (socket.inode != 0) inodes.insert(socket.inode);
  }
  const auto owners = detail::liveSocketOwners().Of(inodes);
  std::vector<std::uint8_t> out;
  AppendGeneration(out, sockets->size());
  for (const KernelSocket& socket : *sockets) {
    const auto owner = owners.find(socket.inode);
    AppendSocket(out, socket, tcp, owner == owners.end() ? 0 : owner->second);
  }
  AppendGeneration(out, sockets->size());
  return out;
}

base::Result<std::string> ReadProcArgs(std::int32_t pid) {
  if (pid <= 0) return base::Fail(base::Errorf("no process {}", pid));
  const std::string dir = "/proc/" + std::to_string(pid);
  char exe[4096];
  const ssize_t n = ::readlink((dir + "/exe").c_str(), exe, sizeof exe);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof exe) {
    return base::Fail(SystemError("read executable of process " + std::to_string(pid)));
  }
  // The argument area names the path the process was started from, whatever has become of
  // the file since; the kernel marks a replaced or removed one, which the path never had.
  std::string_view path(exe, static_cast<std::size_t>(n));
  constexpr std::string_view kReplaced = " (deleted)";
  if (path.ends_with(kReplaced)) path.remove_suffix(kReplaced.size());
  const auto cmdline = ReadWhole(dir + "/cmdline");
  if (!cmdline) return base::Fail(SystemError("read arguments of process " + std::to_string(pid)));
  const auto argc = static_cast<std::uint32_t>(std::count(cmdline->begin(), cmdline->end(), '\0'));
  std::string record(4, '\0');
  std::memcpy(record.data(), &argc, 4);
  record.append(path);
  record.push_back('\0');
  record += *cmdline;
  return record;
}

base::Result<std::int32_t> ReadParentPID(std::int32_t pid) {
  if (pid <= 0) return base::Fail(base::Errorf("no process {}", pid));
  const auto stat = ReadWhole("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return base::Fail(SystemError("read process " + std::to_string(pid)));
  // "pid (comm) state ppid ...": the name may hold spaces and parentheses of its own.
  const std::size_t close = stat->rfind(')');
  std::int32_t ppid = 0;
  char state = 0;
  if (close == std::string::npos ||
      std::sscanf(stat->c_str() + close + 1, " %c %d", &state, &ppid) != 2) {
    return base::Fail(base::Errorf("process {}: unreadable status", pid));
  }
  return ppid;
}

base::Result<std::uint32_t> ReadEffectiveUID(std::int32_t pid) {
  if (pid <= 0) return base::Fail(base::Errorf("no process {}", pid));
  const auto status = ReadWhole("/proc/" + std::to_string(pid) + "/status");
  if (!status) return base::Fail(SystemError("read process " + std::to_string(pid)));
  // "Uid:\treal\teffective\tsaved\tfilesystem"
  const std::size_t at = status->find("\nUid:");
  unsigned real = 0;
  unsigned effective = 0;
  if (at == std::string::npos ||
      std::sscanf(status->c_str() + at + 5, " %u %u", &real, &effective) != 2) {
    return base::Fail(base::Errorf("process {}: unreadable status", pid));
  }
  return effective;
}

}  // namespace trelm::platform
