#include "singboxout/config_file.h"

#include <sys/stat.h>

#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"

namespace trelm::singboxout {
namespace {

using ::testing::StartsWith;

unsigned PermissionBits(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(WriteConfigTest, NewFileIsOwnerOnly) {
  base::TempDir dir;
  const std::string path = dir.Join("singbox-main.json");
  ASSERT_TRUE(WriteConfig(path, "{}").has_value());
  EXPECT_EQ(PermissionBits(path), 0600u);
  EXPECT_EQ(base::ReadFile(path).value(), "{}");
}

TEST(WriteConfigTest, ExistingLooserFileIsTightenedAndReplaced) {
  base::TempDir dir;
  const std::string path = dir.Join("singbox-main.json");
  std::ofstream(path) << "an older, longer document";
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(WriteConfig(path, "{\n}").has_value());
  EXPECT_EQ(PermissionBits(path), 0600u);
  EXPECT_EQ(base::ReadFile(path).value(), "{\n}");
}

TEST(WriteConfigTest, FailureNamesTheStep) {
  base::TempDir dir;
  auto written = WriteConfig(dir.Join("missing/singbox.json"), "{}");
  ASSERT_FALSE(written.has_value());
  EXPECT_THAT(written.error().message(), StartsWith("写 sing-box 配置: "));
}

}  // namespace
}  // namespace trelm::singboxout
