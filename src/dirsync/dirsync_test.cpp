/*
 * Runs both flush forms on a real directory and on ones that cannot be opened.
 */
#include "dirsync/dirsync.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace trelm::dirsync {
namespace {

TEST(Dirsync, FlushesExistingDirectoriesAndReportsMissingOnes) {
  EXPECT_TRUE(Sync("/tmp"));
  auto missing = Sync("/nonexistent-dirsync-test");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open /nonexistent-dirsync-test: no such file or directory");

  int root = ::open("/tmp", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(root, 0);
  // Goes through the replaceable function to check that its default really flushes.
  EXPECT_TRUE(sync_root(root));
  ::close(root);
  // The relative "." needs a valid directory descriptor, so openat fails on -1.
  EXPECT_FALSE(SyncRoot(-1));
}

}  // namespace
}  // namespace trelm::dirsync
