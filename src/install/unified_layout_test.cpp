/*
 * Walks one temporary directory through three states: nothing there, only the bundle, and only a
 * runtime root whose current link dangles.
 */
#include "install/unified_layout.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/file.h"

namespace trelm::install {
namespace {

TEST(UnifiedLayoutDegraded, OnlyAPresentLayoutWithoutACurrentVersion) {
  base::TempDir dir;
  const std::string root = dir.Join("runtime");
  const std::string bundle = dir.Join("Trelm.app");
  EXPECT_FALSE(unifiedLayoutDegradedAt(root, bundle)) << "no unified layout at all";

  std::filesystem::create_directories(bundle);
  EXPECT_TRUE(unifiedLayoutDegradedAt(root, bundle)) << "a bundle without a runtime";

  // With the bundle gone, the runtime root alone marks the layout as present, so this tests the
  // other half of the presence check.
  std::filesystem::remove(bundle);
  std::filesystem::create_directories(root);
  std::filesystem::create_symlink("missing-version", root + "/current");
  EXPECT_TRUE(unifiedLayoutDegradedAt(root, bundle)) << "a current link to nothing";
}

}  // namespace
}  // namespace trelm::install
