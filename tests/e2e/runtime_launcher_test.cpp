// The launcher installed as /usr/local/bin/trelm over a runtime installed the product's way,
// in a mount namespace whose /Library and /usr/local/bin are private: it runs the current
// version in its own process with the arguments and environment it was given, follows a
// switch of "current" at once, and never runs a file an unprivileged user could have planted,
// also while root switches versions under a stream of launches.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/dir.h"
#include "base/file.h"
#include "base/process.h"
#include "guardian/daemon/lifecycle.h"
#include "install/guardian_unit.h"
#include "private_mounts.h"
#include "runtime_install.h"
#include "runtimedir/runtimedir.h"
#include "support/netns.h"
#include "trelm_test_paths.h"

namespace trelm::e2e {
namespace {

constexpr uid_t kNobody = 65534;
const std::string kRoot(install::kRuntimeRoot);
const std::string kLauncher = "/usr/local/bin/trelm";
const std::string kBuildVersion = "v0.5.21";

// What the probe version printed.
struct ProbeRun {
  int exit_code = -1;
  std::string error_output;
  pid_t pid = 0;
  std::string exe;
  std::vector<std::string> argv;
  std::vector<std::string> env;
};

std::vector<std::string> TakeEntries(std::string_view& rest, std::string_view label) {
  std::vector<std::string> entries;
  const std::string head = std::string(label) + " ";
  if (!rest.starts_with(head)) return entries;
  rest.remove_prefix(head.size());
  const std::size_t line_end = rest.find('\n');
  const int count = std::stoi(std::string(rest.substr(0, line_end)));
  rest.remove_prefix(line_end + 1);
  for (int i = 0; i < count; ++i) {
    const std::size_t end = rest.find('\0');
    entries.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }
  return entries;
}

ProbeRun ParseProbe(const base::ProcessResult& result) {
  ProbeRun run{.exit_code = result.exit_code, .error_output = result.error_output};
  std::string_view rest = result.output;
  if (!rest.starts_with("pid ")) return run;
  const std::size_t pid_end = rest.find('\n');
  run.pid = std::stoi(std::string(rest.substr(4, pid_end - 4)));
  rest.remove_prefix(pid_end + 1);
  const std::size_t exe_end = rest.find('\n');
  run.exe = std::string(rest.substr(4, exe_end - 4));
  rest.remove_prefix(exe_end + 1);
  run.argv = TakeEntries(rest, "argc");
  if (rest.starts_with("\n")) rest.remove_prefix(1);
  run.env = TakeEntries(rest, "envc");
  return run;
}

struct FileState {
  ino_t ino = 0;
  timespec mtime{};
  std::string bytes;
  bool operator==(const FileState& other) const {
    return ino == other.ino && mtime.tv_sec == other.mtime.tv_sec && mtime.tv_nsec == other.mtime.tv_nsec &&
           bytes == other.bytes;
  }
};
FileState StateOf(const std::string& path) {
  struct stat st{};
  ::lstat(path.c_str(), &st);
  return FileState{.ino = st.st_ino, .mtime = st.st_mtim, .bytes = base::ReadFile(path).value_or("")};
}

class RuntimeLauncherTest : public ::testing::Test {
 protected:
  void SetUp() override { testsupport::SkipUnlessRoot(); }

  // The whole test in the private mounts, with the launcher on the PATH.
  void Inside(const std::function<void()>& body) {
    InPrivateMounts({"/Library", "/usr/local/bin"}, [&] {
      auto launcher = base::ReadFile(TRELM_BRIDGE_PATH);
      ASSERT_TRUE(launcher);
      ASSERT_TRUE(base::WriteFileAtomic(kLauncher, *launcher, {.mode = 0755}));
      body();
    });
  }

  static base::ProcessResult Launch(std::vector<std::string> args, std::vector<std::string> env = {"LANG=C"}) {
    return RunProgram(base::ProcessSpec{.path = kLauncher, .args = std::move(args), .env = std::move(env)});
  }
};

TEST_F(RuntimeLauncherTest, RunsTheInstalledBuildAndFollowsASwitchOfCurrent) {
  Inside([&] {
    ASSERT_TRUE(InstallRuntimeVersion(kRoot, TRELM_EXE_PATH, kBuildVersion));
    ASSERT_TRUE(runtimedir::SwitchCurrent(kRoot, kBuildVersion));
    const auto version = Launch({"--version"});
    EXPECT_EQ(version.exit_code, 0) << version.error_output;
    EXPECT_EQ(version.output, "trelm version " + kBuildVersion + "\n");

    ASSERT_TRUE(InstallRuntimeVersion(kRoot, TRELM_RUNTIME_PROBE_PATH, "v9.9.9-probe"));
    const FileState launcher_before = StateOf(kLauncher);
    ASSERT_TRUE(runtimedir::SwitchCurrent(kRoot, "v9.9.9-probe"));
    const std::vector<std::string> env = {"LANG=C", "EMPTY=", "SPACES=a b\tc", "UTF8=运行时", "SAME=1", "SAME=2"};
    base::ProcessSpec spec{.path = kLauncher, .args = {"--version", "", "two words"}, .env = env};
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
    auto started = base::Process::Start(ctx, spec);
    ASSERT_TRUE(started) << started.error().message();
    const pid_t launcher_pid = (*started)->pid();
    const ProbeRun probe = ParseProbe((*started)->Wait());
    cancel();
    const std::string executable = kRoot + "/v9.9.9-probe/trelm";
    EXPECT_EQ(probe.exit_code, 0) << probe.error_output;
    EXPECT_EQ(probe.argv, (std::vector<std::string>{executable, "--version", "", "two words"}));
    EXPECT_EQ(probe.env, env) << "the environment arrives byte for byte";
    EXPECT_EQ(probe.pid, launcher_pid) << "one exec in the launcher's own process, no child";
    EXPECT_EQ(probe.exe, executable);
    EXPECT_EQ(StateOf(kLauncher), launcher_before) << "switching never touches the PATH";

    // The Guardian's status and its launchd unit see the same switch.
    const auto guardian_api = guardian::LocalAPIOptionsFor(guardian::PlatformDaemonOptions("/nonexistent/config.yaml"));
    EXPECT_EQ(guardian_api.RuntimeVersion(), "v9.9.9-probe");
    EXPECT_EQ(install::GuardianExecutable(), kRoot + "/current/trelm");
    ASSERT_TRUE(runtimedir::SwitchCurrent(kRoot, kBuildVersion));
    EXPECT_EQ(Launch({"--version"}).output, "trelm version " + kBuildVersion + "\n");
    EXPECT_EQ(guardian_api.RuntimeVersion(), kBuildVersion);
  });
}

// A new version that does not even answer its version while an update from the old one is
// unfinished: every command, the Guardian's start from its unit among them, runs the old one
// until the update is settled; with the update settled, current runs again.
TEST_F(RuntimeLauncherTest, AnUnfinishedUpdateRunsTheOldVersionWhileTheNewOneCannotRun) {
  InPrivateMounts({"/Library", "/usr/local/bin", "/var/lib"}, [&] {
    auto launcher = base::ReadFile(TRELM_BRIDGE_PATH);
    ASSERT_TRUE(launcher);
    ASSERT_TRUE(base::WriteFileAtomic(kLauncher, *launcher, {.mode = 0755}));
    ASSERT_TRUE(InstallRuntimeVersion(kRoot, TRELM_EXE_PATH, kBuildVersion));
    ASSERT_TRUE(InstallRuntimeVersion(kRoot, "/bin/false", "v0.5.22"));
    ASSERT_TRUE(runtimedir::SwitchCurrent(kRoot, "v0.5.22"));
    ASSERT_TRUE(base::MkdirAll("/var/lib/trelm/update", 0700));
    const std::string journal = "/var/lib/trelm/update/transaction.json";
    const auto write_phase = [&](std::string_view phase) {
      ASSERT_TRUE(base::WriteFileAtomic(
          journal,
          fmt::format(R"({{"transaction_id":"t1","from_version":"{}","to_version":"v0.5.22","phase":"{}"}})",
                      kBuildVersion, phase),
          {.mode = 0600}));
    };
    for (const char* phase : {"barrier_active", "activating", "rolling_back", "rolled_back"}) {
      SCOPED_TRACE(phase);
      write_phase(phase);
      const auto ran = Launch({"--version"});
      EXPECT_EQ(ran.exit_code, 0) << ran.error_output;
      EXPECT_EQ(ran.output, "trelm version " + kBuildVersion + "\n");
      EXPECT_EQ(ran.error_output, "trelm-bridge: the current version does not run and an update from " + kBuildVersion +
                                      " is unfinished, so " + kBuildVersion + " runs until it is settled\n");
    }
    for (const char* phase : {"committed", "needs_attention"}) {
      SCOPED_TRACE(phase);
      write_phase(phase);
      EXPECT_NE(Launch({"--version"}).exit_code, 0) << "the journal does not say the update ends on the old version";
    }
    ASSERT_TRUE(std::filesystem::remove(journal));
    EXPECT_NE(Launch({"--version"}).exit_code, 0) << "no unfinished update: current runs, broken as it is";
  });
}

TEST_F(RuntimeLauncherTest, NoRuntimeIsExplainedInBothLanguages) {
  Inside([&] {
    EXPECT_EQ(install::GuardianExecutable(), "/usr/local/bin/trelm") << "the legacy layout's";
    EXPECT_EQ(guardian::LocalAPIOptionsFor(guardian::PlatformDaemonOptions("/nonexistent/config.yaml")).RuntimeVersion(), "");
    const auto ran = Launch({"status"});
    EXPECT_EQ(ran.exit_code, 1);
    EXPECT_EQ(ran.output, "");
    EXPECT_EQ(ran.error_output,
              "trelm runtime is missing or damaged. Open Trelm.app to install or repair trelm.\n"
              "(trelm 运行时缺失或损坏:请打开 Trelm.app 完成安装或修复。)\n"
              "trelm-bridge: runtime root missing: lstat /Library/Application Support: no such file or directory\n");
  });
}

constexpr char kDamaged[] =
    "trelm runtime is missing or damaged. Open Trelm.app to install or repair trelm.\n"
    "(trelm 运行时缺失或损坏:请打开 Trelm.app 完成安装或修复。)\n";

// The files of an unprivileged user, in a folder of theirs on the private /Library: a copy
// of the probe that leaves a marker when it runs.
class HostileUserTest : public RuntimeLauncherTest {
 protected:
  void MakeHome() {
    ASSERT_EQ(::mkdir(home_.c_str(), 0755), 0);
    ASSERT_EQ(::chown(home_.c_str(), kNobody, kNobody), 0);
  }

  // As the user: their own program at `path` (a copy of the probe).
  void PlantProgram(const std::string& path) {
    const auto copied = RunAsNobody({"cp", TRELM_RUNTIME_PROBE_PATH, path});
    ASSERT_EQ(copied.exit_code, 0) << copied.error_output;
  }
  base::ProcessResult LaunchAsNobody() {
    return RunAsNobody({kLauncher}, {"TRELM_PROBE_MARKER=" + marker_});
  }
  void ExpectRefused(const std::string& failure) {
    const auto ran = LaunchAsNobody();
    EXPECT_EQ(ran.exit_code, 1) << ran.output;
    EXPECT_EQ(ran.output, "");
    EXPECT_EQ(ran.error_output, kDamaged + ("trelm-bridge: " + failure + "\n"));
    EXPECT_FALSE(std::filesystem::exists(marker_)) << "the user's file ran";
  }

  const std::string home_ = "/Library/hostile";
  const std::string marker_ = home_ + "/ran";
};

TEST_F(HostileUserTest, NothingAUserCouldPlantEverRuns) {
  Inside([&] {
    MakeHome();
    ASSERT_TRUE(InstallRuntimeVersion(kRoot, TRELM_RUNTIME_PROBE_PATH, "v1"));
    ASSERT_TRUE(runtimedir::SwitchCurrent(kRoot, "v1"));
    ASSERT_EQ(LaunchAsNobody().exit_code, 0) << "root's own version runs for the user";
    std::filesystem::remove(marker_);

    // A version folder left writable by a group the user is in: the user swaps in their file.
    ASSERT_EQ(::chown((kRoot + "/v1").c_str(), 0, kNobody), 0);
    ASSERT_EQ(::chmod((kRoot + "/v1").c_str(), 0775), 0);
    PlantProgram(kRoot + "/v1/mine");
    ASSERT_EQ(RunAsNobody({"mv", "-f", kRoot + "/v1/mine", kRoot + "/v1/trelm"}).exit_code, 0);
    ExpectRefused("runtime path " + kRoot + "/v1 is group/other writable");
    ASSERT_TRUE(InstallRuntimeVersion(kRoot, TRELM_RUNTIME_PROBE_PATH, "v1"));

    // A folder on the way that the user owns: they replace everything below it with their own.
    const std::string support = "/Library/Application Support";
    ASSERT_EQ(::chown(support.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(RunAsNobody({"mv", support + "/trelm", support + "/trelm-root"}).exit_code, 0);
    ASSERT_EQ(RunAsNobody({"mkdir", "-p", kRoot + "/v1"}).exit_code, 0);
    PlantProgram(kRoot + "/v1/trelm");
    ASSERT_EQ(RunAsNobody({"ln", "-s", "v1", kRoot + "/current"}).exit_code, 0);
    ExpectRefused("runtime path " + support + " not owned by root");
    // Even pointing at root's own, untouched runtime through the user's folder is refused.
    ASSERT_EQ(RunAsNobody({"rm", "-rf", support + "/trelm"}).exit_code, 0);
    ASSERT_EQ(RunAsNobody({"mv", support + "/trelm-root", support + "/trelm"}).exit_code, 0);
    ExpectRefused("runtime path " + support + " not owned by root");
    ASSERT_EQ(::chown(support.c_str(), 0, 0), 0);

    // "current" at a folder the user owns, with their program in it.
    ASSERT_EQ(::mkdir((kRoot + "/v-user").c_str(), 0755), 0);
    ASSERT_EQ(::chown((kRoot + "/v-user").c_str(), kNobody, kNobody), 0);
    PlantProgram(kRoot + "/v-user/trelm");
    ASSERT_TRUE(runtimedir::SwitchCurrent(kRoot, "v-user"));
    ExpectRefused("runtime path " + kRoot + "/v-user not owned by root");

    // "trelm" of a root-owned version linked to the user's file.
    ASSERT_EQ(::mkdir((kRoot + "/v-link").c_str(), 0755), 0);
    PlantProgram((home_ + "/trelm"));
    ASSERT_EQ(::symlink((home_ + "/trelm").c_str(), (kRoot + "/v-link/trelm").c_str()), 0);
    ASSERT_TRUE(runtimedir::SwitchCurrent(kRoot, "v-link"));
    ExpectRefused("runtime path " + home_ + " not owned by root");
    ASSERT_EQ(::unlink((kRoot + "/v-link/trelm").c_str()), 0);

    // Linked through a link of the user's, which names a root-owned program of the user's
    // choosing: the link's folder is the user's, so nothing behind it runs.
    ASSERT_EQ(RunAsNobody({"ln", "-s", "/usr/bin/id", home_ + "/lnk"}).exit_code, 0);
    ASSERT_EQ(::symlink((home_ + "/lnk").c_str(), (kRoot + "/v-link/trelm").c_str()), 0);
    ExpectRefused("runtime path " + home_ + " not owned by root");
    ASSERT_EQ(RunAsNobody({"ln", "-sfn", kRoot + "/v1/trelm", home_ + "/lnk"}).exit_code, 0);
    ExpectRefused("runtime path " + home_ + " not owned by root");

    // An absolute "current", even one that reaches root's version through the user's link.
    ASSERT_EQ(RunAsNobody({"ln", "-sfn", kRoot + "/v1", home_ + "/vdir"}).exit_code, 0);
    ASSERT_EQ(::unlink((kRoot + "/current").c_str()), 0);
    ASSERT_EQ(::symlink((home_ + "/vdir").c_str(), (kRoot + "/current").c_str()), 0);
    ExpectRefused("runtime current " + kRoot + "/current is an absolute link");
    ASSERT_EQ(::unlink((kRoot + "/current").c_str()), 0);
    ASSERT_EQ(::symlink((kRoot + "/v1").c_str(), (kRoot + "/current").c_str()), 0);
    ExpectRefused("runtime current " + kRoot + "/current is an absolute link");
    ASSERT_TRUE(runtimedir::SwitchCurrent(kRoot, "v-link"));

    // Linked to root's own copy, but in the user's folder: the user could swap it at any time.
    ASSERT_EQ(::unlink((kRoot + "/v-link/trelm").c_str()), 0);
    ASSERT_TRUE(base::WriteFileAtomic((home_ + "/root-copy"), *base::ReadFile(TRELM_RUNTIME_PROBE_PATH), {.mode = 0755}));
    ASSERT_EQ(::symlink((home_ + "/root-copy").c_str(), (kRoot + "/v-link/trelm").c_str()), 0);
    ExpectRefused("runtime path " + home_ + " not owned by root");
  });
}

TEST_F(RuntimeLauncherTest, EveryLaunchRunsOneWholeVersionWhileRootSwitches) {
  constexpr int kSwitches = 1000;
  constexpr int kLaunches = 10000;
  constexpr int kLaunchers = 4;
  Inside([&] {
    ASSERT_TRUE(InstallRuntimeVersion(kRoot, TRELM_RUNTIME_PROBE_PATH, "va"));
    ASSERT_TRUE(InstallRuntimeVersion(kRoot, TRELM_RUNTIME_PROBE_PATH, "vb"));
    ASSERT_TRUE(runtimedir::SwitchCurrent(kRoot, "va"));
    const std::vector<std::string> versions = {kRoot + "/va/trelm", kRoot + "/vb/trelm"};

    std::mutex mu;
    std::condition_variable changed;
    int launched = 0;
    int switched = 0;
    std::vector<std::string> failures;
    std::array<int, 2> seen = {0, 0};
    // A switch after every ten launches, so switches and launches interleave over the whole run.
    std::thread switcher([&] {
      std::unique_lock lock(mu);
      while (switched < kSwitches) {
        if (!changed.wait_for(lock, std::chrono::seconds(60), [&] { return launched >= switched * 10; })) break;
        lock.unlock();
        auto done = runtimedir::SwitchCurrent(kRoot, switched % 2 == 0 ? "vb" : "va");
        lock.lock();
        if (!done) failures.push_back("switch: " + done.error().message());
        ++switched;
      }
    });
    std::vector<std::thread> launchers;
    std::atomic<int> next{0};
    for (int i = 0; i < kLaunchers; ++i) {
      launchers.emplace_back([&] {
        while (next.fetch_add(1) < kLaunches) {
          const ProbeRun run = ParseProbe(
              RunProgram(base::ProcessSpec{.path = "/usr/local/bin/trelm", .args = {"x"}, .env = std::vector<std::string>{}}));
          std::lock_guard lock(mu);
          ++launched;
          changed.notify_all();
          const bool whole = run.exit_code == 0 && run.argv.size() == 2 && run.argv[0] == run.exe;
          const int which = run.exe == versions[0] ? 0 : run.exe == versions[1] ? 1 : -1;
          if (!whole || which < 0) {
            failures.push_back("exit " + std::to_string(run.exit_code) + " exe " + run.exe + ": " + run.error_output);
            continue;
          }
          ++seen[which];
        }
      });
    }
    for (auto& launcher : launchers) launcher.join();
    switcher.join();
    EXPECT_EQ(launched, kLaunches);
    EXPECT_GE(switched, kSwitches - 1) << "the switches ran alongside the launches";
    EXPECT_THAT(failures, ::testing::IsEmpty());
    EXPECT_GT(seen[0], 0);
    EXPECT_GT(seen[1], 0);
    std::printf("%d launches during %d switches: %d of va, %d of vb\n", launched, switched, seen[0], seen[1]);
  });
}

}  // namespace
}  // namespace trelm::e2e
