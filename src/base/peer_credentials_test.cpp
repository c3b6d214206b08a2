/*
 * Checks GetPeerCredentials on a unix socket pair made by this process, on a TCP socket and on an
 * invalid descriptor.
 */
#include "base/peer_credentials.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/system_error.h"

namespace trelm::base {
namespace {

TEST(PeerCredentialsTest, ConnectedUnixSocketNamesThisProcess) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  auto peer = GetPeerCredentials(fds[0]);
  // Closed before the assertions, so that a failing one leaks no descriptor.
  close(fds[0]);
  close(fds[1]);
  ASSERT_TRUE(peer.has_value()) << peer.error().message();
  EXPECT_EQ(peer->uid, getuid());
  EXPECT_EQ(peer->gid, getgid());
  EXPECT_EQ(peer->pid, getpid());
}

TEST(PeerCredentialsTest, OtherSocketsHaveNoPeer) {
  const int tcp = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(tcp, 0);
  auto peer = GetPeerCredentials(tcp);
  close(tcp);
  ASSERT_FALSE(peer.has_value());
  // The socket's domain is checked first, so Linux's placeholder record for TCP is never returned.
  EXPECT_EQ(peer.error().message(), "getsockopt SO_PEERCRED: protocol not available");

  auto closed = GetPeerCredentials(-1);
  ASSERT_FALSE(closed.has_value());
  // Here the domain query itself fails, and its errno stays readable through the wrapping.
  EXPECT_TRUE(IsErrno(closed.error(), EBADF));
}

}  // namespace
}  // namespace trelm::base
