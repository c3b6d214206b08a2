#include "platform/linux/socket_owners.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/thread.h"

namespace trelm::platform::detail {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// Both lists of one resolver tick, and several readers at once, cost one scan; a list
// without sockets costs none; the next tick scans again.
TEST(SocketOwners, OneScanServesEveryReadOfATick) {
  base::ManualClock clock;
  std::atomic<int> scans = 0;
  socketOwners owners(clock, [&] {
    ++scans;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return socketOwnerMap{{10, 100}, {11, 101}, {20, 200}};
  });

  EXPECT_TRUE(owners.Of({}).empty());
  EXPECT_EQ(scans, 0) << "nothing to find, nothing scanned";

  EXPECT_THAT(owners.Of({10, 11, 12}), ElementsAre(Pair(10, 100), Pair(11, 101)));
  EXPECT_THAT(owners.Of({20, 12}), ElementsAre(Pair(20, 200)));
  EXPECT_EQ(scans, 1) << "the TCP and the UDP list of one tick; 12 has no owner to find";

  clock.Advance(socketOwners::kShareWindow);
  std::vector<base::Thread> readers;
  for (int i = 0; i < 4; ++i) readers.emplace_back([&] { (void)owners.Of({10}); });
  readers.clear();
  EXPECT_EQ(scans, 2) << "readers at the same time share one scan";
}

// A socket opened after the shared scan is looked for in a scan of its own, so a list
// read right after a socket was opened names its owner.
TEST(SocketOwners, ASocketNewerThanTheScanGetsAScanOfItsOwn) {
  base::ManualClock clock;
  socketOwnerMap live = {{10, 100}};
  int scans = 0;
  socketOwners owners(clock, [&] {
    ++scans;
    return live;
  });
  EXPECT_THAT(owners.Of({10}), ElementsAre(Pair(10, 100)));
  live[30] = 300;
  EXPECT_THAT(owners.Of({10, 30}), ElementsAre(Pair(10, 100), Pair(30, 300)));
  EXPECT_EQ(scans, 2);
  EXPECT_THAT(owners.Of({30}), ElementsAre(Pair(30, 300)));
  EXPECT_EQ(scans, 2);
}

TEST(SocketOwners, TheLiveScanFindsThisProcessesSocket) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  struct stat st {};
  ASSERT_EQ(fstat(pair[0], &st), 0);
  const socketOwnerMap owners = scanSocketOwners();
  close(pair[0]);
  close(pair[1]);
  const auto it = owners.find(static_cast<std::uint32_t>(st.st_ino));
  ASSERT_NE(it, owners.end());
  EXPECT_EQ(it->second, getpid());
}

}  // namespace
}  // namespace trelm::platform::detail
