// Root at work in a folder an unprivileged user owns (the per-user bundle folder of a
// per-user install), with the user acting while root is paused between two system calls:
// a swapped-in link never redirects root's creation, ownership change or removal to
// root-owned files elsewhere, which stay byte-equal with their owners and modes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "base/file.h"
#include "install/darwin_syscalls_testing.h"
#include "install/darwin_tree.h"
#include "private_mounts.h"
#include "support/netns.h"

namespace trelm::e2e {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

// Every entry under `root`: type and mode, owner and group, and a file's bytes.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> entries;
  auto add = [&](const fs::path& path) {
    struct stat st{};
    ::lstat(path.c_str(), &st);
    std::string shown = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
    if (S_ISREG(st.st_mode)) shown += " " + base::ReadFile(path.string()).value_or("?");
    entries[path.string()] = shown;
  };
  add(root);
  for (const auto& entry : fs::recursive_directory_iterator(root)) add(entry.path());
  return entries;
}

class RootFileOpsHostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::SkipUnlessRoot();
    if (IsSkipped()) return;
    // Root's own files elsewhere, which nothing here may touch.
    ASSERT_EQ(::chmod(canary_.path().c_str(), 0755), 0);
    fs::create_directories(canary_.Join("folder/inner"));
    ASSERT_TRUE(base::WriteFileAtomic(canary_.Join("folder/inner/secret"), "root's secret", {.mode = 0600}));
    ASSERT_TRUE(base::WriteFileAtomic(canary_.Join("file"), "root's file", {.mode = 0644}));
    canary_before_ = Snapshot(canary_.path());
    // The user's folder.
    ASSERT_EQ(::chown(user_.path().c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chmod(user_.path().c_str(), 0755), 0);
    user_fd_ = ::open(user_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(user_fd_, 0);
  }
  void TearDown() override {
    if (user_fd_ >= 0) ::close(user_fd_);
    if (IsSkipped()) return;
    EXPECT_EQ(Snapshot(canary_.path()), canary_before_) << "root's files elsewhere changed";
  }

  // Root's calls, paused once before `call` on `name` while the user runs `script` (sh -c).
  install::darwinSyscalls PauseFor(std::string call, std::string name, std::string script) {
    return install::hookedDarwinSyscalls(
        [this, call, name, script, done = false](std::string_view at, int, std::string_view entry) mutable {
          if (done || at != call || entry != name) return 0;
          done = true;
          const auto ran = RunAsNobody({"sh", "-c", script});
          EXPECT_EQ(ran.exit_code, 0) << script << ": " << ran.error_output;
          ++user_moves_;
          return 0;
        });
  }
  std::string User(const std::string& name) const { return user_.Join(name); }
  bool Exists(const std::string& path) const {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
  }

  base::TempDir canary_;
  base::TempDir user_;
  int user_fd_ = -1;
  int user_moves_ = 0;
  std::map<std::string, std::string> canary_before_;
};

TEST_F(RootFileOpsHostileTest, ANewFolderSwappedForALinkIsRefusedAndOnlyTheLinkRemoved) {
  install::ScopedDarwinSyscalls calls(PauseFor(
      "fstatat", "Trelm.app", "rmdir '" + User("Trelm.app") + "' && ln -s '" + canary_.Join("folder") + "' '" + User("Trelm.app") + "'"));
  auto made = install::createDarwinDirAt(user_fd_, "Trelm.app", 0755);
  ASSERT_EQ(user_moves_, 1);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "new directory \"Trelm.app\" was substituted");
  EXPECT_FALSE(Exists(User("Trelm.app"))) << "the substitute is removed";
}

TEST_F(RootFileOpsHostileTest, ALinkPlantedInATreeBeingReownedChangesNoOtherOwner) {
  const std::string bundle = User("Trelm.app");
  fs::create_directories(bundle);
  ASSERT_TRUE(base::WriteFileAtomic(bundle + "/a", "a"));
  ASSERT_TRUE(base::WriteFileAtomic(bundle + "/b", "b"));
  ASSERT_EQ(::chown(bundle.c_str(), kNobody, kNobody), 0);
  const int bundle_fd = ::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(bundle_fd, 0);
  const std::string swap = "rm -f '" + bundle + "/b' && ln -s '" + canary_.Join("file") + "' '" + bundle + "/b'";
  {
    // Swapped after root saw a regular file, before it opens it.
    install::ScopedDarwinSyscalls calls(PauseFor("openat", "b", swap));
    auto owned = install::chownDarwinTreeFD(bundle_fd, kNobody, kNobody);
    ASSERT_EQ(user_moves_, 1);
    ASSERT_FALSE(owned);
    EXPECT_TRUE(base::IsErrno(owned.error(), ELOOP)) << owned.error().message();
  }
  {
    // Planted before root looks at it.
    ASSERT_EQ(::unlink((bundle + "/b").c_str()), 0);
    ASSERT_TRUE(base::WriteFileAtomic(bundle + "/b", "b"));
    install::ScopedDarwinSyscalls calls(PauseFor("fstatat", "b", swap));
    auto owned = install::chownDarwinTreeFD(bundle_fd, kNobody, kNobody);
    ASSERT_EQ(user_moves_, 2);
    ASSERT_FALSE(owned);
    EXPECT_EQ(owned.error().message(), "app contains non-regular file \"b\"");
  }
  ::close(bundle_fd);
}

TEST_F(RootFileOpsHostileTest, AFolderSwappedForALinkDuringRemovalLosesOnlyTheLink) {
  fs::create_directories(User("old/inner"));
  ASSERT_TRUE(base::WriteFileAtomic(User("old/inner/file"), "old"));
  const std::string swap = "mv '" + User("old") + "' '" + User("moved") + "' && ln -s '" + canary_.Join("folder") + "' '" + User("old") + "'";
  {
    install::ScopedDarwinSyscalls calls(PauseFor("fstatat", "old", swap));
    ASSERT_TRUE(install::removeDarwinEntryAt(user_fd_, "old"));
    ASSERT_EQ(user_moves_, 1);
    EXPECT_FALSE(Exists(User("old"))) << "the link is removed";
    EXPECT_EQ(base::ReadFile(User("moved/inner/file")).value_or(""), "old") << "and nothing else";
  }
  {
    // Swapped after root saw the folder, before it opens it: refused, the link left alone.
    fs::rename(User("moved"), User("old"));
    install::ScopedDarwinSyscalls calls(PauseFor("openat", "old", swap));
    auto removed = install::removeDarwinEntryAt(user_fd_, "old");
    ASSERT_EQ(user_moves_, 2);
    ASSERT_FALSE(removed);
    EXPECT_TRUE(fs::is_symlink(User("old")));
    EXPECT_EQ(base::ReadFile(User("moved/inner/file")).value_or(""), "old");
  }
}

}  // namespace
}  // namespace trelm::e2e
