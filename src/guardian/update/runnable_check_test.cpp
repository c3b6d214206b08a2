/*
 * Checks ProveRunnable by writing small shell scripts as the update's program and asking for
 * version v0.5.22. The first test goes through programs that answer rightly, answer wrongly, fail,
 * or cannot be started, and compares the error code and, where one is given, the exact message.
 * The second gives a program that never answers a short deadline.
 */
#include "guardian/update/runnable_check.h"

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/file.h"
#include "guardian/update/update_error.h"

namespace trelm::guardian {
namespace {

using namespace std::chrono_literals;

// Each kind of program an update could bring, as a script in a folder of the test's own.
TEST(ProveRunnableTest, OnlyAProgramThatAnswersThePackagesVersionPasses) {
  struct Case {
    std::string name;
    std::string program;  // empty: no file at all
    std::string cause;    // empty: passes
  };
  base::TempDir dir;
  const std::string exe = dir.Join("trelm");
  const std::vector<Case> cases = {
      {"answers its version", "#!/bin/sh\n[ \"$1\" = --version ] && echo 'trelm version v0.5.22'\n", ""},
      {"answers another version", "#!/bin/sh\necho 'trelm version v0.5.21'\n",
       exe + " --version answered \"trelm version v0.5.21\\n\", not \"trelm version v0.5.22\\n\""},
      {"exits at once", "#!/bin/sh\nexit 3\n", exe + " --version exited with status 3"},
      {"killed", "#!/bin/sh\nkill -9 $$\n", exe + " --version ended by killed"},
      {"text, not a program", "echo trelm-cli", ""},
      {"no file", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the script of the case before; without this the "no file" case would still find the
    // text program at this path.
    std::filesystem::remove(exe);
    if (!c.program.empty()) {
      ASSERT_TRUE(base::WriteFileAtomic(exe, c.program, {.mode = 0755}));
    }
    auto proven = ProveRunnable(base::Context::Background(), exe, "v0.5.22");
    // Told apart by name, since an empty cause also stands for the last two cases, which must fail
    // but whose message is not compared.
    if (c.name == "answers its version") {
      EXPECT_TRUE(proven) << proven.error().message();
      continue;
    }
    ASSERT_FALSE(proven);
    EXPECT_EQ(updateErrorCode(proven.error()), "update_package_not_runnable");
    if (!c.cause.empty()) {
      EXPECT_EQ(proven.error().message(), "update_package_not_runnable: " + c.cause);
    }
  }
}

TEST(ProveRunnableTest, AProgramThatNeverAnswersIsStoppedAtTheBound) {
  base::TempDir dir;
  const std::string exe = dir.Join("trelm");
  // With exec the sleep replaces the shell, so the process that was started is itself the one that
  // hangs.
  ASSERT_TRUE(base::WriteFileAtomic(exe, "#!/bin/sh\nexec sleep 600\n", {.mode = 0755}));
  auto bounded = base::WithTimeout(base::Context::Background(), 300ms);
  const auto began = std::chrono::steady_clock::now();
  auto proven = ProveRunnable(bounded.ctx, exe, "v0.5.22");
  bounded.cancel();
  // Far above the 300 ms deadline, to leave room for a slow machine, yet far below the 600 s
  // sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  ASSERT_FALSE(proven);
  EXPECT_EQ(proven.error().message(), "update_package_not_runnable: " + exe + " did not answer in time");
}

}  // namespace
}  // namespace trelm::guardian
