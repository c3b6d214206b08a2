#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace trelm::platform
