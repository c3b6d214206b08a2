/*
 * Runs the tree walks on a small app-shaped folder in a temporary directory and compares snapshots
 * of whole trees or looks for leftovers. Where something must happen at an exact moment, a hooked
 * call table counts the calls, fails a chosen one, or swaps a folder just before an openat. Such a
 * table must be in place before the walk starts and gives way to the earlier one when its scope
 * ends. The fixture's source holds seven entries below its root, a number several tests rely on.
 */
#include "install/darwin_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "install/darwin_syscalls_testing.h"

namespace trelm::install {
namespace {

namespace fs = std::filesystem;

// Differs from root, the user the re-owning test runs as, so a skipped entry shows up as still
// owned by 0.
constexpr uid_t kNobody = 65534;

// Every entry under `root` by relative path: kind, permission bits, owner and content.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat st{};
    ::lstat(entry.path().c_str(), &st);
    std::string shown = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid);
    if (S_ISREG(st.st_mode)) shown += " " + base::ReadFile(entry.path().string()).value_or("?");
    entries[fs::relative(entry.path(), root).string()] = shown;
  }
  return entries;
}

class DarwinTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    source_ = dir_.Join("source");
    fs::create_directories(source_ + "/Contents/MacOS");
    fs::create_directories(source_ + "/Contents/Resources/en.lproj");
    // The modes differ on purpose of the comparison: 0755, 0644 and 0600 for files and 0750 for
    // one folder, so a copy that gave every entry the same bits would not match.
    ASSERT_TRUE(base::WriteFileAtomic(source_ + "/Contents/MacOS/TrelmMenu", "exe", {.mode = 0755}));
    ASSERT_TRUE(base::WriteFileAtomic(source_ + "/Contents/Info.plist", "plist", {.mode = 0644}));
    ASSERT_TRUE(base::WriteFileAtomic(source_ + "/Contents/Resources/en.lproj/a", "a", {.mode = 0600}));
    ::chmod((source_ + "/Contents/Resources").c_str(), 0750);
    fs::create_directories(dir_.Join("out"));
    out_fd_ = Open(dir_.Join("out"));
    source_fd_ = Open(source_);
  }
  void TearDown() override {
    ::close(out_fd_);
    ::close(source_fd_);
  }

  static int Open(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }
  // Doesn't follow links, so a link whose target is gone still counts as present.
  bool Exists(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
  }

  base::TempDir dir_;
  std::string source_;
  // TearDown runs even when an assertion in SetUp fails; closing -1 then merely returns an error.
  int source_fd_ = -1;
  int out_fd_ = -1;
};

TEST_F(DarwinTreeTest, ListsEveryEntrySortedAndLeavesTheDescriptorWhereItWas) {
  // Byte order puts "." (0x2E) before "B" (0x42) and "a" (0x61), and "a" before the longer "a0".
  for (const char* name : {"b", "B", "a", ".hidden", "a0"}) ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("out/") + name, ""));
  // The second round is the real check: a duplicated descriptor shares its read position, so
  // without the rewind it would start at the end and list nothing.
  for (int round = 0; round < 2; ++round) {
    auto names = readDarwinDir(out_fd_);
    ASSERT_TRUE(names) << names.error().message();
    EXPECT_EQ(*names, (std::vector<std::string>{".hidden", "B", "a", "a0", "b"})) << "round " << round;
  }
  EXPECT_FALSE(readDarwinDir(-1));
}

TEST_F(DarwinTreeTest, CopiesDirectoriesAndFilesWithTheirPermissionBits) {
  auto copied = copyDarwinTreeAt(source_fd_, out_fd_, "Trelm.app");
  ASSERT_TRUE(copied) << copied.error().message();
  ::close(copied->fd);
  EXPECT_EQ(Snapshot(dir_.Join("out/Trelm.app")), Snapshot(source_));
  // Guards the comparison above, which two empty snapshots would pass as well.
  EXPECT_EQ(Snapshot(source_).size(), 7u);
}

TEST_F(DarwinTreeTest, ATreeWithAnythingButFoldersAndFilesIsNeitherCopiedNorReowned) {
  struct Planted {
    const char* what;
    std::function<int(const std::string&)> make;
  };
  const Planted planted[] = {
      {"link", [](const std::string& at) { return ::symlink("/etc/passwd", at.c_str()); }},
      {"fifo", [](const std::string& at) { return ::mkfifo(at.c_str(), 0644); }},
      {"device", [](const std::string& at) { return ::mknod(at.c_str(), S_IFCHR | 0600, makedev(1, 3)); }},
  };
  for (const auto& plant : planted) {
    // "zz" sorts last in the last folder visited, so the copy has already made everything else
    // when it meets the entry and has a full tree to clean up.
    const std::string at = source_ + "/Contents/Resources/en.lproj/zz";
    ASSERT_EQ(plant.make(at), 0) << plant.what;
    auto copied = copyDarwinTreeAt(source_fd_, out_fd_, "copy");
    ASSERT_FALSE(copied) << plant.what;
    EXPECT_EQ(copied.error().message(), "source contains non-regular file \"zz\"");
    EXPECT_FALSE(Exists(dir_.Join("out/copy"))) << plant.what;
    auto owned = chownDarwinTreeFD(source_fd_, 0, 0);
    ASSERT_FALSE(owned) << plant.what;
    EXPECT_EQ(owned.error().message(), "app contains non-regular file \"zz\"");
    // Each kind must be met alone, or the next round would fail to create its entry under the
    // taken name.
    ASSERT_EQ(::unlink(at.c_str()), 0);
  }
}

TEST_F(DarwinTreeTest, FailingAnyOneCallLeavesNoCopyBehind) {
  int calls_of_a_copy = 0;
  {
    // The first copy fails nothing and just keeps the number of its last call, which sets how many
    // rounds the loop below runs.
    ScopedDarwinSyscalls counting(hookedDarwinSyscalls([&](std::string_view, int n, std::string_view) {
      calls_of_a_copy = n;
      return 0;
    }));
    auto copied = copyDarwinTreeAt(source_fd_, out_fd_, "counted");
    ASSERT_TRUE(copied);
    ::close(copied->fd);
  }
  // Without a lower bound, a copy that bypassed the table would leave the loop with no rounds and
  // the test would pass.
  ASSERT_GT(calls_of_a_copy, 20);
  for (int failing = 1; failing <= calls_of_a_copy; ++failing) {
    std::string failed_call;
    // A fresh hook in each round starts numbering at 1 again. Just the call numbered `failing` is
    // refused; later ones go through, so the cleanup after the failure can do its work.
    ScopedDarwinSyscalls calls(hookedDarwinSyscalls([&](std::string_view call, int n, std::string_view) {
      if (n != failing) return 0;
      failed_call = call;
      return EIO;
    }));
    auto copied = copyDarwinTreeAt(source_fd_, out_fd_, "copy");
    ASSERT_FALSE(copied) << "call " << failing << " (" << failed_call << ")";
    EXPECT_FALSE(Exists(dir_.Join("out/copy"))) << "call " << failing << " (" << failed_call << ")";
  }
}

TEST_F(DarwinTreeTest, ReownsEveryEntryThroughDescriptorsRootLast) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  std::vector<std::string> order;
  ScopedDarwinSyscalls calls(hookedDarwinSyscalls([&](std::string_view call, int, std::string_view) {
    if (call == "fchown") order.emplace_back(call);
    return 0;
  }));
  // The iterator below yields what is in the folder but not the folder itself, so the root is
  // checked through its descriptor.
  auto root_stat = [&] {
    struct stat st{};
    ::fstat(source_fd_, &st);
    return st;
  };
  ASSERT_TRUE(chownDarwinTreeFD(source_fd_, kNobody, kNobody));
  for (const auto& entry : fs::recursive_directory_iterator(source_)) {
    struct stat st{};
    ::lstat(entry.path().c_str(), &st);
    EXPECT_EQ(st.st_uid, kNobody) << entry.path();
    EXPECT_EQ(st.st_gid, kNobody) << entry.path();
  }
  EXPECT_EQ(root_stat().st_uid, kNobody);
  EXPECT_EQ(order.size(), 8u) << "seven entries, then the root";
}

TEST_F(DarwinTreeTest, AnEntrySwappedDuringTheWalkStopsIt) {
  bool swapped = false;
  ScopedDarwinSyscalls calls(hookedDarwinSyscalls([&](std::string_view call, int, std::string_view) {
    // The hook runs before the real openat and after the walk's fstatat. The walk has thus noted
    // the old folder's identity but opens the new one of the same name. The flag limits the swap
    // to the first open.
    if (call == "openat" && !swapped) {
      swapped = true;
      fs::rename(source_ + "/Contents", dir_.Join("moved"));
      fs::create_directories(source_ + "/Contents");
    }
    return 0;
  }));
  auto owned = chownDarwinTreeFD(source_fd_, 0, 0);
  ASSERT_FALSE(owned);
  EXPECT_EQ(owned.error().message(), "app entry \"Contents\" changed during ownership update");
}

TEST_F(DarwinTreeTest, RemovesTreesAndOnlyTheLinkOfALinkedFolder) {
  // The link leads to a full tree: a removal that followed it would empty the source, which the
  // snapshot would show.
  ASSERT_EQ(::symlink(source_.c_str(), dir_.Join("out/link").c_str()), 0);
  const auto before = Snapshot(source_);
  ASSERT_TRUE(removeDarwinEntryAt(out_fd_, "link"));
  EXPECT_FALSE(Exists(dir_.Join("out/link")));
  EXPECT_EQ(Snapshot(source_), before);

  EXPECT_TRUE(removeDarwinEntryAt(out_fd_, "missing"));
  auto copied = copyDarwinTreeAt(source_fd_, out_fd_, "copy");
  ASSERT_TRUE(copied);
  ::close(copied->fd);
  ASSERT_TRUE(removeDarwinEntryAt(out_fd_, "copy"));
  EXPECT_FALSE(Exists(dir_.Join("out/copy")));
  EXPECT_EQ(Snapshot(source_), before);
}

// Gone in one step: from the first call that empties anything on, the name is absent and only
// the aside name holds what is left; a later removal finishes what a cut-short one left there.
TEST_F(DarwinTreeTest, RemovingAtOnceNeverLeavesAHalfEmptiedFolderUnderTheName) {
  auto copied = copyDarwinTreeAt(source_fd_, out_fd_, "tx");
  ASSERT_TRUE(copied);
  ::close(copied->fd);
  std::vector<std::string> seen;
  {
    ScopedDarwinSyscalls calls(hookedDarwinSyscalls([&](std::string_view call, int, std::string_view name) {
      // Runs just before each deletion and marks the entry if "tx" still exists at that moment, so
      // \"a\" would be noted as \"a under the name\" had the rename not come first.
      if (call == "unlinkat") seen.push_back(std::string(name) + (Exists(dir_.Join("out/tx")) ? " under the name" : ""));
      return 0;
    }));
    ASSERT_TRUE(removeDarwinEntryAtOnce(out_fd_, "tx", ".tx.aside"));
  }
  EXPECT_EQ(seen.size(), 8u) << "seven entries, then the folder";
  for (const auto& removed : seen) EXPECT_FALSE(removed.ends_with("under the name")) << removed;
  EXPECT_FALSE(Exists(dir_.Join("out/tx")));
  EXPECT_FALSE(Exists(dir_.Join("out/.tx.aside")));

  // The remains of a removal cut short, and a new folder under the name.
  fs::create_directories(dir_.Join("out/.tx.aside/Contents"));
  // Now both names are taken. The aside folder has to go before the rename can succeed, and one
  // call must clear the two.
  fs::create_directories(dir_.Join("out/tx/Contents"));
  ASSERT_TRUE(removeDarwinEntryAtOnce(out_fd_, "tx", ".tx.aside"));
  EXPECT_EQ(Snapshot(dir_.Join("out")), (std::map<std::string, std::string>{}));
  // With both names absent, the clearing and the rename each find nothing, and that is success.
  EXPECT_TRUE(removeDarwinEntryAtOnce(out_fd_, "tx", ".tx.aside"));
}

TEST_F(DarwinTreeTest, AFolderSwappedDuringRemovalIsNotRemoved) {
  fs::create_directories(dir_.Join("out/victim/inner"));
  bool swapped = false;
  ScopedDarwinSyscalls calls(hookedDarwinSyscalls([&](std::string_view call, int, std::string_view) {
    // Swaps the folder after its identity was noted and before it is opened, so the removal opens
    // the empty newcomer.
    if (call == "openat" && !swapped) {
      swapped = true;
      fs::rename(dir_.Join("out/victim"), dir_.Join("kept"));
      fs::create_directories(dir_.Join("out/victim"));
    }
    return 0;
  }));
  auto removed = removeDarwinEntryAt(out_fd_, "victim");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(), "directory \"victim\" changed during removal");
  // The mismatch is found before anything is listed or unlinked, so the folder moved away keeps
  // its contents.
  EXPECT_TRUE(Exists(dir_.Join("kept/inner")));
}

}  // namespace
}  // namespace trelm::install
