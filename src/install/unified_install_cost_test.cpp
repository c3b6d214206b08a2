// The unified install of a bundle the size of a large application (5,000 files, 200 MiB,
// twenty folders deep) while the process may hold no more than 64 descriptors: the copy holds
// descriptors per level it is below, never per entry. The time is printed, not judged.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/file.h"
#include "install/bundle_fixture_test.h"
#include "install/unified_install.h"

namespace trelm::install {
namespace {

namespace fs = std::filesystem;

constexpr int kDepth = 20;
constexpr int kFilesPerLevel = 250;
// Rounded up, so the files hold at least 200 MiB.
constexpr std::size_t kFileBytes = (200u << 20) / (kDepth * kFilesPerLevel) + 1;
constexpr rlim_t kDescriptorLimit = 64;

TEST(UnifiedInstallCostTest, FiveThousandFilesOf200MiBUnderSixtyFourDescriptors) {
  base::TempDir dir;
  testBundle bundle;
  bundle.Write(dir.Join("src/Trelm.app"));
  fs::path level = bundle.path + "/Contents/Resources/payload";
  const std::string bytes(kFileBytes, 'x');
  for (int depth = 0; depth < kDepth; ++depth) {
    level /= "level" + std::to_string(depth);
    fs::create_directories(level);
    for (int i = 0; i < kFilesPerLevel; ++i) {
      ASSERT_TRUE(base::WriteFileAtomic((level / ("f" + std::to_string(i))).string(), bytes,
                                        {.sync_file = false, .sync_dir = false}));
    }
  }

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  lowered.rlim_cur = kDescriptorLimit;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const auto start = std::chrono::steady_clock::now();
  auto installed = UnifiedInstall({.BundlePath = bundle.path,
                                   .AppDestination = dir.Join("Applications/Trelm.app"),
                                   .RuntimeRoot = dir.Join("Library/Application Support/trelm/runtime"),
                                   .BridgePath = dir.Join("usr/local/bin/trelm"),
                                   .Chown = [](const std::string&, int, int) { return base::Ok(); },
                                   .WriteGuardian = [](std::string_view, std::string_view) { return base::Ok(); }});
  const auto took = std::chrono::steady_clock::now() - start;
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(installed) << installed.error().message();
  std::printf("unified install of %d files (%zu MiB) %d folders deep: %lld ms\n", kDepth * kFilesPerLevel,
              kDepth * kFilesPerLevel * kFileBytes >> 20, kDepth,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  std::string deepest = dir.Join("Applications/Trelm.app/Contents/Resources/payload");
  for (int depth = 0; depth < kDepth; ++depth) deepest += "/level" + std::to_string(depth);
  EXPECT_EQ(fs::file_size(deepest + "/f" + std::to_string(kFilesPerLevel - 1)), kFileBytes);
}

}  // namespace
}  // namespace trelm::install
