// What a SOCKS5 server answers: a reply read from a socket, and UDP datagrams.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/context.h"
#include "socks5/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace socks5 = trelm::socks5;
  (void)socks5::detail::ParseUDPDatagram(std::string_view(reinterpret_cast<const char*>(data), size));
  // A reply is at most a few hundred bytes: larger inputs would not fit the socket buffer.
  if (size > 4096) return 0;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  if (size > 0 && ::write(fds[1], data, size) != static_cast<ssize_t>(size)) {
    ::close(fds[0]);
    ::close(fds[1]);
    return 0;
  }
  ::shutdown(fds[1], SHUT_WR);
  (void)socks5::detail::ReadReply(trelm::base::Context::Background(), fds[0]);
  ::close(fds[0]);
  ::close(fds[1]);
  return 0;
}
