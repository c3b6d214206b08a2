/*
 * Runs Ensure against real directories, links and files to check which it accepts, what it reports
 * and what it leaves on disk. The fixture gives each test a private folder under /tmp and removes
 * it afterwards. Root is needed because the tests change owners, and without it they are skipped.
 * Exact messages are compared in most refusals, so they also show which step refused.
 */
#include "secdir/secdir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace trelm::secdir {
namespace {

namespace fs = std::filesystem;

// A root-owned, private folder: links planted inside are trusted only when root owns them.
class SecdirTest : public ::testing::Test {
 protected:
  // A skip here leaves root_ empty, which TearDown checks before removing anything.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant links owned by other users";
    // mkdtemp writes the final name into this array, so it has to be writable.
    char templ[] = "/tmp/secdir-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    root_ = templ;
    ::chmod(root_.c_str(), 0700);
  }
  void TearDown() override {
    if (!root_.empty()) fs::remove_all(root_);
  }
  // lstat reports on the entry itself, so a link is not mistaken for the directory it leads to.
  mode_t ModeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
  }
  std::string root_;
};

// The modes differ from 0755 by one bit each: 0775 adds group write, 0757 adds write for others.
// "/" is clean and absolute, so it gets past the first check and fails on its empty last
// component.
TEST_F(SecdirTest, RefusesUncleanPathsAndWritableModesBeforeTouchingAnything) {
  struct Case {
    std::string path;
    mode_t mode;
    std::string message;
  } cases[] = {
      {"var/run/trelm", 0755, "secdir: path must be clean and absolute: \"var/run/trelm\""},
      {root_ + "/a/", 0755, "secdir: path must be clean and absolute: \"" + root_ + "/a/\""},
      {root_ + "/../a", 0755, "secdir: path must be clean and absolute: \"" + root_ + "/../a\""},
      {"", 0755, "secdir: path must be clean and absolute: \"\""},
      {root_ + "/a", 0775, "secdir: mode 775 must not be group/other writable"},
      {root_ + "/a", 0757, "secdir: mode 757 must not be group/other writable"},
      {"/", 0755, "secdir: \"/\": invalid path component \"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto status = Ensure(c.path, 0, c.mode);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), c.message);
  }
  // Neither refused mode may leave the directory behind, since the mode is checked before mkdirat.
  EXPECT_FALSE(fs::exists(root_ + "/a"));
}

TEST_F(SecdirTest, CreatesAndTightensOwnDirectory) {
  std::string dir = root_ + "/run";
  ASSERT_TRUE(Ensure(dir, 0, 0755));
  EXPECT_EQ(ModeOf(dir), 0755);
  ::chmod(dir.c_str(), 0777);
  // The second call meets an existing directory, so it takes the EEXIST path and fchmod has to
  // bring 0777 down to 0700.
  ASSERT_TRUE(Ensure(dir, 0, 0700));
  EXPECT_EQ(ModeOf(dir), 0700);
}

TEST_F(SecdirTest, RefusesForeignOwnerAndKeepsItsMode) {
  std::string dir = root_ + "/run";
  fs::create_directory(dir);
  ::chmod(dir.c_str(), 0777);
  ASSERT_EQ(::chown(dir.c_str(), 1000, 1000), 0);
  auto status = Ensure(dir, 0, 0755);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "secdir: \"run\" owned by uid 1000, want 0");
  // Still 0777, which shows that the owner is checked before the mode is changed.
  EXPECT_EQ(ModeOf(dir), 0777);
}

// The link stands in the parent part of the path, the only place where one may be followed.
// Changing just the link's owner turns the same layout from accepted to refused.
TEST_F(SecdirTest, FollowsRootLinksInRootFoldersOnly) {
  fs::create_directory(root_ + "/real");
  fs::create_directory_symlink(root_ + "/real", root_ + "/var");
  ASSERT_TRUE(Ensure(root_ + "/var/trelm", 0, 0755));
  EXPECT_TRUE(fs::is_directory(root_ + "/real/trelm"));

  // The same link owned by an ordinary user is where a redirect would hide.
  ASSERT_EQ(::lchown((root_ + "/var").c_str(), 1000, 1000), 0);
  auto status = Ensure(root_ + "/var/other", 0, 0755);
  ASSERT_FALSE(status);
  // The message carries the error of the first openat, where O_DIRECTORY met a link, not a
  // separate error about trust.
  EXPECT_EQ(status.error().message(), "secdir: open parent of \"" + root_ +
                                          "/var/other\": open \"var\": not a directory");
  EXPECT_FALSE(fs::exists(root_ + "/real/other"));
}

// The link belongs to root in each case, so only the folder around it decides. One case is
// followed; the others add group write, write for others, both, or a different owner.
TEST_F(SecdirTest, RootLinkInAFolderOthersControlIsNotFollowed) {
  fs::create_directory(root_ + "/real");
  struct Case {
    mode_t mode;
    uid_t owner;
    bool followed;
  } cases[] = {
      {0755, 0, true}, {0775, 0, false}, {0757, 0, false}, {0777, 0, false}, {0755, 1000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::oct << c.mode << " uid " << std::dec << c.owner);
    const std::string hold = root_ + "/hold";
    fs::remove_all(hold);
    // Removed for each case, as a directory left by the followed case would hide whether the next
    // one created anything.
    fs::remove_all(root_ + "/real/trelm");
    fs::create_directory(hold);
    fs::create_directory_symlink(root_ + "/real", hold + "/var");
    // Set with chmod because the umask would otherwise drop the write bits under test.
    ASSERT_EQ(::chmod(hold.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(hold.c_str(), c.owner, 0), 0);
    auto status = Ensure(hold + "/var/trelm", 0, 0755);
    EXPECT_EQ(status.has_value(), c.followed);
    EXPECT_EQ(fs::exists(root_ + "/real/trelm"), c.followed);
    if (!c.followed && !status) {
      EXPECT_EQ(status.error().message(),
                "secdir: open parent of \"" + hold + "/var/trelm\": open \"var\": not a directory");
    }
  }
}

// Root owns both the link and its folder, which would be enough in the parent path. The last
// component gets no such exception, because EnsureChildDir opens it without asking
// TrustedLinkTarget.
TEST_F(SecdirTest, PlantedLinkInPlaceOfTheDirectoryIsRefused) {
  fs::create_directory(root_ + "/elsewhere");
  fs::create_directory_symlink(root_ + "/elsewhere", root_ + "/run");
  auto status = Ensure(root_ + "/run", 0, 0755);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "secdir: open \"run\": not a directory");
  EXPECT_EQ(ModeOf(root_ + "/elsewhere"), 0755);
}

TEST_F(SecdirTest, RegularFileInPlaceOfTheDirectoryIsRefused) {
  { std::ofstream(root_ + "/run") << "x"; }
  auto status = Ensure(root_ + "/run", 0, 0755);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "secdir: open \"run\": not a directory");
}

// l0 leads to end and each later link to the one before it, so l8 takes nine hops and l7 takes
// eight, the last count allowed.
TEST_F(SecdirTest, StopsAfterEightLinkHops) {
  fs::create_directory(root_ + "/end");
  std::string previous = root_ + "/end";
  for (int i = 0; i < 9; ++i) {
    std::string link = root_ + "/l" + std::to_string(i);
    fs::create_directory_symlink(previous, link);
    previous = link;
  }
  auto status = Ensure(previous + "/trelm", 0, 0755);
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().message().find("too many levels of symbolic links"), std::string::npos);
  // Eight hops are still allowed.
  ASSERT_TRUE(Ensure(root_ + "/l7/trelm", 0, 0755));
}

// Where /var/run is a link, as on many Linux systems, this walks a real one instead of a planted
// one. The process id keeps runs side by side from sharing a directory.
TEST(SecdirSystem, FollowsTheSystemVarRunLink) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  std::string dir = "/var/run/trelm-secdir-test-" + std::to_string(::getpid());
  ASSERT_TRUE(Ensure(dir, 0, 0755));
  fs::remove(dir);
}

}  // namespace
}  // namespace trelm::secdir
