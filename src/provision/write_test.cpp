/*
 * Checks the size wording, the out-of-space hint, the replacement of a file and the free-space
 * probe, the last two on a real temporary directory.
 */
#include "provision/write.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/file.h"
#include "base/system_error.h"
#include "provision/provision.h"

namespace trelm::provision {
namespace {

// The unit is chosen before rounding: 1048575 is one byte short of a megabyte, so it stays in KB
// and rounds up to "1024.0 KB".
TEST(HumanBytes, PicksTheUnitByMagnitude) {
  struct Case {
    std::uint64_t count;
    std::string text;
  } cases[] = {
      {0, "0 B"},           {1023, "1023 B"},          {1024, "1.0 KB"},
      {1536, "1.5 KB"},     {1048575, "1024.0 KB"},    {1048576, "1.0 MB"},
      {39529040, "37.7 MB"}, {95141, "92.9 KB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    EXPECT_EQ(detail::HumanBytes(c.count), c.text);
  }
}

TEST(DescribeWriteError, AddsTheHintOnlyWhenSpaceRanOut) {
  auto full = detail::DescribeWriteError("/data/sing-box",
                                         base::PathError("write", "/data/.tmp-abc", ENOSPC));
  EXPECT_EQ(full.message(), "写 /data/sing-box: write /data/.tmp-abc: no space left on device;" +
                                std::string(ErrDataDirTooSmall.text()));
  // The hint must not hide the cause, since callers may still test for the error number.
  EXPECT_TRUE(base::IsErrno(full, ENOSPC));

  auto denied = detail::DescribeWriteError("/data/sing-box",
                                           base::PathError("open", "/data/.tmp-*", EACCES));
  EXPECT_EQ(denied.message(), "open /data/.tmp-*: permission denied");
}

TEST(AtomicWrite, ReplacesTheFileWithTheGivenMode) {
  base::TempDir dir;
  std::string target = dir.Join("brook");
  ASSERT_TRUE(base::WriteFileAtomic(target, "old").has_value());
  // Reporting unknown space takes the check out of play, so the results below come from the writer
  // alone.
  auto no_probe = [](const std::string&) -> std::optional<std::uint64_t> { return std::nullopt; };
  ASSERT_TRUE(detail::AtomicWrite(target, "new", 0755, no_probe).has_value());
  EXPECT_EQ(base::ReadFile(target).value(), "new");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mode is the one passed in, not that of the file being replaced.
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // AtomicWrite does not create the parent directory, so a caller has to make it first, as
  // EnsureLists does with MkdirAll.
  auto missing_dir = detail::AtomicWrite(dir.Join("gone/brook"), "x", 0755, no_probe);
  ASSERT_FALSE(missing_dir.has_value());
  EXPECT_EQ(missing_dir.error().message(),
            "open " + dir.Join("gone") + "/.tmp-*: no such file or directory");
}

TEST(FreeSpace, MeasuresARealFileSystem) {
  base::TempDir dir;
  EXPECT_GT(FreeSpace(dir.path()).value_or(0), 0u);
  // The probe needs an existing directory; a missing one gives no value rather than zero, which
  // would block every non-empty write.
  EXPECT_FALSE(FreeSpace(dir.Join("missing")).has_value());
}

}  // namespace
}  // namespace trelm::provision
