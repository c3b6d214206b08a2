#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/file.h"
#include "platform/socket_list.h"

namespace trelm::platform {
namespace {

// What the socket list reads of a process: this test's own facts as the system has them.
TEST(ProcessFacts, ReadsArgumentsParentAndEffectiveUser) {
  auto args = ReadProcArgs(::getpid());
  ASSERT_TRUE(args) << args.error().message();
  char exe[4096];
  const ssize_t length = ::readlink("/proc/self/exe", exe, sizeof exe);
  ASSERT_GT(length, 0);
  EXPECT_NE(args->find(std::string(exe, static_cast<std::size_t>(length)) + '\0'), std::string::npos)
      << "the record names this test's program";
  auto parent = ReadParentPID(::getpid());
  ASSERT_TRUE(parent) << parent.error().message();
  EXPECT_EQ(*parent, ::getppid());
  auto uid = ReadEffectiveUID(::getpid());
  ASSERT_TRUE(uid) << uid.error().message();
  EXPECT_EQ(*uid, ::geteuid());
  EXPECT_FALSE(ReadProcArgs(0));
  EXPECT_FALSE(ReadParentPID(-1));
}

// A program replaced on disk while it runs is still named by the path it was started from,
// so the process keeps its identity.
TEST(ProcessFacts, AProgramRemovedWhileItRunsKeepsItsPath) {
  base::TempDir dir;
  const std::string program = dir.Join("sleeper");
  std::filesystem::copy_file("/bin/sleep", program);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl(program.c_str(), program.c_str(), "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Removed only once the child runs the copy.
  for (int i = 0; i < 500; ++i) {
    char exe[4096];
    const ssize_t n = ::readlink(("/proc/" + std::to_string(child) + "/exe").c_str(), exe, sizeof exe);
    if (n > 0 && std::string_view(exe, static_cast<std::size_t>(n)) == program) break;
    ::usleep(10'000);
  }
  std::filesystem::remove(program);
  auto args = ReadProcArgs(child);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(args) << args.error().message();
  EXPECT_EQ(args->substr(4, program.size() + 1), program + '\0');
}

}  // namespace
}  // namespace trelm::platform
