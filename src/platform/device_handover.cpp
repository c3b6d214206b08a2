/*
 * Passes a device descriptor between processes as ancillary data, with the device's name as the
 * ordinary bytes of the same message. SendDevice attaches the descriptor; ReceiveDevice waits for
 * the message, takes ownership of what arrived, and accepts it only if the name the system reports
 * for the descriptor equals the name sent. OwnedDevice closes its descriptor on every path that
 * does not hand it on.
 */
#include "platform/device_handover.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/quote.h"
#include "base/system_error.h"

namespace trelm::platform {
namespace {

base::Error StepError(std::string_view step, int err) {
  return base::Errorf("{}: {}", step, base::ErrnoError(err));
}

base::Status AwaitReadable(int socket, std::chrono::milliseconds timeout) {
  pollfd wanted{.fd = socket, .events = POLLIN, .revents = 0};
  for (;;) {
    const int ready = ::poll(&wanted, 1, static_cast<int>(timeout.count()));
    // A hang-up or socket error also counts as ready; the recvmsg that follows then reports it.
    if (ready > 0) return base::Ok();
    if (ready == 0) return base::Fail(base::Error("device hand-over: no answer in time"));
    if (errno != EINTR) return base::Fail(StepError("device hand-over: poll", errno));
  }
}

// The one descriptor a message carried, or -1; any others are closed.
int TakeDescriptor(msghdr& message) {
  int taken = -1;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    // cmsg_len covers the header and the data, so taking off CMSG_LEN(0) leaves the data: 8 bytes
    // are two descriptors where an int has 4.
    const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd = -1;
      // Copied bytewise, as the data need not be aligned for an int. Each descriptor is already
      // open in this process, so one that is not taken has to be closed here or it would leak.
      std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
      if (taken < 0) {
        taken = fd;
      } else {
        ::close(fd);
      }
    }
  }
  return taken;
}

}  // namespace

OwnedDevice::~OwnedDevice() {
  if (fd_ >= 0) ::close(fd_);
}

OwnedDevice::OwnedDevice(OwnedDevice&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), name_(std::move(other.name_)) {}

OwnedDevice& OwnedDevice::operator=(OwnedDevice&& other) noexcept {
  // Without this check a self-move would close the descriptor and then keep its stale number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    name_ = std::move(other.name_);
  }
  return *this;
}

base::Result<OwnedDevice> DuplicateDevice(int device, std::string name) {
  // The close-on-exec flag is set in the same call, leaving no moment in which a concurrent exec
  // could inherit the duplicate. The original stays the caller's to close.
  const int fd = ::fcntl(device, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return base::Fail(StepError("duplicate " + name, errno));
  return OwnedDevice(fd, std::move(name));
}

base::Status SendDevice(int socket, const OwnedDevice& device) {
  if (device.name().empty() || device.name().size() > kDeviceNameMax) {
    return base::Fail(base::Errorf("device hand-over: bad name {}", base::Quote(device.name())));
  }
  iovec payload{.iov_base = const_cast<char*>(device.name().data()), .iov_len = device.name().size()};
  // The buffer is sized with CMSG_SPACE, which includes trailing padding, while cmsg_len below
  // takes CMSG_LEN, which does not.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &payload;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  const int fd = device.fd();
  std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  for (;;) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that could end the
    // process. Once sent, the message holds its own reference, so the sender may close its
    // descriptor.
    const ssize_t sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
    if (sent == static_cast<ssize_t>(device.name().size())) return base::Ok();
    if (sent >= 0) return base::Fail(base::Error("device hand-over: short send"));
    if (errno != EINTR) return base::Fail(StepError("device hand-over: send", errno));
  }
}

base::Result<OwnedDevice> ReceiveDevice(int socket, std::chrono::milliseconds timeout) {
  if (auto ready = AwaitReadable(socket, timeout); !ready) return base::Fail(ready.error());
  // One byte more than the limit, so a name of 16 bytes or more shows up as too long instead of
  // passing as a cut one.
  char name[kDeviceNameMax + 1] = {};
  iovec payload{.iov_base = name, .iov_len = sizeof name};
  // Room for four descriptors lets a few surplus ones arrive and be closed; more than fit raise
  // MSG_CTRUNC.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
  msghdr message{};
  message.msg_iov = &payload;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got;
  while ((got = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  if (got < 0) return base::Fail(StepError("device hand-over: receive", errno));
  // Ownership is taken before any check, so each refusal below closes the descriptor on return.
  // The name arrives without a terminator, and its length is the byte count.
  OwnedDevice device(TakeDescriptor(message), std::string(name, static_cast<std::size_t>(got)));
  if ((message.msg_flags & (MSG_CTRUNC | MSG_TRUNC)) != 0 || got == 0 ||
      static_cast<std::size_t>(got) > kDeviceNameMax) {
    return base::Fail(base::Error("device hand-over: malformed message"));
  }
  if (device.fd() < 0) return base::Fail(base::Error("device hand-over: no descriptor attached"));
  auto held = HeldDeviceName(device.fd());
  if (!held) return base::Fail(base::Errorf("device hand-over: {}", held.error()));
  if (*held != device.name()) {
    return base::Fail(base::Errorf("device hand-over: descriptor holds {}, named {}", base::Quote(*held),
                                   base::Quote(device.name())));
  }
  return device;
}

}  // namespace trelm::platform
