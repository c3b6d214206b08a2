/*
 * Checks the log redirection against real files in a temporary directory. The first test passes
 * descriptors of its own, writes through them afterwards and reads back the file's text and mode.
 * The second looks at the three ways the call is expected to fail and at the exact message of
 * each.
 */
#include "guardian/daemon/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"

namespace trelm::guardian {
namespace {

// The mask drops the file type from st_mode and keeps the permission, set-id and sticky bits, so a
// regular file compares equal to plain 0600.
mode_t ModeOf(const std::string& path) {
  struct stat facts {};
  EXPECT_EQ(::stat(path.c_str(), &facts), 0);
  return facts.st_mode & 07777;
}

TEST(LogFileTest, OutputIsAppendedToAFileOfMode0600) {
  base::TempDir dir;
  struct Case {
    std::string name;
    std::optional<std::pair<std::string, mode_t>> existing;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a new file", std::nullopt, "one\ntwo\n"},
      {"an existing file keeps its lines and is narrowed", std::pair{std::string("before\n"), mode_t{0644}},
       "before\none\ntwo\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Join(c.name + ".log");
    if (c.existing) {
      ASSERT_TRUE(base::WriteFileAtomic(path, c.existing->first));
      // Set explicitly, so the case starts from 0644 whatever mode the write above left.
      ASSERT_EQ(::chmod(path.c_str(), c.existing->second), 0);
    }
    // Two descriptors stand for standard output and standard error.
    const int out = ::open("/dev/null", O_WRONLY);
    const int err = ::open("/dev/null", O_WRONLY);
    ASSERT_TRUE(AppendOutputToLogFile(path, {out, err}));
    ASSERT_EQ(::write(out, "one\n", 4), 4);
    ASSERT_EQ(::write(err, "two\n", 4), 4);
    // F_GETFL reads the flags of the open file behind the descriptor; out was opened without
    // O_APPEND, so seeing it shows that the descriptor was replaced.
    EXPECT_NE(::fcntl(out, F_GETFL) & O_APPEND, 0);
    ::close(out);
    ::close(err);
    EXPECT_EQ(ModeOf(path), 0600u);
    auto text = base::ReadFile(path);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.want);
  }
}

TEST(LogFileTest, AFileThatCannotBeOpenedOrADescriptorThatCannotBeReplacedFails) {
  base::TempDir dir;
  // The empty list keeps the default {1, 2} from applying, so the test's own output is not
  // redirected.
  auto missing = AppendOutputToLogFile(dir.Join("no/such/folder.log"), {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + dir.Join("no/such/folder.log") + ": no such file or directory");
  // A link in the log's place is never written through.
  const std::string linked = dir.Join("linked.log");
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("target"), "kept\n"));
  ASSERT_EQ(::symlink(dir.Join("target").c_str(), linked.c_str()), 0);
  auto through_link = AppendOutputToLogFile(linked, {});
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().message(), "open " + linked + ": refusing to write a log through a symbolic link");
  EXPECT_EQ(base::ReadFile(dir.Join("target")).value_or(""), "kept\n");
  // The log itself opens here, so the error comes from dup2, which rejects -1 as a target.
  auto bad_fd = AppendOutputToLogFile(dir.Join("ok.log"), {-1});
  ASSERT_FALSE(bad_fd);
  EXPECT_EQ(bad_fd.error().message(), "dup2 onto fd -1: bad file descriptor");
}

}  // namespace
}  // namespace trelm::guardian
