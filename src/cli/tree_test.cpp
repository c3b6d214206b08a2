#include "cli/tree.h"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"

namespace trelm::cli {
namespace {

using testing::HasSubstr;
using testing::Not;

int RunTrelm(std::vector<std::string> args, std::string& out) {
  std::ostringstream stream;
  std::ostringstream err;
  args.insert(args.begin(), "trelm");
  const int code = RunApp(New(), base::Context::Background(), args, stream, err);
  out = stream.str();
  return code;
}

TEST(Tree, RunHelpShowsItsVisibleFlagsOnly) {
  std::string out;
  ASSERT_EQ(RunTrelm({"run", "--help"}, out), 0);
  for (const char* flag :
       {"--config value, -c value", "--tun value", "--tun-addr value", "--mtu value",
        "--china-domain value", "--china-cidr value", "--probe value", "--health-timeout value",
        "--test-timeout value", "--global, -g", "--listen-dns value", "--no-hijack",
        "--pf-reset value", "--help, -h"}) {
    EXPECT_THAT(out, HasSubstr("   " + std::string(flag) + " ")) << flag;
  }
  EXPECT_THAT(out, HasSubstr("(default: 20s)"));
  EXPECT_THAT(out, Not(HasSubstr("--brook")));
  EXPECT_THAT(out, Not(HasSubstr("start-failure-file")));
}

TEST(Tree, TheHelpListsTheCommandsThatExist) {
  std::string out;
  ASSERT_EQ(RunTrelm({"help"}, out), 0);
  // Every command built so far is hidden, so the help shows them rather than none.
  EXPECT_THAT(out, HasSubstr("COMMANDS:\n"
                             "   guardian   run the Guardian lifecycle daemon (the service macOS "
                             "launchd / linux systemd or procd runs)\n"
                             "   run        run in the foreground (for debugging, and used "
                             "internally by the service)\n"
                             "   debug-tun  create only the TUN adapter"));
  std::string bare;
  ASSERT_EQ(RunTrelm({}, bare), 0);
  EXPECT_EQ(bare, out);
  base::LogCapture log;
  EXPECT_EQ(RunTrelm({"nosuch"}, out), 1);
  EXPECT_THAT(log.Messages(), testing::ElementsAre("unknown command: nosuch"));
  EXPECT_EQ(RunTrelm({"--version"}, out), 0);
  EXPECT_EQ(out, "trelm version v0.5.21\n");
}

}  // namespace
}  // namespace trelm::cli
