/*
 * Points the command runner at a failing script through an environment variable and checks the
 * resulting error text.
 */
#include "cli/leak/process_helpers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "platform/system_command.h"

namespace trelm::cli {
namespace {

TEST(OpenBrowserURL, AFailureCarriesTheCommandsOutput) {
  base::TempDir dir;
  const std::string fake = dir.Join("open-fails");
  // $2 expands to the URL. The spaces around the echoed text show the trimming, and exit code 4
  // must appear as "exit status 4".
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
