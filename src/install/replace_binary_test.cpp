/*
 * Runs the installer against a temporary folder and checks contents, modes, error wording and
 * leftover files. Failures are provoked with real system limits and file layouts instead of fakes:
 * a file size limit, a folder in the target's place, a file in the folder's place and a missing
 * source. A listing of the target's folder shows whether a temporary file was left behind.
 */
#include "install/replace_binary.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/defer.h"
#include "base/dir.h"
#include "base/file.h"

namespace trelm::install {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

class ReplaceBinaryTest : public testing::Test {
 protected:
  // Directory order is unspecified, so the names are sorted to compare with a fixed list. Hidden
  // names such as ".trelm-..." are listed too.
  std::vector<std::string> Entries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  mode_t ModeOf(const std::string& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The mask drops the file type and keeps the permission bits together with setuid, setgid and
    // sticky.
    return st.st_mode & 07777;
  }
  base::TempDir dir_;
  // Built from dir_, so it must be declared after it. The "bin" folder does not exist yet, which
  // makes the first install create it.
  std::string target_ = dir_.Join("bin/trelm");
};

TEST_F(ReplaceBinaryTest, CreatesAMissingFolderAndReplacesTheTargetWithANewFile) {
  // mkdir's mode is reduced by the umask: 022 leaves 0755 whole, while 077 would give 0700 and
  // fail the check for reasons outside the code.
  const mode_t old_mask = ::umask(022);
  base::Defer restore([old_mask] { ::umask(old_mask); });
  ASSERT_TRUE(ReplaceBinary(target_, "first"));
  EXPECT_EQ(ModeOf(dir_.Join("bin")), 0755u);
  EXPECT_EQ(ModeOf(target_), 0755u);
  struct stat before{};
  ASSERT_EQ(::stat(target_.c_str(), &before), 0);

  ASSERT_TRUE(ReplaceBinary(target_, "second"));
  EXPECT_EQ(base::ReadFile(target_).value_or(""), "second");
  struct stat after{};
  ASSERT_EQ(::stat(target_.c_str(), &after), 0);
  // A new inode: a process running the old file keeps its text.
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_THAT(Entries(dir_.Join("bin")), ElementsAre("trelm"));
}

TEST_F(ReplaceBinaryTest, AFailedWriteLeavesTheTargetAndNoTemporaryFile) {
  ASSERT_TRUE(ReplaceBinary(target_, "old"));
  // The write itself fails: the file size limit stops it part way.
  struct rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Exceeding the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets the
  // write fail with an error instead.
  auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Lowering just the soft limit allows it to be raised again afterwards. The 1 MiB of data is far
  // beyond 4096 bytes.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is examined after the limit and the handler are back, because a failed ASSERT
  // leaves the test at once.
  auto written = ReplaceBinary(target_, std::string(1 << 20, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(written);
  EXPECT_THAT(written.error().message(), StartsWith("写新二进制: write " + dir_.Join("bin/.trelm-")));
  EXPECT_EQ(base::ReadFile(target_).value_or(""), "old");
  EXPECT_THAT(Entries(dir_.Join("bin")), ElementsAre("trelm"));
}

TEST_F(ReplaceBinaryTest, EachFailingStepNamesItselfAndLeavesNoTemporaryFile) {
  // The rename cannot replace a folder that holds something.
  ASSERT_TRUE(base::MkdirAll(target_, 0755));
  // Neither this failure nor the next depends on permissions, so the test gives the same result
  // when run as root.
  ASSERT_TRUE(base::WriteFileAtomic(target_ + "/kept", "inside"));
  auto renamed = ReplaceBinary(target_, "new");
  ASSERT_FALSE(renamed);
  EXPECT_THAT(renamed.error().message(), StartsWith("替换 " + target_ + "(需 root?): rename "));
  EXPECT_THAT(Entries(dir_.Join("bin")), ElementsAre("trelm"));
  EXPECT_EQ(base::ReadFile(target_ + "/kept").value_or(""), "inside");

  // The folder cannot be made under a file.
  ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("file"), "x"));
  // The folder part of this path is the regular file "file", so creating the folder fails before
  // any temporary file exists.
  auto folder = ReplaceBinary(dir_.Join("file/trelm"), "new");
  ASSERT_FALSE(folder);
  EXPECT_THAT(folder.error().message(), StartsWith("建目录 " + dir_.Join("file") + "(需 root?): "));

  auto source = copyExecutable(dir_.Join("missing"), target_);
  ASSERT_FALSE(source);
  EXPECT_EQ(source.error().message(), "读 " + dir_.Join("missing") + ": open " +
                                          dir_.Join("missing") + ": no such file or directory");
}

TEST_F(ReplaceBinaryTest, SelfInstallCopiesTheRunningProgramUnlessItRunsFromTheTarget) {
  const std::string self = dir_.Join("trelm-build");
  // Mode 0700 differs from the expected 0755, which shows that the source's mode is not carried
  // over.
  ASSERT_TRUE(base::WriteFileAtomic(self, "program bytes", {.mode = 0700}));
  EXPECT_EQ(selfInstallTo(self, target_).value_or(""), target_);
  EXPECT_EQ(base::ReadFile(target_).value_or(""), "program bytes");
  EXPECT_EQ(ModeOf(target_), 0755u);

  // Run from the target itself: nothing is copied, not even over a changed file.
  ASSERT_TRUE(base::WriteFileAtomic(target_, "edited", {.mode = 0755}));
  EXPECT_EQ(selfInstallTo(target_, target_).value_or(""), target_);
  EXPECT_EQ(base::ReadFile(target_).value_or(""), "edited");

  // An empty path stands for a program that could not be located; it is refused before any
  // copying.
  auto unknown = selfInstallTo("", target_);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "定位自身可执行文件: cannot find executable path");
}

TEST(SelfExecutablePathTest, MadeAbsoluteAgainstTheWorkingFolder) {
  struct Case {
    // An absolute path ignores the working folder, and an empty report stays empty instead of
    // turning into the folder itself.
    std::string_view reported, working, want;
  } cases[] = {
      {"/opt/trelm/trelm", "/home/u", "/opt/trelm/trelm"},
      {"./trelm", "/home/u", "/home/u/trelm"},
      {"bin/trelm", "/home/u", "/home/u/bin/trelm"},
      {"", "/home/u", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(selfExecutablePath(c.reported, c.working), c.want) << c.reported;
  }
}

}  // namespace
}  // namespace trelm::install
