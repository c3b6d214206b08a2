/*
 * Tests the name rule on its own and the presence checks against a real folder holding a file, a
 * folder and a link to that folder. Identities are taken through the same lookup that the checks
 * use, then compared with entries that are missing, of another kind or replaced.
 */
#include "install/darwin_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "base/file.h"

namespace trelm::install {
namespace {

TEST(DarwinNameTest, RefusesWhatIsNotOneEntryName) {
  for (const std::string name : {"", ".", "..", "a/b", "/", "a/"}) {
    auto valid = validateDarwinName(name);
    ASSERT_FALSE(valid) << name;
    EXPECT_EQ(valid.error().message(), "invalid directory entry name \"" + name + "\"");
  }
  // Only the exact names "." and ".." are special, so three dots and names that merely begin with
  // a dot pass.
  for (const std::string name : {".hidden", ".trelm-new-1", "...", "a b", "trelm"}) {
    EXPECT_TRUE(validateDarwinName(name)) << name;
  }
}

TEST(DarwinNameTest, QuotesControlBytes) {
  // The slash is what gets the name refused; the line feed is there to show that it appears
  // escaped in the message.
  auto valid = validateDarwinName("a/\n");
  ASSERT_FALSE(valid);
  EXPECT_EQ(valid.error().message(), "invalid directory entry name \"a/\\n\"");
}

class DarwinIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_fd_ = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_fd_, 0);
    ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("file"), "x"));
    ASSERT_EQ(::mkdir(dir_.Join("folder").c_str(), 0755), 0);
    // The target is relative to the link's own folder, so it resolves to the folder made just
    // above.
    ASSERT_EQ(::symlink("folder", dir_.Join("link").c_str()), 0);
  }
  void TearDown() override { ::close(dir_fd_); }

  // A missing entry is recorded as a test failure but the test goes on, with the zero identity
  // when the lookup itself failed.
  darwinFileIdentity IdentityOf(const std::string& name) {
    auto found = darwinIdentityAt(dir_fd_, name);
    EXPECT_TRUE(found && found->exists) << name;
    return found ? found->identity : darwinFileIdentity{};
  }

  base::TempDir dir_;
  int dir_fd_ = -1;
};

TEST_F(DarwinIdentityTest, SeesALinkAsItselfAndAMissingEntryAsAbsent) {
  EXPECT_EQ(IdentityOf("file").kind, S_IFREG);
  EXPECT_EQ(IdentityOf("folder").kind, S_IFDIR);
  EXPECT_EQ(IdentityOf("link").kind, S_IFLNK);
  // The two would be equal if the link were followed.
  EXPECT_FALSE(IdentityOf("link").same(IdentityOf("folder")));

  auto missing = darwinIdentityAt(dir_fd_, "missing");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->exists);
  EXPECT_TRUE(missing->identity.zero());
  // The parent folder does exist, so this failure comes from the name rule and not from the
  // lookup.
  EXPECT_FALSE(darwinIdentityAt(dir_fd_, ".."));
}

TEST_F(DarwinIdentityTest, AStatFailureOtherThanAbsenceIsNeverReadAsAbsence) {
  const int file_fd = ::open(dir_.Join("file").c_str(), O_RDONLY | O_CLOEXEC);
  // A regular file stands in for the parent folder, which makes the lookup fail with ENOTDIR
  // instead of ENOENT.
  auto through_file = darwinIdentityAt(file_fd, "x");
  ::close(file_fd);
  ASSERT_FALSE(through_file);
  EXPECT_TRUE(base::IsErrno(through_file.error(), ENOTDIR));
  // With an invalid descriptor nothing is known about the entry, so it must not be reported as
  // absent.
  EXPECT_FALSE(requireDarwinEntryAbsent(-1, "file"));
}

TEST_F(DarwinIdentityTest, RequiredStatesNameWhatChanged) {
  const darwinFileIdentity file = IdentityOf("file");
  EXPECT_TRUE(requireDarwinIdentityAt(dir_fd_, "file", file));
  EXPECT_EQ(requireDarwinIdentityAt(dir_fd_, "missing", file).error().message(), "entry is missing");
  EXPECT_EQ(requireDarwinIdentityAt(dir_fd_, "folder", file).error().message(), "entry identity changed");

  EXPECT_TRUE(requireDarwinOriginalState(dir_fd_, "file", true, file));
  // The empty identity is enough here, because nothing is compared for an entry that did not
  // exist.
  EXPECT_TRUE(requireDarwinOriginalState(dir_fd_, "missing", false, {}));
  EXPECT_EQ(requireDarwinOriginalState(dir_fd_, "folder", true, file).error().message(),
            "destination identity changed");
  // An entry that vanished is reported in the same words as one that was exchanged.
  EXPECT_EQ(requireDarwinOriginalState(dir_fd_, "missing", true, file).error().message(),
            "destination identity changed");
  EXPECT_EQ(requireDarwinOriginalState(dir_fd_, "link", false, {}).error().message(), "destination appeared");

  EXPECT_TRUE(requireDarwinEntryAbsent(dir_fd_, "missing"));
  // The link counts as present in its own right, whatever it points to.
  for (const char* present : {"file", "folder", "link"}) {
    EXPECT_EQ(requireDarwinEntryAbsent(dir_fd_, present).error().message(), "entry exists") << present;
  }
}

TEST_F(DarwinIdentityTest, AReplacedFileOfTheSameNameIsAnotherIdentity) {
  const darwinFileIdentity before = IdentityOf("file");
  // The content is the same as before, so only the identity can tell the two files apart. The test
  // depends on WriteFileAtomic putting a new file in place and not rewriting the old one.
  ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("file"), "x"));
  EXPECT_FALSE(IdentityOf("file").same(before));
  EXPECT_EQ(requireDarwinIdentityAt(dir_fd_, "file", before).error().message(), "entry identity changed");
}

}  // namespace
}  // namespace trelm::install
