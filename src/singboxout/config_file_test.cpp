/*
 * Runs WriteConfig on real files in a fresh temporary folder per test and looks at what is left on
 * disk: the mode, the content and which neighbouring files survive. The last test writes into a
 * folder that does not exist and checks only the error.
 */
#include "singboxout/config_file.h"

#include <sys/stat.h>

#include <filesystem>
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
  // The mask keeps setuid, setgid and sticky beside the rwx bits, so one of those left on would
  // also fail the comparison with 0600.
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
  // An explicit chmod makes the old mode 0644 whatever the umask, so the 0600 found later comes
  // from WriteConfig.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(WriteConfig(path, "{\n}").has_value());
  EXPECT_EQ(PermissionBits(path), 0600u);
  EXPECT_EQ(base::ReadFile(path).value(), "{\n}");
}

TEST(WriteConfigTest, TemporariesLeftByACrashAreRemovedOnTheNextWrite) {
  base::TempDir dir;
  const std::string path = dir.Join("singbox-main.json");
  const std::string stale[] = {".singbox-main.json-a1B2c3.tmp", ".singbox-main.json-zzzzzz.tmp"};
  // Each name breaks one condition of the match: five random characters, another target, no
  // leading dot, text after ".tmp", a "-" among the six.
  const std::string kept[] = {".singbox-main.json-short.tmp", ".singbox-other.json-a1B2c3.tmp",
                              "singbox-main.json-a1B2c3.tmp", ".singbox-main.json-a1B2c3.tmp.bak",
                              ".singbox-main.json-a-B2c3.tmp"};
  for (const auto& name : stale) std::ofstream(dir.Join(name)) << "credential";
  for (const auto& name : kept) std::ofstream(dir.Join(name)) << "other";
  ASSERT_TRUE(WriteConfig(path, "{}").has_value());
  for (const auto& name : stale) EXPECT_FALSE(std::filesystem::exists(dir.Join(name))) << name;
  for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(dir.Join(name))) << name;
  EXPECT_EQ(base::ReadFile(path).value(), "{}");
}

TEST(WriteConfigTest, FailureNamesTheStep) {
  base::TempDir dir;
  auto written = WriteConfig(dir.Join("missing/singbox.json"), "{}");
  ASSERT_FALSE(written.has_value());
  EXPECT_THAT(written.error().message(), StartsWith("写 sing-box 配置: "));
}

}  // namespace
}  // namespace trelm::singboxout
