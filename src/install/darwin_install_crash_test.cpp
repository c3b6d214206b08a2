// A crash at every step: the whole transaction runs in a child process whose system-call table
// kills it (SIGKILL) just before its Nth call that changes the disk, for every N until the
// transaction runs through. After each crash the disk must be in one of the states the
// transaction promises, and a new transaction with the same ID must refuse to start.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include <gtest/gtest.h>

#include "install/darwin_syscalls_testing.h"
#include "install/install_transaction_fixture_test.h"

namespace trelm::install {
namespace {

const std::set<std::string_view> kMutatingCalls = {"mkdirat", "unlinkat", "fchown", "fchmod",
                                                    "write",   "renameat", "renameatx_np"};

// Runs the transaction in a child killed before its `kill_at`th mutating call; true when the
// child was killed, false when it ran the transaction through.
bool runKilledAt(const installScene& scene, int kill_at) {
  const pid_t child = ::fork();
  if (child == 0) {
    int mutating = 0;
    ScopedDarwinSyscalls killing(hookedDarwinSyscalls([&](std::string_view call, int, std::string_view) {
      if (kMutatingCalls.contains(call) && ++mutating == kill_at) ::kill(::getpid(), SIGKILL);
      return 0;
    }));
    auto tx = PrepareMacOSInstall(scene.Options(), installScene::Payload());
    const bool ran = tx && tx->Activate() && tx->Restore() && tx->Commit();
    ::_exit(ran ? 0 : 1);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  if (WIFEXITED(status)) {
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the transaction failed without a crash at " << kill_at;
    return false;
  }
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  return true;
}

void resetDisk(const installScene& scene) {
  for (const auto* dir : {"/usr/local/bin", "/Applications", "/var/lib/trelm/update/snapshots", "/var/lib/trelm/update/staging"}) {
    for (const auto& entry : std::filesystem::directory_iterator(dir)) std::filesystem::remove_all(entry.path());
  }
  scene.WriteOld();
}

// Bytes and permission bits only: a copy is root's until the step that gives it its owner.
std::map<std::string, std::pair<mode_t, std::string>> contentOf(const std::string& root) {
  std::map<std::string, std::pair<mode_t, std::string>> out;
  for (const auto& [path, entry] : imageOf(root)) out[path] = {entry.mode, entry.bytes};
  return out;
}

TEST(DarwinInstallCrash, EveryCrashLeavesAStateTheTransactionPromises) {
  const installScene scene;
  // Letters for the side entries: Snapshot, sTaging, Cli stage, cli Restore copy (K), App
  // stage, Previous, Restore copy, Discard.
  const std::array<char, 8> letters = {'S', 'T', 'C', 'K', 'A', 'P', 'R', 'D'};
  const std::set<std::string> allowed = {"",     "S",    "ST",    "STC",  "STCA", "STA", "STAP",
                                         "STP",  "STKP", "STPR",  "STPRD", "STPD", "STD", "T"};
  inInstallMounts(scene, [&] {
    resetDisk(scene);
    const auto cli_old = contentOf(kCLI);
    const auto app_old = contentOf(scene.app);
    int crashes = 0;
    std::set<std::string> seen;
    for (int n = 1; n < 10'000; ++n) {
      resetDisk(scene);
      if (!runKilledAt(scene, n)) break;
      ++crashes;
      std::string present_sides;
      const auto sides = scene.SidePaths();
      for (std::size_t i = 0; i < sides.size(); ++i) {
        if (present(sides[i])) present_sides += letters[i];
      }
      seen.insert(present_sides);
      EXPECT_TRUE(allowed.contains(present_sides)) << "crash at " << n << " left " << present_sides;
      // The command is never missing: every change to it is one replacing rename.
      ASSERT_TRUE(present(kCLI)) << "crash at " << n;
      const std::string cli = *base::ReadFile(kCLI);
      EXPECT_TRUE(cli == "old launcher" || cli == "new launcher") << "crash at " << n;
      if (!present(scene.app)) {
        // Only the two windows, with the old bundle whole under another name.
        const bool activating = present_sides == "STAP" && contentOf(sides[5]) == app_old;
        const bool restoring = present_sides == "STPRD" && contentOf(sides[6]) == app_old;
        EXPECT_TRUE(activating || restoring) << "crash at " << n << " emptied the bundle with " << present_sides;
      }
      if (!present_sides.empty()) {
        auto again = PrepareMacOSInstall(scene.Options(), installScene::Payload());
        ASSERT_FALSE(again) << "crash at " << n;
        EXPECT_TRUE(again.error().message().starts_with("macOS install transaction path already exists \""))
            << again.error().message();
      }
    }
    EXPECT_GT(crashes, 20);
    // Both windows in which the bundle destination is empty were reached.
    EXPECT_TRUE(seen.contains("STAP"));
    EXPECT_TRUE(seen.contains("STPRD"));
    // The run that went through put everything back and left no side entry.
    EXPECT_EQ(contentOf(kCLI), cli_old);
    EXPECT_EQ(contentOf(scene.app), app_old);
    for (const auto& path : scene.SidePaths()) EXPECT_FALSE(present(path)) << path;
  });
}

}  // namespace
}  // namespace trelm::install
