/*
 * Tests which installs count as a downgrade, one table row per pair of versions.
 */
#include "cli/release/release_version.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace trelm::cli {
namespace {

TEST(ReleaseVersion, ForceReinstallsTheSameOrNewerButNeverGoesBack) {
  struct Case {
    std::string latest, current;
    bool downgrade;
  };
  // "v0.5.22x" is a downgrade although its number looks higher, because it cannot be read as a
  // release. "v00.5.22" reads as 0, 5, 22, since leading zeros do not change a number.
  const std::vector<Case> cases = {
      {"v0.5.21", "v0.5.21", false}, {"v0.5.22", "v0.5.21", false}, {"v0.10.0", "v0.9.9", false},
      {"v0.5.20", "v0.5.21", true},  {"v0.9.9", "v0.10.0", true},   {"v0.5.20", "dev", false},
      {"v0.5.20", "unknown", false}, {"v0.5.20", "", false},        {"v0.5.22x", "v0.5.21", true},
      {"v00.5.22", "v0.5.21", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(releaseDowngrade(c.latest, c.current), c.downgrade) << c.latest << " over " << c.current;
  }
}

}  // namespace
}  // namespace trelm::cli
