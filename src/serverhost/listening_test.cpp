/*
 * Checks isListening against real sockets on loopback. Each Listener serves one address family, so
 * a true answer shows that this family is enough by itself; leaving its scope closes the socket
 * for the negative check.
 */
#include "serverhost/listening.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace trelm::serverhost {
namespace {

// A listening socket on one loopback address only; its port, or 0 when it could not be made.
class Listener {
 public:
  explicit Listener(bool v6) {
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (v6) {
      const int only = 1;
      ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
      in6->sin6_family = AF_INET6;
      in6->sin6_addr = in6addr_loopback;
      length = sizeof(sockaddr_in6);
    } else {
      auto* in = reinterpret_cast<sockaddr_in*>(&storage);
      in->sin_family = AF_INET;
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof(sockaddr_in);
    }
    // The port in storage is still zero, which makes the kernel pick a free one. Returning early
    // leaves port_ at 0, the sign of failure the test looks at.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd_, 4) != 0) return;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length);
    // getsockname has overwritten storage, which now holds the port the kernel picked.
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(IsListeningTest, EitherLoopbackAddressCountsAndAClosedPortDoesNot) {
  int closed = 0;
  {
    Listener v4(false);
    ASSERT_NE(v4.port(), 0);
    EXPECT_TRUE(isListening(v4.port()));
    // Kept outside the block, because the port is probed again once the Listener has been
    // destroyed.
    closed = v4.port();
  }
  EXPECT_FALSE(isListening(closed));
  Listener v6(true);
  if (v6.port() == 0) GTEST_SKIP() << "no IPv6 loopback here";
  EXPECT_TRUE(isListening(v6.port()));
}

}  // namespace
}  // namespace trelm::serverhost
