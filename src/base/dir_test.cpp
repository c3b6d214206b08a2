/*
 * Runs MkdirAll in a temporary folder: nested creation, a repeat call, and a path blocked by a
 * file.
 */
#include "base/dir.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/file.h"

namespace trelm::base {
namespace {

TEST(MkdirAll, CreatesMissingParentsWithModeAndRefusesFiles) {
  TempDir dir;
  std::string nested = dir.Join("a/b/c");
  ASSERT_TRUE(MkdirAll(nested, 0700));
  struct stat info {};
  ASSERT_EQ(::stat(dir.Join("a/b").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700);
  EXPECT_TRUE(MkdirAll(nested, 0700));

  { std::ofstream(dir.Join("file")) << "x"; }
  // The prefix "file" gives EEXIST and is passed over; the error comes from the next step, which
  // is why it names "file/sub".
  auto refused = MkdirAll(dir.Join("file/sub"), 0700);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "mkdir " + dir.Join("file/sub") + ": not a directory");
}

}  // namespace
}  // namespace trelm::base
