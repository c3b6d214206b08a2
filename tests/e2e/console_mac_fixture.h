// A Mac of a test's own for the install and uninstall tests: a Guardian run by the stand-in's
// launchd in a PID namespace (GuardianDaemonFixture) whose "/Applications", "/Library",
// "/usr/local/bin" and "/Users" are its own, a person logged in at the console with an account
// of the namespace's own, and the unified install of a v0.5.21 Trelm.app with that person's
// menu-bar agent.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "base/dir.h"
#include "base/file.h"
#include "console_user.h"
#include "guardian_daemon_fixture.h"
#include "install/unified_install.h"
#include "private_mounts.h"
#include "trelm_app_bundle.h"
#include "trelm_test_paths.h"

namespace trelm::e2e {

inline constexpr char kGuardTarget[] = "system/com.orvane.trelm.guard";
inline constexpr char kLauncher[] = "/usr/local/bin/trelm";
// Where the menu stand-in, run as the console user, records each start.
inline const std::string kMenuStarts = kConsoleHome + "/menu-starts";
inline const std::string kMenuTarget = "gui/" + std::to_string(kConsoleUID) + "/com.orvane.trelm.menu";

class ConsoleMacFixture : public GuardianDaemonFixture {
 protected:
  // The PID of the Guardian's launchd job, 0 while none runs.
  std::int64_t JobPID() {
    auto printed = RunInside({TRELM_MACOS_STANDIN_PATH, "launchctl", "print", kGuardTarget});
    if (!printed || !printed->Success()) return 0;
    const auto at = printed->output.find("\tpid = ");
    return at == std::string::npos ? 0 : std::atoll(printed->output.c_str() + at + 7);
  }
  std::string LaunchdLog() { return InsideOutput({"cat", "/var/log/trelm-guard.err.log"}); }

  // The installed layout's folders and the console user's home, the namespace's own; the
  // console user an account of the namespace's own account file.
  void PrepareTheMac() {
    for (const char* folder : {"/Applications", "/Library", "/usr/local/bin", "/Users"}) {
      auto mounted = pid_ns_->MountTmpfs(folder, 0755);
      ASSERT_TRUE(mounted) << mounted.error().message();
    }
    ASSERT_TRUE(InsideSucceeds({"mkdir", "-p", "/Library/LaunchDaemons", "/Library/Logs"}));
    ASSERT_TRUE(InsideSucceeds({"cp", config_, "/etc/trelm/config.yaml"}));
    InMountsOf(pid_ns_->init(), [&] { ASSERT_NO_FATAL_FAILURE(AddTheConsoleUser(accounts_)); });
    ASSERT_TRUE(InsideSucceeds({"install", "-m", "0666", "/dev/null", kMenuStarts}));
    ASSERT_NO_FATAL_FAILURE(LogInAtTheConsole(dir_.Join("standin")));
  }

  void InstallTheApp() {
    const std::string bundle = dir_.Join("v0.5.21/Trelm.app");
    BuildTrelmApp({.path = bundle, .version = "v0.5.21", .menu_starts = kMenuStarts});
    InMountsOf(pid_ns_->init(), [&] {
      auto installed = install::UnifiedInstall({.BundlePath = bundle,
                                                .ConsoleHome = kConsoleHome,
                                                .ConsoleUID = static_cast<int>(kConsoleUID),
                                                .ConsoleGID = static_cast<int>(kConsoleUID)});
      ASSERT_TRUE(installed) << installed.error().message();
    });
  }

  // The version of the bundle the console user's menu agent runs now ("" when none runs), once
  // launchd's PID for it is the last start the menu stand-in recorded.
  std::string MenuRunning() {
    auto printed = RunInside({TRELM_MACOS_STANDIN_PATH, "launchctl", "print", kMenuTarget});
    if (!printed || !printed->Success()) return "";
    const auto at = printed->output.find("\tpid = ");
    if (at == std::string::npos) return "";
    const std::string pid = std::to_string(std::atoll(printed->output.c_str() + at + 7));
    const std::string starts = InsideOutput({"cat", kMenuStarts});
    const std::size_t last = starts.rfind(pid + " ");
    if (last == std::string::npos || (last != 0 && starts[last - 1] != '\n')) return "";
    const std::size_t end = starts.find('\n', last);
    if (end == std::string::npos || end + 1 != starts.size()) return "";
    if (InsideOutput({"grep", "^Uid:\t" + std::to_string(kConsoleUID) + "\t", "/proc/" + pid + "/status"}).empty()) {
      return "not the console user's";
    }
    return starts.substr(last + pid.size() + 1, end - last - pid.size() - 1);
  }

  // The copies of the account files bound inside.
  base::TempDir accounts_;
};

}  // namespace trelm::e2e
