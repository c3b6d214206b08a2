/*
 * Checks the link-free open functions on a small real tree holding a folder, a file, links and a
 * FIFO. The relative opens start from a descriptor on "a", while the absolute ones walk the
 * temporary folder's full path. Later tests rename folders and put links in their place, to show
 * that refusal depends on how a path is reached and not just on where it ends.
 */
#include "install/darwin_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/file.h"

namespace trelm::install {
namespace {

class DarwinOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(dir_.Join("a").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir_.Join("a/b").c_str(), 0755), 0);
    ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("a/file"), "bytes"));
    ASSERT_EQ(::symlink("a", dir_.Join("link").c_str()), 0);
    ASSERT_EQ(::symlink("file", dir_.Join("a/file-link").c_str()), 0);
    ASSERT_EQ(::mkfifo(dir_.Join("a/fifo").c_str(), 0644), 0);
    dir_fd_ = ::open(dir_.Join("a").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_fd_, 0);
  }
  // Runs even when SetUp stopped early. The descriptor is then still -1, and close merely fails.
  void TearDown() override { ::close(dir_fd_); }

  base::TempDir dir_;
  int dir_fd_ = -1;
};

TEST_F(DarwinOpenTest, OpensOnlyTheKindAskedForAndNeverALink) {
  auto folder = openDarwinDirAt(dir_fd_, "b");
  ASSERT_TRUE(folder) << folder.error().message();
  EXPECT_TRUE(S_ISDIR(folder->st.st_mode));
  ::close(folder->fd);
  auto file = openDarwinFileAt(dir_fd_, "file");
  ASSERT_TRUE(file);
  // The content "bytes" is five characters long, so the stat result belongs to the file that was
  // opened.
  EXPECT_EQ(file->st.st_size, 5);
  ::close(file->fd);

  EXPECT_EQ(openDarwinFileAt(dir_fd_, "b").error().message(), "entry \"b\" is not a regular file");
  EXPECT_FALSE(openDarwinDirAt(dir_fd_, "file"));
  // O_NOFOLLOW makes the open itself fail with ELOOP, before the kind of the entry is looked at.
  EXPECT_TRUE(base::IsErrno(openDarwinFileAt(dir_fd_, "file-link").error(), ELOOP));
  // This path would lead to the existing regular file, so only the rule that a name is a single
  // entry can refuse it.
  EXPECT_FALSE(openDarwinFileAt(dir_fd_, "../a/file"));
  EXPECT_FALSE(openDarwinDirAt(dir_fd_, ".."));
  // Opened read-only without O_NONBLOCK a FIFO would block until someone writes to it.
  auto fifo = openDarwinFileAt(dir_fd_, "fifo");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(), "entry \"fifo\" is not a regular file");
}

TEST_F(DarwinOpenTest, AnAbsolutePathMustBeCleanAndFreeOfLinks) {
  for (const std::string path : {"", "relative", "//", "/./", "/../", "/tmp/", "/tmp//x", "/tmp/./x", "/tmp/../x"}) {
    auto opened = openDarwinAbsoluteDir(path);
    ASSERT_FALSE(opened) << path;
    EXPECT_EQ(opened.error().message(), "directory path must be clean and absolute: \"" + path + "\"");
  }
  // Opening a link with both O_DIRECTORY and O_NOFOLLOW gives ENOTDIR on some systems and ELOOP on
  // others, so either is accepted.
  EXPECT_TRUE(base::IsErrno(openDarwinAbsoluteDir(dir_.Join("link/b")).error(), ENOTDIR) ||
              base::IsErrno(openDarwinAbsoluteDir(dir_.Join("link/b")).error(), ELOOP));
  EXPECT_FALSE(openDarwinAbsoluteDir(dir_.Join("link")));
  EXPECT_FALSE(openDarwinAbsoluteDir(dir_.Join("a/file")));

  // "/" has no components to walk, and "/var" is a link on macOS that must open all the same.
  for (const std::string& path : {std::string("/"), dir_.Join("a/b"), std::string("/var")}) {
    auto opened = openDarwinAbsoluteDir(path);
    ASSERT_TRUE(opened) << path << ": " << opened.error().message();
    struct stat st{};
    // stat follows links, so equal inodes show that the walk ended in the same folder as ordinary
    // path resolution.
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(opened->st.st_ino, st.st_ino) << path;
    ::close(opened->fd);
  }
}

TEST_F(DarwinOpenTest, ASymbolicLinkAtAnyComponentIsRefused) {
  const std::filesystem::path top = dir_.Join("deep");
  std::filesystem::create_directories(top / "one/two/three");
  for (const char* component : {"one", "one/two", "one/two/three"}) {
    const std::filesystem::path real = top / component;
    const std::filesystem::path moved = real.string() + ".real";
    std::filesystem::rename(real, moved);
    // The link target is relative: for "one/two" the name "two" points to "two.real" beside it.
    // The full path still resolves normally, so the refusal is due to the link alone.
    std::filesystem::create_directory_symlink(moved.filename(), real);
    EXPECT_FALSE(openDarwinAbsoluteDir((top / "one/two/three").string())) << component;
    std::filesystem::remove(real);
    std::filesystem::rename(moved, real);
    // Success after undoing the swap ties the failure to the link, and leaves the tree whole for
    // the next component.
    EXPECT_TRUE(openDarwinAbsoluteDir((top / "one/two/three").string())) << component;
  }
}

TEST_F(DarwinOpenTest, ARetainedDirectoryKnowsWhenItsPathLeadsElsewhere) {
  auto retained = openDarwinRetainedDir(dir_.Join("a/b"));
  ASSERT_TRUE(retained) << retained.error().message();
  EXPECT_EQ(retained->path, dir_.Join("a/b"));
  EXPECT_TRUE(verifyPathIdentity(*retained));

  // The descriptor follows the folder to its new name, while the recorded path now leads to a new
  // folder with another identity.
  ASSERT_EQ(::rename(dir_.Join("a/b").c_str(), dir_.Join("a/old-b").c_str()), 0);
  ASSERT_EQ(::mkdir(dir_.Join("a/b").c_str(), 0755), 0);
  auto replaced = verifyPathIdentity(*retained);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().message(), "directory path identity changed");
  struct stat st{};
  EXPECT_EQ(::fstat(retained->fd, &st), 0) << "the retained descriptor itself still works";

  // Comparing only the final identity would accept this link, since it ends at the retained
  // folder. The walk refuses it on the way.
  ASSERT_EQ(::rmdir(dir_.Join("a/b").c_str()), 0);
  ASSERT_EQ(::symlink("old-b", dir_.Join("a/b").c_str()), 0);
  EXPECT_FALSE(verifyPathIdentity(*retained)) << "a link to the very folder is not its path";
  ::close(retained->fd);

  auto failed = openDarwinRetainedDir(dir_.Join("missing"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(base::IsErrno(failed.error(), ENOENT));
}

}  // namespace
}  // namespace trelm::install
