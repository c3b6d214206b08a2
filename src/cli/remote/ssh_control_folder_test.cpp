#include "cli/remote/ssh_control_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"

namespace trelm::cli {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;

class SSHControlFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
    ASSERT_TRUE(base::WriteFileAtomic(socket_, "", {.mode = 0600}));
  }
  bool Exists(const std::string& path) const {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
  }

  base::TempDir tmp_;
  const std::string dir_ = tmp_.Join("trelmfAbCdEf");
  const std::string socket_ = dir_ + "/0123abcd";
};

TEST_F(SSHControlFolder, GoesWithWhatItHoldsAndAFolderAlreadyGoneIsFine) {
  ASSERT_EQ(::mkdir((dir_ + "/nested").c_str(), 0700), 0);
  ASSERT_TRUE(removeSSHControlFolder(dir_));
  EXPECT_FALSE(Exists(dir_));
  EXPECT_TRUE(removeSSHControlFolder(dir_));
}

// The ending master unlinks its socket after the folder's listing and before its removal: the
// removal stops with "no such file" and the folder, empty now, is still there.
TEST_F(SSHControlFolder, AMasterUnlinkingItsSocketMidwayLeavesNoFolder) {
  int passes = 0;
  const folderRemoval racing = [&](const std::string& dir) {
    std::error_code failed;
    if (++passes == 1) {
      ::unlink(socket_.c_str());
      return std::make_error_code(std::errc::no_such_file_or_directory);
    }
    std::filesystem::remove_all(dir, failed);
    return failed;
  };
  ASSERT_TRUE(removeSSHControlFolder(dir_, racing));
  EXPECT_FALSE(Exists(dir_));
  EXPECT_EQ(passes, 2);
}

// A cause that stays is named with the folder and how to remove it, after one pass or, while
// masters keep changing the folder, after a bounded number.
TEST_F(SSHControlFolder, ACauseThatStaysIsReportedAfterBoundedPasses) {
  const struct {
    std::errc cause;
    int passes;
  } cases[] = {
      {std::errc::permission_denied, 1},
      {std::errc::read_only_file_system, 1},
      {std::errc::no_such_file_or_directory, kControlFolderPasses},
      {std::errc::directory_not_empty, kControlFolderPasses},
  };
  for (const auto& c : cases) {
    int passes = 0;
    const auto removed = removeSSHControlFolder(dir_, [&](const std::string&) {
      ++passes;
      return std::make_error_code(c.cause);
    });
    ASSERT_FALSE(removed);
    EXPECT_THAT(removed.error().message(),
                AllOf(HasSubstr("could not remove the ssh control folder " + dir_ + ": " +
                                std::make_error_code(c.cause).message()),
                      HasSubstr("remove it with: rm -r " + dir_)));
    EXPECT_EQ(passes, c.passes) << std::make_error_code(c.cause).message();
  }
}

}  // namespace
}  // namespace trelm::cli
