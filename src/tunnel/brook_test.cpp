/*
 * Checks the command line, the start and the error relay of a brook tunnel without a real brook: a
 * shell script stands in for it, or a path that does not exist. The relay test follows the child's
 * lines to both places they reach, the runner's recent lines and the log.
 */
#include "tunnel/brook.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/log.h"

namespace trelm::tunnel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// %24 is an encoded dollar sign, so the password has two spellings: encoded in the link and
// decoded in the script's messages. Redaction has to catch both.
const std::string kLink = "brook://server?server=127.0.0.1%3A9999&password=pa%24%24word-42";

TEST(BrookArgsTest, HttpListenerAddsTwoArguments) {
  EXPECT_THAT(detail::brookArgs(kLink, "127.0.0.1:1080", ""),
              ElementsAre("connect", "-l", kLink, "--socks5", "127.0.0.1:1080"));
  EXPECT_THAT(detail::brookArgs(kLink, "127.0.0.1:1080", "127.0.0.1:8080"),
              ElementsAre("connect", "-l", kLink, "--socks5", "127.0.0.1:1080", "--http",
                          "127.0.0.1:8080"));
}

TEST(BrookFactoryTest, AStartFailureNamesTheStep) {
  auto runner = detail::brookFactory("/nonexistent/brook", kLink, "")("127.0.0.1:1");
  ASSERT_FALSE(runner);
  EXPECT_THAT(runner.error().message(), StartsWith("启动传输进程: "));
  EXPECT_THAT(runner.error().message(), Not(HasSubstr("pa%24%24word")));
}

// A brook that fails as the real one does on a bad link: it echoes its arguments and the
// password it was given on standard error, then exits.
TEST(BrookFactoryTest, RelaysTheChildsErrorsWithTheLinkRedacted) {
  base::TempDir dir;
  const std::string script = dir.Join("brook");
  // The single quotes keep the shell from replacing $$ with its process ID, so the decoded
  // password is printed literally; the double quotes let $* expand to the arguments.
  ASSERT_TRUE(base::WriteFileAtomic(script,
                                    "#!/bin/sh\n"
                                    "echo \"args: $*\" >&2\n"
                                    "echo 'auth: password pa$$word-42 refused' >&2\n"
                                    "echo 'auth: password pa$$word-42 refused' >&2\n"
                                    "exit 3\n"));
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);

  base::LogCapture capture;
  auto runner = detail::brookFactory(script, kLink, "127.0.0.1:8080")("127.0.0.1:1080");
  ASSERT_TRUE(runner) << runner.error().message();
  // The script exits with status 3, so Wait reports an error. Waiting first also means that the
  // error output is complete when it is read below.
  EXPECT_FALSE((*runner)->Wait());
  EXPECT_THAT((*runner)->RecentStderr(),
              ElementsAre("args: connect -l <redacted> --socks5 127.0.0.1:1080 --http "
                          "127.0.0.1:8080",
                          "auth: password <redacted> refused",
                          "auth: password <redacted> refused"));
  // The recent lines keep both equal lines, while the log folds the repeat into one line with its
  // count, here 1.
  EXPECT_THAT(capture.Messages(),
              ElementsAre("brook: args: connect -l <redacted> --socks5 127.0.0.1:1080 --http "
                          "127.0.0.1:8080",
                          "brook: auth: password <redacted> refused",
                          "brook: auth: password <redacted> refused [同一行重复 1 次已折叠]"));
  // Both spellings of the password end in this text, so one search covers them.
  EXPECT_THAT(capture.Text(), Not(HasSubstr("word-42")));
}

TEST(NewBrookTest, PicksALoopbackPortAndKeepsTheHttpAddress) {
  // The missing executable does no harm here, as building a tunnel starts no child.
  auto tunnel = NewBrook("/nonexistent/brook", kLink, "127.0.0.1:443", "127.0.0.1:8080");
  ASSERT_TRUE(tunnel) << tunnel.error().message();
  EXPECT_THAT((*tunnel)->SocksAddr(), StartsWith("127.0.0.1:"));
  EXPECT_NE((*tunnel)->SocksAddr(), "127.0.0.1:0");
  EXPECT_EQ((*tunnel)->HTTPAddr(), "127.0.0.1:8080");
  (*tunnel)->Discard();
}

}  // namespace
}  // namespace trelm::tunnel
