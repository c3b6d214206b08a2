/*
 * Puts a shell script in launchctl's place through an environment variable and checks what the
 * control makes of its exit statuses and output. Answer writes the script, a control call runs it,
 * and Args reads back the arguments the script recorded, so a test goes through them in that
 * order. The variable is put back after each test.
 */
#include "install/launchd_control.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "base/file.h"
#include "platform/system_command.h"

namespace trelm::install {
namespace {

// The system's launchctl as a script in place of the macOS stand-in: it prints `output` on
// standard error and exits with `code`, and records its arguments.
class ExecLaunchdControlTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* earlier = std::getenv(std::string(platform::kStandinEnv).c_str());
    // An earlier value that was set but empty is treated like an unset one, and TearDown then
    // removes the variable.
    earlier_ = earlier ? earlier : "";
    ::setenv(std::string(platform::kStandinEnv).c_str(), script_.c_str(), 1);
  }
  void TearDown() override {
    if (earlier_.empty()) {
      ::unsetenv(std::string(platform::kStandinEnv).c_str());
    } else {
      ::setenv(std::string(platform::kStandinEnv).c_str(), earlier_.c_str(), 1);
    }
  }
  // The output is placed inside single quotes in the script, so it must not contain one itself;
  // percent signs are fine because printf takes it as an argument, not as the format.
  void Answer(int code, const std::string& output) {
    ASSERT_TRUE(base::WriteFileAtomic(script_,
                                      "#!/bin/sh\necho \"$*\" > " + dir_.Join("args") + "\nprintf '%s\\n' '" +
                                          output + "' >&2\nexit " + std::to_string(code) + "\n",
                                      {.mode = 0755}));
  }
  // If the script never ran, this gives "", which differs from the expected lines and fails the
  // test.
  std::string Args() { return base::ReadFile(dir_.Join("args")).value_or(""); }

  // Declared before script_, whose initializer uses it.
  base::TempDir dir_;
  std::string script_ = dir_.Join("launchctl-standin");
  std::string earlier_;
  execGuardianLaunchdControl control_;
};

TEST_F(ExecLaunchdControlTest, PrintAnswersLoadedNotLoadedOrAFailure) {
  struct Case {
    int code;
    std::string output;
    bool loaded;
    // Empty when Loaded should give an answer; otherwise the exact error message, and `loaded` is
    // not looked at.
    std::string failure;
  };
  // The three absent cases exit with different statuses and mix upper and lower case, which shows
  // that the text decides and not the number. The last case has no mark, so it must be an error,
  // and its surrounding spaces must be trimmed from the message.
  const Case cases[] = {
      {0, "system/com.orvane.trelm.guard = {", true, ""},
      {113, "Could not find service \"com.orvane.trelm.guard\" in domain for system", false, ""},
      {1, "Service is disabled", false, ""},
      {3, "Boot-out failed: 3: No such process", false, ""},
      {5, "  Input/output error  ", false,
       "launchctl print system/com.orvane.trelm.guard: exit status 5: Input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    Answer(c.code, c.output);
    auto loaded = control_.Loaded(base::Context::Background(), "com.orvane.trelm.guard");
    EXPECT_EQ(Args(), "launchctl print system/com.orvane.trelm.guard\n");
    if (!c.failure.empty()) {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().message(), c.failure);
      continue;
    }
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(*loaded, c.loaded);
  }
}

TEST_F(ExecLaunchdControlTest, ARunFailureNamesTheCommandItsStatusAndItsOutput) {
  Answer(0, "");
  EXPECT_TRUE(control_.Run(base::Context::Background(), {"kickstart", "-k", "system/com.orvane.trelm.guard"}));
  EXPECT_EQ(Args(), "launchctl kickstart -k system/com.orvane.trelm.guard\n");
  // A run has no absent marks: a bootout of a missing job is a failure the caller weighs.
  Answer(3, "Boot-out failed: 3: No such process");
  auto failed = control_.Run(base::Context::Background(), {"bootout", "system/com.orvane.trelm.guard"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "launchctl bootout system/com.orvane.trelm.guard: exit status 3: Boot-out failed: 3: No such process");
}

}  // namespace
}  // namespace trelm::install
