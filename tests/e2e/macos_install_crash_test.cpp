// A crash at every step of an update of the command on the PATH and of the system Trelm.app, as
// root in private folders, with the real trelm-bridge and the helper's bundles: the whole
// transaction runs in a child process whose system-call table kills it (SIGKILL) just before
// its Nth call that changes the disk, for every N until the transaction runs through. After
// each crash the command, the bundle and the side entries must together be one row of the
// crash table, the rows must come in the order the transaction passes them, and a new
// transaction with the same ID must refuse to start and change nothing.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "install/darwin_syscalls_testing.h"
#include "install/macos_package.h"
#include "macos_install_scene.h"
#include "support/netns.h"

namespace trelm::e2e {
namespace {

using install::contentOf;
using install::imageOf;
using install::kCLI;
using install::present;

const std::set<std::string_view> kMutatingCalls = {"mkdirat", "unlinkat", "fchown", "fchmod",
                                                    "write",   "renameat", "renameatx_np"};

enum class state { kOld, kNew, kEmpty, kOther };

// What a crash may leave: the side entries present, as letters in the order of
// `installTransactionPaths` (Snapshot, sTaging, Cli stage, cli restore copy (K), App stage,
// Previous, Restore copy, Discard), and the command and bundle then in place.
struct crashRow {
  std::string what;
  std::string sides;
  state cli;
  state app;
};
const std::array<char, 8> kLetters = {'S', 'T', 'C', 'K', 'A', 'P', 'R', 'D'};
const std::vector<crashRow> kCrashTable = {
    {"before anything", "", state::kOld, state::kOld},
    {"preparing the snapshot", "S", state::kOld, state::kOld},
    {"snapshot taken in part or whole", "ST", state::kOld, state::kOld},
    {"launcher staged", "STC", state::kOld, state::kOld},
    {"prepared", "STCA", state::kOld, state::kOld},
    {"activated the launcher", "STA", state::kNew, state::kOld},
    {"old bundle moved aside", "STAP", state::kNew, state::kEmpty},
    {"activated", "STP", state::kNew, state::kNew},
    {"restoring the launcher", "STKP", state::kNew, state::kNew},
    {"launcher restored", "STP", state::kOld, state::kNew},
    {"bundle restore copy made", "STPR", state::kOld, state::kNew},
    {"new bundle moved aside", "STPRD", state::kOld, state::kEmpty},
    {"bundle restored", "STPD", state::kOld, state::kOld},
    {"previous bundle removed", "STD", state::kOld, state::kOld},
    {"bundle side entries removed", "ST", state::kOld, state::kOld},
    {"snapshot removed", "T", state::kOld, state::kOld},
    // The staging folder goes in one step, set aside before it is emptied.
    {"staging folder removed", "", state::kOld, state::kOld},
};

// Runs the transaction in a child killed before its `kill_at`th changing call; true when the
// child was killed, false when it ran the transaction through. The chunks written into one
// file back to back count as one call: a crash between two of them leaves the same entries
// as one before the first.
bool runKilledAt(const realInstall& real, int kill_at) {
  const pid_t child = ::fork();
  if (child == 0) {
    int mutating = 0;
    bool writing = false;
    install::ScopedDarwinSyscalls killing(install::hookedDarwinSyscalls([&](std::string_view call, int, std::string_view) {
      const bool chunk = call == "write" && writing;
      writing = call == "write";
      if (kMutatingCalls.contains(call) && !chunk && ++mutating == kill_at) ::kill(::getpid(), SIGKILL);
      return 0;
    }));
    auto tx = install::PrepareMacOSInstall(real.scene.Options(), real.payload);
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

void resetDisk(const realInstall& real) {
  for (const auto* dir : {"/usr/local/bin", "/Applications", "/var/lib/trelm/update/snapshots", "/var/lib/trelm/update/staging"}) {
    for (const auto& entry : std::filesystem::directory_iterator(dir)) std::filesystem::remove_all(entry.path());
  }
  real.WriteOld();
}

// Every entry of the folders the transaction works in, with its kind, mode and inode: what
// a refused preparation must leave as it found it.
std::map<std::string, std::pair<mode_t, ino_t>> entriesOf() {
  std::map<std::string, std::pair<mode_t, ino_t>> all;
  for (const auto* root : {"/usr/local/bin", "/Applications", "/var/lib/trelm"}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      struct stat st{};
      if (::lstat(entry.path().c_str(), &st) == 0) all[entry.path().string()] = {st.st_mode, st.st_ino};
    }
  }
  return all;
}

// The bytes and modes the payload's bundle has once staged: folders 0755, files by their role.
install::treeContent contentOfPayload(const install::MacOSPayload& payload) {
  install::treeContent content{{"", {S_IFDIR | 0755, ""}}};
  for (const auto& [key, bytes] : payload.Menu) {
    for (auto slash = key.find('/'); slash != std::string::npos; slash = key.find('/', slash + 1)) {
      content[key.substr(0, slash)] = {S_IFDIR | 0755, ""};
    }
    content[key] = {S_IFREG | install::MacOSAppFileMode(key), bytes};
  }
  return content;
}

class MacOSInstallCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::SkipUnlessRoot();
    if (IsSkipped()) return;
    // The launcher in place of the bundle's 119 MB main program: each of the crashes copies the
    // bundle several times, and what a crash leaves does not depend on a file's size.
    real.cli_program = TRELM_BRIDGE_PATH;
    real.Build();
  }

  realInstall real;
};

TEST_F(MacOSInstallCrashTest, EveryCrashLeavesARowOfTheCrashTableInOrder) {
  if (IsSkipped()) return;
  install::inInstallMounts(real.scene, [&] {
    resetDisk(real);
    const auto cli_old = contentOf(kCLI);
    const auto app_old = contentOf(real.scene.app);
    const install::treeContent cli_new{{"", {S_IFREG | 0755, real.payload.CLI}}};
    const install::treeContent app_new = contentOfPayload(real.payload);
    auto state_of = [](const std::string& path, const install::treeContent& old_content,
                       const install::treeContent& new_content) {
      if (!present(path)) return state::kEmpty;
      const auto now = contentOf(path);
      return now == old_content ? state::kOld : now == new_content ? state::kNew : state::kOther;
    };
    const auto sides = real.scene.SidePaths();
    std::set<std::size_t> reached;
    std::size_t row = 0;
    int n = 1;
    for (;; ++n) {
      resetDisk(real);
      if (!runKilledAt(real, n)) break;
      std::string present_sides;
      for (std::size_t i = 0; i < sides.size(); ++i) {
        if (present(sides[i])) present_sides += kLetters[i];
      }
      const state cli = state_of(kCLI, cli_old, cli_new);
      const state app = state_of(real.scene.app, app_old, app_new);
      // The first row at or after the last one reached that this crash matches.
      std::size_t at = row;
      while (at < kCrashTable.size() && !(kCrashTable[at].sides == present_sides && kCrashTable[at].cli == cli &&
                                          kCrashTable[at].app == app)) {
        ++at;
      }
      ASSERT_LT(at, kCrashTable.size()) << "crash at " << n << " left " << present_sides << ", command "
                                        << static_cast<int>(cli) << ", bundle " << static_cast<int>(app)
                                        << " after the row \"" << kCrashTable[row].what << "\"";
      row = at;
      reached.insert(at);
      if (app == state::kEmpty) {
        // The old bundle whole under the previous name, or the snapshot copy under the restore name.
        EXPECT_EQ(contentOf(present_sides == "STAP" ? sides[5] : sides[6]), app_old) << "crash at " << n;
      }
      if (present_sides.empty()) continue;
      // The first side entry left, in the order the preparation looks for them, is named.
      const auto before = entriesOf();
      auto again = install::PrepareMacOSInstall(real.scene.Options(), real.payload);
      ASSERT_FALSE(again) << "crash at " << n;
      const auto first = std::find(kLetters.begin(), kLetters.end(), present_sides[0]) - kLetters.begin();
      EXPECT_EQ(again.error().message(),
                "macOS install transaction path already exists \"" + sides[first] + "\": entry exists")
          << "crash at " << n;
      EXPECT_EQ(entriesOf(), before) << "crash at " << n;
    }
    std::printf("%d crash points\n", n - 1);
    // Every row was passed through on the way.
    for (std::size_t i = 0; i < kCrashTable.size(); ++i) EXPECT_TRUE(reached.contains(i)) << kCrashTable[i].what;
    // The run that went through put everything back and left no side entry.
    EXPECT_EQ(contentOf(kCLI), cli_old);
    EXPECT_EQ(contentOf(real.scene.app), app_old);
    for (const auto& path : sides) EXPECT_FALSE(present(path)) << path;
  });
}

}  // namespace
}  // namespace trelm::e2e
