/*
 * Tests the launch from resolving to exec over a fake file tree, then the version probe with real
 * child processes, and last the reading of the update journal. The fixture's Run builds a Handover
 * whose functions record what Launch passes them and return what the test has set. Its exec
 * returns an error, so Launch comes back with status 1 and can be examined. Recorded values stay
 * between runs, so a test that runs twice clears what it compares.
 */
#include "bridge/launch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "bridge/fake_sys_test.h"
#include "bridge/resolve.h"
#include "bridge/unsettled_update.h"

namespace trelm::bridge {
namespace {

const std::string kRoot(kRuntimeRoot);
const std::string kExecutable = kRoot + "/v1/trelm";
// The launcher's own text is in an unnamed namespace and cannot be reached from here, so a change
// of wording must be made in both places.
constexpr char kDamaged[] =
    "trelm runtime is missing or damaged. Open Trelm.app to install or repair trelm.\n"
    "(trelm 运行时缺失或损坏:请打开 Trelm.app 完成安装或修复。)\n";

// The launcher over a fake tree: what it wrote to standard error and what it asked to exec.
class LaunchTest : public ::testing::Test {
 protected:
  LaunchTest() { tree_.Dir(kRoot + "/v1").File(kExecutable).Link(kRoot + "/current", "v1"); }

  int Run(const std::vector<std::string>& args) {
    Handover handover{
        .sys = tree_.sys(),
        .Open = [this](const std::string& path) -> base::Result<int> {
          opened_ = path;
          // A real descriptor is needed because Launch closes it once the exec returns. What it
          // refers to does not matter: the check reads opened_info_ instead.
          return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        },
        .StatOpened = [this](int) -> base::Result<FileInfo> { return opened_info_; },
        .Exec = [this](int fd, const std::vector<std::string>& argv, char** envp) {
          exec_fd_ = fd;
          exec_argv_ = argv;
          exec_env_ = envp;
          // The real exec comes back only on failure, so an error is the one outcome a fake can
          // return; its text ends up in the expected message.
          return base::Error("permission denied");
        },
        .WriteError = [this](std::string_view text) { stderr_ += text; },
        .UnsettledFromVersion = [this] { return unsettled_from_; },
        .AnswersVersion = [this](const std::string&, char**) { return current_answers_; },
    };
    return Launch(handover, kRuntimeRoot, args, env_);
  }

  FakeTree tree_;
  // Passes every check of an opened program: a regular file, 0755, root's. Tests replace it to
  // make the opened file differ from the one in the tree.
  FileInfo opened_info_{.mode = S_IFREG | 0755, .has_status = true, .uid = 0};
  char env_entry_[16] = "LANG=C.UTF-8";
  char* env_[2] = {env_entry_, nullptr};
  std::string stderr_;
  std::string opened_;
  int exec_fd_ = -1;
  std::vector<std::string> exec_argv_;
  char** exec_env_ = nullptr;
  // Empty unless a test sets it, so the other tests go straight to current and current_answers_ is
  // not asked for.
  std::optional<std::string> unsettled_from_;
  bool current_answers_ = false;
};

TEST_F(LaunchTest, HandsTheArgumentsAndTheEnvironmentToTheResolvedExecutable) {
  EXPECT_EQ(Run({"/usr/local/bin/trelm", "--version", "", "a b"}), 1) << "the fake exec returns";
  EXPECT_EQ(opened_, kExecutable);
  EXPECT_GE(exec_fd_, 0);
  // Only the first argument is replaced. The empty one and the one with a space show that
  // arguments are passed as separate strings, neither dropped nor split.
  EXPECT_EQ(exec_argv_, (std::vector<std::string>{kExecutable, "--version", "", "a b"}));
  EXPECT_EQ(exec_env_, env_) << "the environment is passed on untouched";
  EXPECT_EQ(stderr_, "trelm-bridge: exec " + kExecutable + ": permission denied\n")
      << "an exec failure is not a damaged runtime";

  stderr_.clear();
  // With the launcher's name alone there is nothing to append, and argv holds just the
  // executable's path.
  Run({"trelm"});
  EXPECT_EQ(exec_argv_, (std::vector<std::string>{kExecutable}));
}

TEST_F(LaunchTest, ADamagedRuntimeIsExplainedInBothLanguagesAndNothingRuns) {
  // Without the link the resolving fails at its lstat, before Open is reached; hence the empty
  // opened_ and the untouched -1 below.
  tree_.Remove(kRoot + "/current");
  EXPECT_EQ(Run({"trelm", "status"}), 1);
  EXPECT_EQ(stderr_, std::string(kDamaged) + "trelm-bridge: runtime current missing: lstat " + kRoot +
                         "/current: no such file or directory\n");
  EXPECT_TRUE(opened_.empty());
  EXPECT_EQ(exec_fd_, -1);
}

// The program in the tree stays acceptable, so the path checks pass and the refusal comes from the
// descriptor's information. Each case breaks one rule: 0777 has write bits for group and others,
// while 0644 passes that check and then lacks an execute bit.
TEST_F(LaunchTest, TheOpenedFileItselfMustBeRoots) {
  const struct {
    FileInfo info;
    std::string failure;
  } cases[] = {
      {{.mode = S_IFREG | 0755, .has_status = true, .uid = 501}, "not owned by root"},
      {{.mode = S_IFREG | 0777, .has_status = true, .uid = 0}, "is group/other writable"},
      {{.mode = S_IFREG | 0644, .has_status = true, .uid = 0}, "not executable"},
      {{.mode = S_IFDIR | 0755, .has_status = true, .uid = 0}, "wrong type"},
  };
  for (const auto& c : cases) {
    stderr_.clear();
    // Put back to -1 so that a descriptor recorded by an earlier run cannot be taken for this
    // one's.
    exec_fd_ = -1;
    opened_info_ = c.info;
    EXPECT_EQ(Run({"trelm"}), 1);
    EXPECT_EQ(stderr_, std::string(kDamaged) + "trelm-bridge: runtime path " + kExecutable + " " + c.failure + "\n");
    EXPECT_EQ(exec_fd_, -1) << c.failure;
  }
}

// While an unfinished update ends on its from-version and current's program does not answer
// its version, the from-version runs, checked as current is; when current answers, is that
// version already, or the from-version cannot be run, current runs as always.
TEST_F(LaunchTest, AnUnfinishedUpdateRunsTheVersionItEndsOn) {
  const std::string old_executable = kRoot + "/v0/trelm";
  tree_.Dir(kRoot + "/v0").File(old_executable);
  unsettled_from_ = "v0";
  Run({"/usr/local/bin/trelm", "guardian", "--config", "/etc/trelm/config.yaml"});
  EXPECT_EQ(opened_, old_executable);
  EXPECT_EQ(exec_argv_, (std::vector<std::string>{old_executable, "guardian", "--config", "/etc/trelm/config.yaml"}));
  // Only the start is compared, because the failed exec adds its own line after the notice.
  EXPECT_THAT(stderr_, ::testing::StartsWith("trelm-bridge: the current version does not run and an update from v0 "
                                             "is unfinished, so v0 runs until it is settled\n"));

  // The cases share the fixture and run in order. The second sets current_answers_ to false and
  // the later ones keep it so; with true, current would win anyway and hide a from-version wrongly
  // accepted.
  const struct {
    std::string name;
    std::function<void()> change;
  } to_current[] = {
      {"current answers its version", [&] { unsettled_from_ = "v0"; current_answers_ = true; }},
      {"from-version is current", [&] { unsettled_from_ = "v1"; current_answers_ = false; }},
      {"from-version gone", [&] { unsettled_from_ = "v0"; tree_.Remove(old_executable); }},
      {"from-version a user's", [&] { unsettled_from_ = "v0"; tree_.File(old_executable, 0755, 501); }},
      {"no version name", [&] { unsettled_from_ = "../../../../../usr/bin"; }},
      {"no unfinished update", [&] { unsettled_from_.reset(); }},
  };
  for (const auto& c : to_current) {
    SCOPED_TRACE(c.name);
    // Restores the old version's program, which an earlier case may have removed or given to user
    // 501.
    tree_.Dir(kRoot + "/v0").File(old_executable);
    c.change();
    stderr_.clear();
    Run({"trelm", "status"});
    EXPECT_EQ(opened_, kExecutable);
    // Comparing the whole text also proves that the notice about an unfinished update was not
    // written.
    EXPECT_EQ(stderr_, "trelm-bridge: exec " + kExecutable + ": permission denied\n");
  }
}

TEST(ProgramAnswersVersionTest, OnlyAProgramThatSaysItIsTrelmAnswers) {
  base::TempDir dir;
  const std::string exe = dir.Join("trelm");
  char* env[] = {nullptr};
  // Each refused program fails in its own way: the right line with exit status 1, status 0 with
  // other words, silence past the bound, and a file execve cannot start, whose child ends with
  // 127.
  const struct {
    std::string program;
    bool answers;
  } cases[] = {
      {"#!/bin/sh\n[ \"$1\" = --version ] && echo 'trelm version v1'\n", true},
      {"#!/bin/sh\necho 'trelm version v1'; exit 1\n", false},
      {"#!/bin/sh\necho 'something else'\n", false},
      {"#!/bin/sh\nexec sleep 60\n", false},
      {"not a program", false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(base::WriteFileAtomic(exe, c.program, {.mode = 0755}));
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(ProgramAnswersVersion(exe, env, std::chrono::milliseconds(500)), c.answers) << c.program;
    // The sleeping program would take 60 seconds; the 500 ms bound and the short grace after it
    // end well below 5.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5)) << "bounded";
  }
}

TEST(VersionToRollBackToTest, OnlyPhasesThatEndOnTheOldVersion) {
  const auto journal = [](std::string_view phase) {
    // Doubled braces are fmt's way to write literal ones; the single pair takes the phase.
    return fmt::format(R"({{"transaction_id":"t","from_version":"v0.5.21","to_version":"v0.5.22","phase":"{}"}})", phase);
  };
  for (const char* phase : {"barrier_active", "activating", "rolling_back", "rolled_back"}) {
    EXPECT_EQ(VersionToRollBackTo(journal(phase)), "v0.5.21") << phase;
  }
  for (const char* phase : {"prepared", "committed", "needs_attention", "idle"}) {
    EXPECT_EQ(VersionToRollBackTo(journal(phase)), std::nullopt) << phase;
  }
  // Text that is not JSON, a version that is a number and an array at the top all give no version,
  // so a malformed journal cannot steer the launch.
  EXPECT_EQ(VersionToRollBackTo("not json"), std::nullopt);
  EXPECT_EQ(VersionToRollBackTo(R"({"phase":"activating","from_version":5})"), std::nullopt);
  EXPECT_EQ(VersionToRollBackTo(R"(["activating"])"), std::nullopt);
}

}  // namespace
}  // namespace trelm::bridge
