/*
 * Runs the creators against a real temporary directory and checks contents, exact modes, refused
 * names and cleanup. Failures and races are produced by a hook that sees a system call by name
 * before it happens: returning an errno makes the call fail, returning 0 lets it proceed, and the
 * hook may change the directory first. ScopedDarwinSyscalls installs the altered table for the
 * length of a scope.
 */
#include "install/darwin_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/file.h"
#include "install/darwin_syscalls_testing.h"

namespace trelm::install {
namespace {

// Each test starts with four names already taken, one of each kind: a file, a directory, a link to
// a file and a link to nothing.
class DarwinWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_fd_ = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_fd_, 0);
    ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("existing"), "old"));
    ASSERT_EQ(::mkdir(dir_.Join("elsewhere").c_str(), 0700), 0);
    ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("elsewhere/target"), "target"));
    ASSERT_EQ(::symlink("elsewhere/target", dir_.Join("link").c_str()), 0);
    ASSERT_EQ(::symlink("elsewhere/none", dir_.Join("dangling").c_str()), 0);
  }
  void TearDown() override { ::close(dir_fd_); }

  std::string Read(const std::string& name) { return base::ReadFile(dir_.Join(name)).value_or("<unreadable>"); }
  mode_t ModeOf(const std::string& name) {
    struct stat st{};
    EXPECT_EQ(::lstat(dir_.Join(name).c_str(), &st), 0) << name;
    return st.st_mode & 07777;
  }
  // lstat looks at the entry itself, so a dangling link counts as existing.
  bool Exists(const std::string& name) {
    struct stat st{};
    return ::lstat(dir_.Join(name).c_str(), &st) == 0;
  }

  base::TempDir dir_;
  int dir_fd_ = -1;
};

TEST_F(DarwinWriteTest, WritesANewFileWithExactlyItsMode) {
  // Under umask 077 a plain create with 0755 gives 0700, so the mode check passes only if fchmod
  // ran. The mask is process-wide and is put back before an assertion can return early.
  const mode_t old_mask = ::umask(077);
  auto written = writeDarwinFileAt(dir_fd_, "new", "payload", 0755);
  ::umask(old_mask);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(Read("new"), "payload");
  EXPECT_EQ(ModeOf("new"), 0755u);
  struct stat st{};
  ASSERT_EQ(::stat(dir_.Join("new").c_str(), &st), 0);
  EXPECT_EQ(written->ino, st.st_ino);
  EXPECT_EQ(written->kind, S_IFREG);
}

TEST_F(DarwinWriteTest, NeverOverwritesAFileOrFollowsALink) {
  const int source = ::open(dir_.Join("existing").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(source, 0);
  for (const char* taken : {"existing", "link", "dangling", "elsewhere"}) {
    auto written = writeDarwinFileAt(dir_fd_, taken, "new", 0644);
    ASSERT_FALSE(written) << taken;
    EXPECT_TRUE(base::IsErrno(written.error(), EEXIST)) << written.error().message();
    auto copied = copyDarwinFileFDAt(source, dir_fd_, taken, 0644);
    ASSERT_FALSE(copied) << taken;
    EXPECT_TRUE(base::IsErrno(copied.error(), EEXIST)) << copied.error().message();
  }
  ::close(source);
  EXPECT_EQ(Read("existing"), "old");
  EXPECT_EQ(Read("elsewhere/target"), "target");
  // An open that followed the dangling link would have created this file.
  EXPECT_FALSE(Exists("elsewhere/none"));
  // The refused calls asked for 0644, so 0600 shows the link's target was not touched.
  EXPECT_EQ(ModeOf("elsewhere/target"), 0600u);
}

TEST_F(DarwinWriteTest, CopiesFromTheSourcesPositionAndLeavesItOpen) {
  // 307200 bytes exceed the 65536-byte copy chunk, so the copy has to loop.
  const std::string big(300 << 10, 'z');
  ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("big"), big));
  const int source = ::open(dir_.Join("big").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(source, 0);
  auto copied = copyDarwinFileFDAt(source, dir_fd_, "copy", 0640);
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_EQ(Read("copy"), big);
  EXPECT_EQ(ModeOf("copy"), 0640u);
  struct stat st{};
  EXPECT_EQ(::fstat(source, &st), 0) << "the caller's descriptor stays open";
  ::close(source);
}

TEST_F(DarwinWriteTest, AFailedWriteOrCopyLeavesNothingUnderTheName) {
  // write fails while the contents go in; fchmod and fstat fail in finishFile, after all bytes are
  // written. The file must be gone in each case.
  for (const char* failing : {"write", "fchmod", "fstat"}) {
    ScopedDarwinSyscalls calls(hookedDarwinSyscalls(
        [&](std::string_view call, int, std::string_view) { return call == failing ? EIO : 0; }));
    auto written = writeDarwinFileAt(dir_fd_, "half", "payload", 0644);
    ASSERT_FALSE(written) << failing;
    EXPECT_TRUE(base::IsErrno(written.error(), EIO)) << written.error().message();
    EXPECT_FALSE(Exists("half")) << failing;

    const int source = ::open(dir_.Join("existing").c_str(), O_RDONLY | O_CLOEXEC);
    auto copied = copyDarwinFileFDAt(source, dir_fd_, "half-copy", 0644);
    ::close(source);
    ASSERT_FALSE(copied) << failing;
    EXPECT_FALSE(Exists("half-copy")) << failing;
  }
}

TEST_F(DarwinWriteTest, AWriteThatTakesNothingIsAShortWrite) {
  darwinSyscalls zero = hookedDarwinSyscalls([](std::string_view, int, std::string_view) { return 0; });
  // Replaced after the hooks are built, so the other calls still work and only write reports 0
  // bytes taken.
  zero.write = [](int, const void*, std::size_t) -> ssize_t { return 0; };
  ScopedDarwinSyscalls stuck(std::move(zero));
  auto written = writeDarwinFileAt(dir_fd_, "short", "payload", 0644);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "short write");
  EXPECT_FALSE(Exists("short"));
}

TEST_F(DarwinWriteTest, CreatesADirectoryWithExactlyItsModeAndRefusesAnExistingName) {
  const mode_t old_mask = ::umask(077);
  auto made = createDarwinDirAt(dir_fd_, "fresh", 0755);
  ::umask(old_mask);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(ModeOf("fresh"), 0755u);
  struct stat st{};
  ASSERT_EQ(::fstat(made->fd, &st), 0);
  EXPECT_EQ(made->identity.ino, st.st_ino);
  ::close(made->fd);

  // Each mkdirat fails with EEXIST before the deferred removal exists, which is why the old
  // entries survive.
  for (const char* taken : {"existing", "elsewhere", "link"}) {
    auto again = createDarwinDirAt(dir_fd_, taken, 0755);
    ASSERT_FALSE(again) << taken;
    EXPECT_TRUE(base::IsErrno(again.error(), EEXIST));
  }
  EXPECT_EQ(Read("existing"), "old") << "a name that was there is not removed";
  EXPECT_EQ(Read("link"), "target");
}

TEST_F(DarwinWriteTest, ANewDirectorySwappedForALinkIsRefusedAndOnlyTheLinkRemoved) {
  ScopedDarwinSyscalls calls(hookedDarwinSyscalls([&](std::string_view call, int, std::string_view) {
    // Swaps the empty directory just before it is examined. Once the name is a link the condition
    // is false, so the swap is not repeated.
    if (call == "fstatat" && Exists("fresh") && !std::filesystem::is_symlink(dir_.Join("fresh"))) {
      std::filesystem::remove(dir_.Join("fresh"));
      std::filesystem::create_directory_symlink("elsewhere", dir_.Join("fresh"));
    }
    return 0;
  }));
  auto made = createDarwinDirAt(dir_fd_, "fresh", 0755);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "new directory \"fresh\" was substituted");
  EXPECT_FALSE(Exists("fresh"));
  EXPECT_EQ(Read("elsewhere/target"), "target");
  // 0700 rather than the requested 0755: the mode change did not reach the directory behind the
  // link.
  EXPECT_EQ(ModeOf("elsewhere"), 0700u);
}

TEST_F(DarwinWriteTest, ANewDirectorySwappedBetweenStatAndOpenIsRefusedAndRemoved) {
  bool swapped = false;
  ScopedDarwinSyscalls calls(hookedDarwinSyscalls([&](std::string_view call, int, std::string_view) {
    // Both the original and the replacement are directories, so a flag, not the file kind, limits
    // this to one swap. The replacement passes the type and owner checks and is caught by its
    // differing identity.
    if (call == "openat" && !swapped && Exists("fresh")) {
      swapped = true;
      // Moved aside, not removed: a removed folder's inode number could come back at once.
      std::filesystem::rename(dir_.Join("fresh"), dir_.Join("moved"));
      std::filesystem::create_directory(dir_.Join("fresh"));
    }
    return 0;
  }));
  auto made = createDarwinDirAt(dir_fd_, "fresh", 0755);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "new directory \"fresh\" changed during open");
  EXPECT_FALSE(Exists("fresh"));
}

}  // namespace
}  // namespace trelm::install
