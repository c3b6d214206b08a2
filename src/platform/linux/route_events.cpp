/*
 * Waits for the kernel's rtnetlink notices of link, address and route changes and hands them on as
 * raw bytes. Open joins the multicast groups, Read blocks on the netlink socket and an eventfd
 * together, and Interrupt writes to that eventfd to end the wait. RelevantRouteEvent then walks
 * the bytes of a batch and tells whether one of its messages reports such a change.
 */
#include "platform/route_events.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/system_error.h"

namespace trelm::platform {
namespace {

constexpr std::uint32_t kGroups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR |
                                  RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;

bool RelevantType(std::uint16_t type) {
  switch (type) {
    case RTM_NEWLINK:
    case RTM_DELLINK:
    case RTM_NEWADDR:
    case RTM_DELADDR:
    case RTM_NEWROUTE:
    case RTM_DELROUTE:
      return true;
    default:
      return false;
  }
}

}  // namespace

base::Result<std::unique_ptr<RouteEventReader>> RouteEventReader::Open() {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return base::Fail(base::ErrnoError(errno));
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = kGroups;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    // Saved first, since close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return base::Fail(base::ErrnoError(err));
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int err = errno;
    ::close(fd);
    return base::Fail(base::ErrnoError(err));
  }
  return std::unique_ptr<RouteEventReader>(new RouteEventReader(fd, wake));
}

RouteEventReader::RouteEventReader(int socket_fd, int wake_fd)
    : socket_fd_(socket_fd), wake_fd_(wake_fd), buffer_(new std::byte[kBufferSize]) {}

RouteEventReader::~RouteEventReader() {
  ::close(socket_fd_);
  ::close(wake_fd_);
}

base::Result<RouteEventBatch> RouteEventReader::Read() {
  pollfd watched[2] = {{socket_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  while (true) {
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError(errno));
    }
    // Looked at before the socket, so an interrupt wins over waiting notices. Read leaves the
    // eventfd's count in place, so later calls return interrupted too.
    if (watched[1].revents != 0) return RouteEventBatch{.interrupted = true};
    const ssize_t n = ::recv(socket_fd_, buffer_.get(), kBufferSize, 0);
    if (n < 0 && errno == EINTR) continue;
    // A full receive queue drops notices: something changed, though what is lost.
    if (n < 0 && errno == ENOBUFS) return RouteEventBatch{.overrun = true};
    if (n < 0) return base::Fail(base::ErrnoError(errno));
    // The span points into the reader's own buffer: use it before the next Read overwrites it.
    return RouteEventBatch{.bytes = std::span<const std::byte>(buffer_.get(), static_cast<std::size_t>(n))};
  }
}

void RouteEventReader::Interrupt() {
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

bool RelevantRouteEvent(std::span<const std::byte> batch) {
  std::size_t offset = 0;
  while (batch.size() - offset >= sizeof(nlmsghdr)) {
    nlmsghdr header;
    std::memcpy(&header, batch.data() + offset, sizeof header);
    // A length of 0 would leave the offset where it is and loop for ever.
    if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > batch.size() - offset) break;
    if (RelevantType(header.nlmsg_type)) return true;
    offset += NLMSG_ALIGN(header.nlmsg_len);
    // Alignment rounds up to 4: a last message of 30 bytes in a batch of 30 moves the offset to
    // 32, and the unsigned subtraction above would wrap around.
    if (offset > batch.size()) break;
  }
  return false;
}

}  // namespace trelm::platform
