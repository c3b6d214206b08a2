/*
 * Runs the lookup of a legacy unit's start command against real files in a temporary directory,
 * using two candidate paths in order of preference. Each test arranges what exists at those paths,
 * then checks the command or the error text that comes back. The cases are the order of the
 * candidates, no candidate at all, and a unit that cannot be read or is too large.
 */
#include "install/legacy_exec_start.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"

namespace trelm::install {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kRunUnit[] =
    "<plist version=\"1.0\"><dict><key>ProgramArguments</key><array>"
    "<string>/usr/local/bin/trelm</string><string>run</string></array></dict></plist>\n";

class ExecStartCmdTest : public testing::Test {
 protected:
  base::TempDir dir_;
  std::vector<std::string> plists_ = {dir_.Join("com.orvane.trelm.plist"),
                                      dir_.Join("com.legacy.trelm.plist")};
};

TEST_F(ExecStartCmdTest, ReadsTheFirstUnitThatExists) {
  ASSERT_TRUE(base::WriteFileAtomic(plists_[1], kRunUnit));
  EXPECT_EQ(firstExistingPath(plists_), plists_[1]);
  EXPECT_EQ(execStartCmdFrom(plists_).value_or("failed"), "run");
  // Once the first path exists it hides the second. It names another program, so the result is an
  // empty command, not an error and not the second file's "run".
  ASSERT_TRUE(base::WriteFileAtomic(plists_[0], "<plist><string>/bin/other</string></plist>"));
  EXPECT_EQ(execStartCmdFrom(plists_).value_or("failed"), "");
}

TEST_F(ExecStartCmdTest, NoUnitIsNotInstalled) {
  EXPECT_EQ(firstExistingPath(plists_), std::nullopt);
  auto cmd = execStartCmdFrom(plists_);
  ASSERT_FALSE(cmd);
  EXPECT_EQ(cmd.error().message(), "launchd 服务未安装");
}

TEST_F(ExecStartCmdTest, AnUnreadableOrOversizedUnitIsRefusedInOneLine) {
  // A directory exists at the path but cannot be read as a file, so the read fails even for root,
  // who would pass a permission check.
  ASSERT_EQ(::mkdir(plists_[0].c_str(), 0755), 0);
  auto unreadable = execStartCmdFrom(plists_);
  ASSERT_FALSE(unreadable);
  EXPECT_THAT(unreadable.error().message(), StartsWith("读 " + plists_[0] + ": "));
  EXPECT_EQ(unreadable.error().message().find('\n'), std::string::npos);

  ASSERT_EQ(::rmdir(plists_[0].c_str()), 0);
  std::string huge = kRunUnit;
  // One byte past the limit. The plist text stays intact in front of the padding, so the size is
  // what gets it refused.
  huge.resize(kMaxLegacyPlistBytes + 1, ' ');
  ASSERT_TRUE(base::WriteFileAtomic(plists_[0], huge));
  auto oversized = execStartCmdFrom(plists_);
  ASSERT_FALSE(oversized);
  EXPECT_THAT(oversized.error().message(), StartsWith("读 " + plists_[0] + ": "));
  EXPECT_THAT(oversized.error().message(), HasSubstr("file too large"));
}

}  // namespace
}  // namespace trelm::install
