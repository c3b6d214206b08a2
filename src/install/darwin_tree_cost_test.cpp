// A tree the size of a large application bundle, copied, re-owned and removed while the
// process may hold no more than 64 descriptors: each walk holds one (two while copying) per
// level it is below, never one per entry.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/file.h"
#include "install/darwin_tree.h"

namespace trelm::install {
namespace {

namespace fs = std::filesystem;

constexpr int kDepth = 20;
constexpr int kFilesPerLevel = 500;
// Enough for a copy at its deepest, where 20 levels with two folders each hold 40 descriptors
// besides the roots, but far too few for one per entry among 20 * 500 = 10,000 files.
constexpr rlim_t kDescriptorLimit = 64;

// Lowers the soft limit on open descriptors for the scope.
class DescriptorLimit {
 public:
  // Only the soft limit changes. The hard limit stays, so the destructor can raise the soft one
  // again without privilege.
  explicit DescriptorLimit(rlim_t limit) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = limit;
    lowered_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  bool lowered() const { return lowered_; }

 private:
  rlimit saved_{};
  bool lowered_ = false;
};

// Prints the time without judging it, so a slow machine fails no test, and hands back the step's
// own result for checking.
template <typename F>
auto Timed(const char* what, F step) {
  const auto start = std::chrono::steady_clock::now();
  auto result = step();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::printf("%s of %d files %d folders deep: %lld ms\n", what, kDepth * kFilesPerLevel, kDepth,
              static_cast<long long>(took.count()));
  return result;
}

TEST(DarwinTreeCostTest, TenThousandFilesTwentyFoldersDeepUnderSixtyFourDescriptors) {
  base::TempDir dir;
  fs::path level = dir.Join("source");
  for (int depth = 0; depth < kDepth; ++depth) {
    level /= "level" + std::to_string(depth);
    fs::create_directories(level);
    for (int i = 0; i < kFilesPerLevel; ++i) {
      ASSERT_TRUE(base::WriteFileAtomic((level / ("f" + std::to_string(i))).string(), "x",
                                        {.sync_file = false, .sync_dir = false}));
    }
  }
  const int source_fd = ::open(dir.Join("source").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int out_fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(source_fd, 0);
  ASSERT_GE(out_fd, 0);
  {
    // The limit starts once the source is built and both roots are open, so it weighs on the three
    // walks alone.
    DescriptorLimit limit(kDescriptorLimit);
    ASSERT_TRUE(limit.lowered());
    auto copied = Timed("copy", [&] { return copyDarwinTreeAt(source_fd, out_fd, "copy"); });
    ASSERT_TRUE(copied) << copied.error().message();
    // Re-owning to the user who runs the test needs no privilege, yet still opens every entry.
    auto owned = Timed("re-own", [&] { return chownDarwinTreeFD(copied->fd, ::geteuid(), ::getegid()); });
    EXPECT_TRUE(owned) << owned.error().message();
    ::close(copied->fd);
    auto removed = Timed("remove", [&] { return removeDarwinEntryAt(out_fd, "copy"); });
    EXPECT_TRUE(removed) << removed.error().message();
  }
  EXPECT_FALSE(fs::exists(dir.Join("copy")));
  ::close(source_fd);
  ::close(out_fd);
}

TEST(DarwinTreeCostTest, ATreeDeeperThanTheLimitIsRefusedWhole) {
  base::TempDir dir;
  fs::path level = dir.Join("source");
  // One folder more than a copy may make below its new directory, a removal below its entry.
  for (int depth = 0; depth <= kMaxDarwinTreeDepth + 1; ++depth) level /= "d";
  fs::create_directories(level);
  const int source_fd = ::open(dir.Join("source").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int out_fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  auto copied = copyDarwinTreeAt(source_fd, out_fd, "copy");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().message(), "directory tree deeper than 128 levels at \"d\"");
  // The copy had made 128 nested folders when it was refused. Its cleanup counts the new directory
  // as level 0 and the deepest folder as level 128, which a removal still accepts, so nothing is
  // left.
  EXPECT_FALSE(fs::exists(dir.Join("copy")));
  EXPECT_FALSE(chownDarwinTreeFD(source_fd, ::geteuid(), ::getegid()));
  // Removal goes down before it deletes. With a single folder on each level, the refusal comes
  // before anything is unlinked.
  EXPECT_FALSE(removeDarwinEntryAt(out_fd, "source"));
  ::close(source_fd);
  ::close(out_fd);
}

}  // namespace
}  // namespace trelm::install
