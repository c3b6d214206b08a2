#include "platform/system_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"

namespace trelm::platform {
namespace {

constexpr unsigned kRoot = 0;
constexpr unsigned kUser = 1000;
constexpr char kSelf[] = "/opt/trelm/bin/trelm";
constexpr char kBeside[] = "/opt/trelm/bin/macos-standin";

// Creates a script with an exact mode and owner. The inner block closes the stream before the mode
// changes, and chmod is used because a mode given at creation would be narrowed by the umask.
// Without root the owner stays the user running the tests.
std::string Executable(const base::TempDir& dir, const std::string& name, mode_t mode, uid_t owner) {
  const std::string path = dir.Join(name);
  { std::ofstream(path) << "#!/bin/sh\n"; }
  EXPECT_EQ(::chmod(path.c_str(), mode), 0);
  if (::geteuid() == 0) {
    EXPECT_EQ(::chown(path.c_str(), owner, 0), 0);
  }
  return path;
}

TEST(SystemCommandTest, RootRunsOnlyAStandinNobodyElseCouldHavePlaced) {
  base::TempDir dir;
  const std::string group_writable = Executable(dir, "group", 0775, 0);
  const std::string other_writable = Executable(dir, "other", 0757, 0);
  const std::string foreign = Executable(dir, "foreign", 0755, kUser);
  struct Case {
    std::string override_path;
    unsigned euid;
    std::string self;
    std::string want;
  };
  // Run as root, the first files each break one rule: 0775 is writable by the group, 0757 by
  // others, and the foreign file has a good mode but another owner.
  const Case cases[] = {
      {"", kRoot, kSelf, kBeside},
      {"/bin/sh", kRoot, kSelf, "/bin/sh"},
      {group_writable, kRoot, kSelf, kBeside},
      {other_writable, kRoot, kSelf, kBeside},
      {foreign, kRoot, kSelf, kBeside},
      {dir.Join("missing"), kRoot, kSelf, kBeside},
      {dir.path(), kRoot, kSelf, kBeside},
      {"macos-standin", kRoot, kSelf, kBeside},
      // An ordinary user may point it anywhere absolute: it runs with that user's rights.
      {group_writable, kUser, kSelf, group_writable},
      {"macos-standin", kUser, kSelf, kBeside},
      // Never a name left to the search path.
      {"", kRoot, "", ""},
      {"macos-standin", kUser, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.override_path + " euid " + std::to_string(c.euid));
    if (c.override_path == foreign && ::geteuid() != 0) continue;  // chown needs root
    EXPECT_EQ(detail::ChooseStandin(c.override_path, c.euid, c.self), c.want);
  }
}

TEST(SystemCommandTest, RunsTheStandinWithTheCommandsBaseName) {
  ::setenv(std::string(kStandinEnv).c_str(), "/bin/sh", 1);
  const auto spec = SystemCommand("/sbin/route", {"-n", "get", "default"});
  EXPECT_EQ(spec.path, "/bin/sh");
  EXPECT_EQ(spec.args, (std::vector<std::string>{"route", "-n", "get", "default"}));
  EXPECT_EQ(SystemCommand("ifconfig").args, std::vector<std::string>{"ifconfig"});

  ::unsetenv(std::string(kStandinEnv).c_str());
  // readlink does not add a terminating NUL; the zeroed array with one byte held back supplies it.
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  std::string beside(self);
  beside = beside.substr(0, beside.rfind('/') + 1) + "macos-standin";
  EXPECT_EQ(StandinPath(), beside);
}

TEST(SystemCommandTest, KeepsTheCombinedOutputAndStatusOfAFailure) {
  // /bin/sh stands in for the stand-in: it gets "route" as its script name and fails.
  ::setenv(std::string(kStandinEnv).c_str(), "/bin/sh", 1);
  // "-c" has no folder part, so it goes through unchanged as the first argument and the shell runs
  // the next one as its script.
  auto result = RunSystemCommand(base::Context::Background(), "-c",
                                 {"echo out; echo err >&2; exit 3"});
  ::unsetenv(std::string(kStandinEnv).c_str());
  ASSERT_TRUE(result) << result.error().message();
  // A command that started and then failed is a result, not an error, so its status and output
  // stay available.
  EXPECT_EQ(result->exit_code, 3);
  EXPECT_EQ(result->output, "out\nerr\n");
}

}  // namespace
}  // namespace trelm::platform
