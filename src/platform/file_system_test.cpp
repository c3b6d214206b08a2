/*
 * Checks the "/var" rewriting for both layouts, then the layout and device number width of the
 * system the tests run on.
 */
#include "platform/file_system.h"

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

namespace trelm::platform {
namespace {

TEST(LinkFreeSystemPathTest, MovesVarUnderPrivateOnlyWhereVarIsALink) {
  struct Case {
    std::string path;
    std::string on_macos;
  };
  const Case cases[] = {
      {"/var", "/private/var"},
      {"/var/lib/trelm/update/snapshots", "/private/var/lib/trelm/update/snapshots"},
      {"/variable", "/variable"},
      {"/usr/var", "/usr/var"},
      {"/private/var", "/private/var"},
      {"/Library/Application Support", "/Library/Application Support"},
      {"/", "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LinkFreeSystemPath(c.path, VarLocation::kPrivateVar), c.on_macos) << c.path;
    EXPECT_EQ(LinkFreeSystemPath(c.path, VarLocation::kVar), c.path) << c.path;
  }
}

TEST(LinkFreeSystemPathTest, ThisSystemHasARealVarFolder) {
  struct stat st{};
  // lstat does not follow a link, so a "/var" that is one would fail the folder check below.
  ASSERT_EQ(::lstat("/var", &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(HostVarLocation(), VarLocation::kVar);
  EXPECT_EQ(LinkFreeSystemPath("/var/lib/trelm"), "/var/lib/trelm");
}

TEST(DeviceNumberTest, KeepsEveryBitOfTheSystemsNumber) {
  static_assert(sizeof(DeviceNumber) == 8);
  struct stat st{};
  // Both halves are non-zero: a cut to 32 bits would leave 0x9abcdef0 and fail the comparison.
  st.st_dev = (dev_t{0x12345678} << 32) | 0x9abcdef0u;
  EXPECT_EQ(DeviceNumberOf(st), st.st_dev);
}

}  // namespace
}  // namespace trelm::platform
