/*
 * Checks the wording of common errno values and that the number can still be found after the error
 * has been wrapped. The expected texts follow the C library's own wording apart from the first
 * letter.
 */
#include "base/system_error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace trelm::base {
namespace {

TEST(SystemError, TextsAreLowerCaseAndKeepTheNumber) {
  struct Case {
    int err;
    const char* text;
  } cases[] = {
      {ENOENT, "no such file or directory"},
      {EEXIST, "file exists"},
      {ELOOP, "too many levels of symbolic links"},
      {ENOTDIR, "not a directory"},
      {EACCES, "permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Error err = ErrnoError(c.err);
    EXPECT_EQ(err.message(), c.text);
    EXPECT_TRUE(IsErrno(err, c.err));
  }
}

TEST(SystemError, PathErrorNamesOperationAndPath) {
  // The number sits beneath both the path text and the added prefix, so IsErrno has to look
  // through the whole chain.
  Error err = Wrap(PathError("open", "/etc/trelm", ENOENT), "secdir");
  EXPECT_EQ(err.message(), "secdir: open /etc/trelm: no such file or directory");
  EXPECT_TRUE(IsErrno(err, ENOENT));
  EXPECT_FALSE(IsErrno(err, EEXIST));
}

}  // namespace
}  // namespace trelm::base
