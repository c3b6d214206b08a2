/*
 * Keeps one descriptor per Socket, with -1 for none; Close and Release both reset it, so a
 * descriptor is closed or handed over once. Address texts are asked of the kernel on each call.
 */
#include "hostnet/dialer.h"

#include <sys/socket.h>
#include <unistd.h>

#include "hostnet/socket_address.h"

namespace trelm::hostnet {
namespace {

using NameGetter = int (*)(int, sockaddr*, socklen_t*);

std::string AddressOf(int fd, NameGetter get) {
  if (fd < 0) return {};
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  // A socket without a peer makes getpeername fail, which gives an empty text.
  if (get(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return {};
  return detail::SocketAddressText(storage);
}

}  // namespace

Socket::~Socket() { Close(); }

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    // Closing first keeps the old descriptor from leaking when fd_ is overwritten.
    Close();
    fd_ = other.Release();
  }
  return *this;
}

int Socket::Release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void Socket::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string Socket::LocalAddr() const { return AddressOf(fd_, ::getsockname); }
std::string Socket::RemoteAddr() const { return AddressOf(fd_, ::getpeername); }

base::Result<std::unique_ptr<Conn>> ContextDialer::StartDial(std::string_view,
                                                             std::string_view) const {
  return base::Fail(ErrWouldBlock);
}

}  // namespace trelm::hostnet
