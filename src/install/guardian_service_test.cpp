/*
 * Pins the command that starts the Guardian, once as an argument list and once as a single Windows
 * command line, and what the service calls return where launchd runs the job. The expected values
 * are written out in full, so a moved flag or a changed log path fails here.
 */
#include "install/guardian_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trelm::install {
namespace {

using ::testing::ElementsAre;

TEST(GuardianCommandArgsTest, TheGuardianWithItsErrorLog) {
  EXPECT_THAT(GuardianCommandArgs("/usr/local/bin/trelm", "/etc/trelm/config.yaml"),
              ElementsAre("/usr/local/bin/trelm", "guardian", "--config",
                          "/etc/trelm/config.yaml", "--log-file",
                          "/var/log/trelm-guard.err.log"));
  // Setting ListenDNS puts its flag and value between the config path and the log file; the call
  // above gives no DNS address and gets neither.
  EXPECT_THAT((guardianServiceSpec{.Executable = "/t", .ConfigPath = "/c", .ListenDNS = "x:53"}
                   .args()),
              ElementsAre("/t", "guardian", "--config", "/c", "--listen-dns", "x:53",
                          "--log-file", "/var/log/trelm-guard.err.log"));
}

TEST(WindowsGuardianCommandLineTest, QuotesOnlyWhatIsEmptyOrHoldsABlank) {
  struct Case {
    std::string executable;
    std::string config;
    std::string line;
  };
  // The first line quotes the executable alone, as its config path has no blank. A tab counts as a
  // blank, and an empty path becomes "" so that --config keeps a value.
  const Case cases[] = {
      {"C:\\Program Files\\trelm\\trelm.exe", "C:\\ProgramData\\trelm\\config.yaml",
       "\"C:\\Program Files\\trelm\\trelm.exe\" guardian --config "
       "C:\\ProgramData\\trelm\\config.yaml --log-file "
       "C:\\ProgramData\\trelm\\trelm-guard.err.log"},
      {"C:\\trelm.exe", "C:\\a\tb \"c\".yaml",
       "C:\\trelm.exe guardian --config \"C:\\a\tb \"c\".yaml\" --log-file "
       "C:\\ProgramData\\trelm\\trelm-guard.err.log"},
      {"C:\\trelm.exe", "",
       "C:\\trelm.exe guardian --config \"\" --log-file "
       "C:\\ProgramData\\trelm\\trelm-guard.err.log"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WindowsGuardianCommandLine(c.executable, c.config), c.line);
  }
}

TEST(GuardianServiceTest, LaunchdKeepsTheGuardianAliveItself) {
  auto restarted = RestartGuardian(base::Context::Background());
  ASSERT_FALSE(restarted);
  EXPECT_EQ(restarted.error().message(), "restarting the Guardian service is linux-only");
  EXPECT_TRUE(EnsureEarlyBootFirewallUnit());
  EXPECT_TRUE(EnsureGuardianRollbackCheck());
}

}  // namespace
}  // namespace trelm::install
