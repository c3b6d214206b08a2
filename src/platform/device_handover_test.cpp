/*
 * Hands devices over a socket pair within one process, first a real utun and then things that must
 * be refused. Each test sends on fds[0] and receives on fds[1]; the data waits in the socket, so
 * no second thread is needed.
 */
#include "platform/device_handover.h"

#include <fcntl.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/utun.h"

namespace trelm::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

struct SocketPair {
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
  ~SocketPair() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  int fds[2] = {-1, -1};
};

// The device lives while any descriptor of it is open: the receiver's keeps it after the
// opener closed its own, and dropping that one removes it.
TEST(DeviceHandoverTest, TheReceivedDuplicateKeepsTheDeviceAfterTheOpenerCloses) {
  if (::geteuid() != 0) GTEST_SKIP() << "opening a utun needs root";
  auto utun = Utun::Open({});
  ASSERT_TRUE(utun) << utun.error().message();
  const std::string name = (*utun)->name();
  SocketPair pair;
  {
    // The duplicate lives only in this block: from its end until the receive, the message in the
    // socket holds the sent reference.
    auto shared = DuplicateDevice((*utun)->fd(), name);
    ASSERT_TRUE(shared) << shared.error().message();
    ASSERT_TRUE(SendDevice(pair.fds[0], *shared));
  }
  auto received = ReceiveDevice(pair.fds[1], 1s);
  ASSERT_TRUE(received) << received.error().message();
  EXPECT_EQ(received->name(), name);
  (*utun)->Close();
  // An index of 0 means the interface no longer exists, so this shows that the device outlived the
  // opener's close.
  EXPECT_NE(::if_nametoindex(name.c_str()), 0u) << "held by the receiver";
  *received = OwnedDevice();
  EXPECT_EQ(::if_nametoindex(name.c_str()), 0u) << "gone with the last descriptor";
}

TEST(DeviceHandoverTest, WhatIsNotTheNamedDeviceIsRefused) {
  struct Case {
    std::string name;
    std::function<base::Status(int)> send;
    std::string error;
  };
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  ::close(pipe_fds[1]);
  // DuplicateDevice takes the name as given, which lets a pipe end pose as "utun3"; only the
  // receiver's query of the descriptor exposes it.
  auto pipe_end = DuplicateDevice(pipe_fds[0], "utun3");
  ::close(pipe_fds[0]);
  ASSERT_TRUE(pipe_end);
  const std::vector<Case> cases = {
      {"nothing sent", [](int) { return base::Ok(); }, "no answer in time"},
      {"no descriptor", [](int fd) {
         (void)!::write(fd, "utun3", 5);
         return base::Ok();
       }, "no descriptor attached"},
      {"not a device", [&](int fd) { return SendDevice(fd, *pipe_end); }, "not a utun device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    ASSERT_TRUE(c.send(pair.fds[0]));
    // The sending end stays open meanwhile, so "nothing sent" runs into the 50ms limit and not
    // into a hang-up. The other cases have their bytes queued already.
    auto received = ReceiveDevice(pair.fds[1], 50ms);
    ASSERT_FALSE(received);
    EXPECT_THAT(received.error().message(), HasSubstr(c.error));
  }
}

}  // namespace
}  // namespace trelm::platform
