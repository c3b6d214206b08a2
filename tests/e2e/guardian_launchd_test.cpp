// The Guardian as the installed system runs it: a Trelm.app built from this build is installed
// into the client namespace's own "/Applications", "/Library" and "/usr/local/bin", and the
// stand-in's launchd starts the real `trelm guardian` from the unit the install wrote. The
// Guardian retires the older menu helper at its start, `trelm up` through the launcher
// protects, a killed Guardian is brought back by launchd itself, and `BootoutGuardian` makes
// launchd forget it. A capture on the client's physical veth runs for the whole test and the
// routing tables end as they began.
#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "guardian_daemon_fixture.h"
#include "install/unified_install.h"
#include "private_mounts.h"
#include "trelm_app_bundle.h"
#include "trelm_test_paths.h"
#include "wait_until.h"

namespace trelm {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

constexpr char kGuardTarget[] = "system/com.orvane.trelm.guard";
constexpr char kHelperTarget[] = "system/com.orvane.trelm.helper";
constexpr char kHelperPlist[] = "/Library/LaunchDaemons/com.orvane.trelm.helper.plist";
constexpr char kHelperDir[] = "/Library/Application Support/trelm/helper";
constexpr char kLauncher[] = "/usr/local/bin/trelm";

class GuardianLaunchdTest : public e2e::GuardianDaemonFixture {
 protected:
  base::Result<base::ProcessResult> Launchctl(std::vector<std::string> args) {
    args.insert(args.begin(), {TRELM_MACOS_STANDIN_PATH, "launchctl"});
    return RunInside(std::move(args));
  }
  // The PID launchd records for a running job; 0 when it is not loaded or not running.
  std::int64_t JobPID(const std::string& target) {
    auto printed = Launchctl({"print", target});
    if (!printed || !printed->Success()) return 0;
    const auto at = printed->output.find("\tpid = ");
    return at == std::string::npos ? 0 : std::atoll(printed->output.c_str() + at + 7);
  }
  std::string Driver(const std::string& action) {
    auto ran = RunInside({TRELM_INSTALL_DRIVER_PATH, action}, 60s);
    return ran ? std::string(base::TrimSpace(ran->output)) : ran.error().message();
  }
  // Whether a Guardian answers on its socket within 30 s.
  bool Answers() {
    return e2e::WaitUntil([&] { return Curl("root", "GET", "/v1/status", "", 5s).first == 200; }, 30s);
  }
  std::string LaunchdLog() { return InsideOutput({"cat", "/var/log/trelm-guard.err.log"}); }

  // The system folders of the installed layout, empty and the namespace's own; the Guardian's
  // logs already hold an older instance's text, with a mode and owner of their own.
  void PrepareTheMac() {
    for (const char* folder : {"/Applications", "/Library", "/usr/local/bin"}) {
      auto mounted = pid_ns_->MountTmpfs(folder, 0755);
      ASSERT_TRUE(mounted) << mounted.error().message();
    }
    ASSERT_TRUE(InsideSucceeds({"mkdir", "-p", "/Library/LaunchDaemons"}));
    ASSERT_TRUE(InsideSucceeds({"cp", config_, "/etc/trelm/config.yaml"}));
    for (const std::string log : {"trelm-guard.log", "trelm-guard.err.log", "trelm.log"}) {
      ASSERT_TRUE(InsideSucceeds({"sh", "-c", "echo 'earlier " + log + "' > /var/log/" + log +
                                                  " && chmod 0644 /var/log/" + log + " && chown 65534:65534 /var/log/" +
                                                  log}));
    }
  }

  // The older layout's privileged helper: its unit loaded, running, and its folder.
  void PlantTheHelper() {
    const std::string plist = dir_.Join("helper.plist");
    ASSERT_TRUE(base::WriteFileAtomic(
        plist,
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
        "  <key>Label</key>\n  <string>com.orvane.trelm.helper</string>\n"
        "  <key>ProgramArguments</key>\n  <array>\n    <string>/bin/sleep</string>\n"
        "    <string>1000</string>\n  </array>\n</dict>\n</plist>\n",
        {.mode = 0644}));
    ASSERT_TRUE(InsideSucceeds({"cp", plist, kHelperPlist}));
    ASSERT_TRUE(InsideSucceeds({"mkdir", "-p", kHelperDir}));
    ASSERT_TRUE(InsideSucceeds({"sh", "-c", std::string("echo helper > '") + kHelperDir + "/state'"}));
    auto loaded = Launchctl({"bootstrap", "system", kHelperPlist});
    ASSERT_TRUE(loaded && loaded->Success()) << (loaded ? loaded->output : loaded.error().message());
  }

  // The unified install of the app, run by this process in the namespace's own folders.
  void InstallTheApp() {
    const std::string bundle = dir_.Join("source/Trelm.app");
    e2e::BuildTrelmApp({.path = bundle, .version = "v0.5.21", .menu_starts = dir_.Join("menu-starts")});
    e2e::InMountsOf(pid_ns_->init(), [&] {
      auto installed = install::UnifiedInstall({.BundlePath = bundle});
      ASSERT_TRUE(installed) << installed.error().message();
    });
  }

  // The system DNS taken over: the name resolves through the Core's DNS, and the page loads.
  void ReachTheWebByName() {
    FollowResolverFile();
    EXPECT_EQ(InsideOutput({"cat", "/etc/resolv.conf"}), "nameserver 127.0.0.1\n");
    auto named = RunInside({"getent", "hosts", "web.test"});
    ASSERT_TRUE(named && named->Success()) << (named ? named->output : named.error().message()) << LaunchdLog();
    EXPECT_THAT(named->output, HasSubstr("web.test"));
    auto page = RunInside({"curl", "-sS", "--max-time", "20", "http://web.test:" + std::to_string(e2e::kWebPort) + "/"});
    ASSERT_TRUE(page && page->Success()) << (page ? page->output : page.error().message()) << LaunchdLog();
    EXPECT_EQ(page->output, "hello through the tunnel\n");
  }
};

TEST_F(GuardianLaunchdTest, TheInstalledUnitRunsTheGuardianFromItsFirstStartToItsBootout) {
  const std::string before = Tables();
  ASSERT_NO_FATAL_FAILURE(StartCapture());
  ASSERT_NO_FATAL_FAILURE(PrepareTheMac());
  ASSERT_NO_FATAL_FAILURE(PlantTheHelper());
  const std::int64_t helper = JobPID(kHelperTarget);
  ASSERT_GT(helper, 0);
  ASSERT_NO_FATAL_FAILURE(InstallTheApp());
  EXPECT_THAT(InsideOutput({"cat", "/Library/LaunchDaemons/com.orvane.trelm.guard.plist"}),
              HasSubstr("<string>/usr/local/bin/trelm</string>\n"))
      << "the unit runs the launcher, which runs the current version";

  // `trelm up` through the launcher loads the unit; launchd starts the Guardian from it.
  auto up = RunInside({kLauncher, "up"}, 100s);
  ASSERT_TRUE(up) << up.error().message();
  ASSERT_TRUE(up->Success()) << up->output << LaunchdLog();
  EXPECT_EQ(Protection(), "protected") << LaunchdLog();
  const std::int64_t first = JobPID(kGuardTarget);
  ASSERT_GT(first, 0) << "launchd runs the Guardian";
  EXPECT_THAT(InsideOutput({"cat", "/proc/" + std::to_string(first) + "/cmdline"}),
              StartsWith(std::string("/Library/Application Support/trelm/runtime/v0.5.21/trelm") + '\0' + "guardian"));
  ASSERT_NO_FATAL_FAILURE(ReachTheWebByName());

  // Its start retired the helper: unloaded, its process gone, its unit and folder removed.
  ASSERT_TRUE(e2e::WaitUntil([&] { return LaunchdLog().find("guardian_menu_helper outcome=") != std::string::npos; }, 20s))
      << LaunchdLog();
  EXPECT_THAT(LaunchdLog(), HasSubstr("guardian_menu_helper outcome=retired\n"));
  auto helper_print = Launchctl({"print", kHelperTarget});
  ASSERT_TRUE(helper_print);
  EXPECT_THAT(helper_print->output, HasSubstr("Could not find service"));
  EXPECT_FALSE(Alive(helper));
  EXPECT_FALSE(InsideSucceeds({"test", "-e", kHelperPlist}));
  EXPECT_FALSE(InsideSucceeds({"test", "-e", kHelperDir}));

  // Killed, the Guardian is started again by launchd (its unit keeps it alive), and the new
  // Guardian takes protection back; enabling leaves the running one alone.
  ASSERT_TRUE(InsideSucceeds({"kill", "-9", std::to_string(first)}));
  ASSERT_TRUE(e2e::WaitUntil([&] { return !Alive(first); }, 10s));
  ASSERT_TRUE(e2e::WaitUntil([&] { return JobPID(kGuardTarget) > 0 && JobPID(kGuardTarget) != first; }, 20s))
      << LaunchdLog();
  const std::int64_t second = JobPID(kGuardTarget);
  ASSERT_TRUE(Answers()) << LaunchdLog();
  EXPECT_EQ(Driver("enable"), "ok") << LaunchdLog();
  EXPECT_EQ(JobPID(kGuardTarget), second);
  ASSERT_TRUE(e2e::WaitUntil([&] { return Protection() == "protected"; }, 60s)) << LaunchdLog();
  ASSERT_NO_FATAL_FAILURE(ReachTheWebByName());

  auto down = RunInside({kLauncher, "down"}, 100s);
  ASSERT_TRUE(down) << down.error().message();
  EXPECT_TRUE(down->Success()) << down->output << LaunchdLog();
  EXPECT_EQ(Tables(), before) << LaunchdLog();
  FollowResolverFile();
  EXPECT_EQ(InsideOutput({"cat", "/etc/resolv.conf"}), "nameserver " + server_ip_ + "\n") << "the Mac's own DNS is back";

  // Booted out, launchd forgets the job; enabling then loads the unit again from the start.
  EXPECT_EQ(Driver("bootout"), "ok") << LaunchdLog();
  EXPECT_FALSE(Alive(second));
  auto forgotten = Launchctl({"print", kGuardTarget});
  ASSERT_TRUE(forgotten);
  EXPECT_FALSE(forgotten->Success()) << forgotten->output;
  EXPECT_EQ(Driver("enable"), "ok") << LaunchdLog();
  const std::int64_t third = JobPID(kGuardTarget);
  EXPECT_GT(third, 0);
  EXPECT_TRUE(Answers()) << LaunchdLog();
  EXPECT_EQ(Driver("bootout"), "ok") << LaunchdLog();
  EXPECT_FALSE(Alive(third));
  EXPECT_EQ(Tables(), before) << LaunchdLog();

  // The three logs are root's alone and still hold what the older instance wrote.
  for (const std::string log : {"trelm-guard.log", "trelm-guard.err.log", "trelm.log"}) {
    SCOPED_TRACE(log);
    EXPECT_EQ(InsideOutput({"stat", "-c", "%a %u:%g", "/var/log/" + log}), "600 0:0\n");
    EXPECT_THAT(InsideOutput({"cat", "/var/log/" + log}), StartsWith("earlier " + log + "\n"));
  }

  ASSERT_TRUE(capture_->Stop()) << capture_->Messages();
  EXPECT_THAT(capture_->Leaks({server_ip_}), testing::IsEmpty()) << LaunchdLog();
  EXPECT_THAT(capture_->Packets("host " + server_ip_ + " and tcp port " + std::to_string(e2e::kSSPort)),
              Not(testing::IsEmpty()));
}

}  // namespace
}  // namespace trelm
