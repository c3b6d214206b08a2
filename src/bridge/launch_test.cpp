#include "bridge/launch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/fake_sys_test.h"
#include "bridge/resolve.h"

namespace trelm::bridge {
namespace {

const std::string kRoot(kRuntimeRoot);
const std::string kExecutable = kRoot + "/v1/trelm";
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
          return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        },
        .StatOpened = [this](int) -> base::Result<FileInfo> { return opened_info_; },
        .Exec = [this](int fd, const std::vector<std::string>& argv, char** envp) {
          exec_fd_ = fd;
          exec_argv_ = argv;
          exec_env_ = envp;
          return base::Error("permission denied");
        },
        .WriteError = [this](std::string_view text) { stderr_ += text; },
    };
    return Launch(handover, kRuntimeRoot, args, env_);
  }

  FakeTree tree_;
  FileInfo opened_info_{.mode = S_IFREG | 0755, .has_status = true, .uid = 0};
  char env_entry_[16] = "LANG=C.UTF-8";
  char* env_[2] = {env_entry_, nullptr};
  std::string stderr_;
  std::string opened_;
  int exec_fd_ = -1;
  std::vector<std::string> exec_argv_;
  char** exec_env_ = nullptr;
};

TEST_F(LaunchTest, HandsTheArgumentsAndTheEnvironmentToTheResolvedExecutable) {
  EXPECT_EQ(Run({"/usr/local/bin/trelm", "--version", "", "a b"}), 1) << "the fake exec returns";
  EXPECT_EQ(opened_, kExecutable);
  EXPECT_GE(exec_fd_, 0);
  EXPECT_EQ(exec_argv_, (std::vector<std::string>{kExecutable, "--version", "", "a b"}));
  EXPECT_EQ(exec_env_, env_) << "the environment is passed on untouched";
  EXPECT_EQ(stderr_, "trelm-bridge: exec " + kExecutable + ": permission denied\n")
      << "an exec failure is not a damaged runtime";

  stderr_.clear();
  Run({"trelm"});
  EXPECT_EQ(exec_argv_, (std::vector<std::string>{kExecutable}));
}

TEST_F(LaunchTest, ADamagedRuntimeIsExplainedInBothLanguagesAndNothingRuns) {
  tree_.Remove(kRoot + "/current");
  EXPECT_EQ(Run({"trelm", "status"}), 1);
  EXPECT_EQ(stderr_, std::string(kDamaged) + "trelm-bridge: runtime current missing: lstat " + kRoot +
                         "/current: no such file or directory\n");
  EXPECT_TRUE(opened_.empty());
  EXPECT_EQ(exec_fd_, -1);
}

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
    exec_fd_ = -1;
    opened_info_ = c.info;
    EXPECT_EQ(Run({"trelm"}), 1);
    EXPECT_EQ(stderr_, std::string(kDamaged) + "trelm-bridge: runtime path " + kExecutable + " " + c.failure + "\n");
    EXPECT_EQ(exec_fd_, -1) << c.failure;
  }
}

}  // namespace
}  // namespace trelm::bridge
