#include "cli/shared/output.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/dir.h"

namespace trelm::cli {
namespace {

// A per-user configuration is for a user's own `run`: root never reads a file that user could
// have written.
TEST(ResolveConfigPath, ThePerUserFileOnlyForAUserThatIsNotRoot) {
  base::TempDir home;
  ASSERT_TRUE(base::MkdirAll(home.Join(".config/trelm"), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(home.Join(".config/trelm/config.yaml"), "server: x\n"));
  const std::string def = "/etc/trelm/config.yaml";
  if (base::ReadFile(def)) GTEST_SKIP() << "this machine has " << def;
  EXPECT_EQ(resolveConfigPathFor(def, 501, home.path().c_str()), home.Join(".config/trelm/config.yaml"));
  EXPECT_EQ(resolveConfigPathFor(def, 0, home.path().c_str()), def);
  EXPECT_EQ(resolveConfigPathFor("/other/config.yaml", 501, home.path().c_str()), "/other/config.yaml");
  base::TempDir empty;
  EXPECT_EQ(resolveConfigPathFor(def, 501, empty.path().c_str()), def);
}

}  // namespace
}  // namespace trelm::cli
