#include "cli/leak/process_helpers.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "platform/system_command.h"

namespace trelm::cli {
namespace {

TEST(RedirectProcessOutput, AppendsBothStreamsAndNarrowsTheMode) {
  base::TempDir dir;
  const std::string path = dir.Join("guardian.log");
  ASSERT_TRUE(base::WriteFileAtomic(path, "earlier\n"));
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  // In a child, so this test process keeps its own output. What this process still holds in its
  // buffers goes out first: the child would flush its copy into the file.
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!redirectProcessOutput(path)) ::_exit(3);
    std::fputs("to stdout\n", stdout);
    std::fflush(stdout);
    std::fputs("to stderr\n", stderr);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(*base::ReadFile(path), "earlier\nto stdout\nto stderr\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto refused = redirectProcessOutput(dir.Join("missing/guardian.log"));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), ::testing::HasSubstr("no such file or directory"));
}

TEST(OpenBrowserURL, AFailureCarriesTheCommandsOutput) {
  base::TempDir dir;
  const std::string fake = dir.Join("open-fails");
  ASSERT_TRUE(base::WriteFileAtomic(fake, "#!/bin/sh\necho \"  cannot open $2  \" >&2\nexit 4\n"));
  ASSERT_EQ(::chmod(fake.c_str(), 0755), 0);
  ::setenv(std::string(platform::kStandinEnv).c_str(), fake.c_str(), 1);
  auto failed = openBrowserURL(base::Context::Background(), "https://example.test/x");
  ::unsetenv(std::string(platform::kStandinEnv).c_str());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "open browser: exit status 4: cannot open https://example.test/x");
}

}  // namespace
}  // namespace trelm::cli
