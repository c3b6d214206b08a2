/*
 * Passes accepted and refused argument lists to Open in a temporary state folder, then reads the
 * file back.
 */
#include "open_url.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/file.h"

namespace trelm::standin {
namespace {

TEST(OpenStandin, HandsEachURLOnAndRefusesOtherShapes) {
  base::TempDir dir;
  ::setenv("TRELM_STANDIN_STATE_DIR", dir.path().c_str(), 1);
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const std::vector<Case> cases{
      {{"http://127.0.0.1:5/?t=a"}, 0},
      {{}, 1},
      {{"http://a", "http://b"}, 1},
      {{"http://x\nhttp://forged"}, 1},
      {{""}, 1},
      {{"http://127.0.0.1:5/?t=b&lang=zh-Hans"}, 0},
  };
  // The cases share one folder, so the file must end up with just the two accepted URLs, in order.
  // The message guards against the case without arguments.
  for (const auto& c : cases) EXPECT_EQ(Open(c.args), c.status) << (c.args.empty() ? "" : c.args[0]);
  EXPECT_EQ(base::ReadFile(dir.path() + "/" + kOpenURLsFile).value_or(""),
            "http://127.0.0.1:5/?t=a\nhttp://127.0.0.1:5/?t=b&lang=zh-Hans\n");
  ::unsetenv("TRELM_STANDIN_STATE_DIR");
}

}  // namespace
}  // namespace trelm::standin
