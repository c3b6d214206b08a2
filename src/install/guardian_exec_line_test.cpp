/*
 * Pins down which exec lines are accepted and the exact error text for those refused, so a change
 * to the checks or to the quoting shows up here. Two tests run tables of lines through the parser,
 * and the last one gives the unit writer a line that it must refuse.
 */
#include "install/guardian_exec_line.h"

#include <gtest/gtest.h>

namespace trelm::install {
namespace {

// Has to equal the path the parser builds from the runtime root, space included.
constexpr char kRuntime[] = "/Library/Application Support/trelm/runtime/current/trelm";
// Begins with the one space that must follow the executable.
constexpr char kTail[] = " guardian --config /etc/trelm/config.yaml --listen-dns 127.0.0.1:53";

TEST(ParseGuardianExecStartTest, AcceptsBothTrustedExecutablesWithTheGuardiansArguments) {
  struct Case {
    std::string line;
    std::string executable;
    std::string config;
  };
  // In the third case the first space ends the executable; the second space, the tab and the
  // trailing space then vanish in the split, which still gives five words.
  const Case cases[] = {
      {std::string("/usr/local/bin/trelm") + kTail, "/usr/local/bin/trelm",
       "/etc/trelm/config.yaml"},
      // The prefix match lets the runtime's path hold a space.
      {std::string(kRuntime) + kTail, kRuntime, "/etc/trelm/config.yaml"},
      {"/usr/local/bin/trelm  guardian\t--config  /c.yaml --listen-dns 127.0.0.1:53 ",
       "/usr/local/bin/trelm", "/c.yaml"},
  };
  for (const auto& c : cases) {
    auto parsed = parseGuardianExecStart(c.line);
    ASSERT_TRUE(parsed) << c.line << ": " << parsed.error().message();
    EXPECT_EQ(parsed->Executable, c.executable) << c.line;
    EXPECT_EQ(parsed->ConfigPath, c.config) << c.line;
  }
}

TEST(ParseGuardianExecStartTest, RefusesOtherArgumentsAndOtherExecutables) {
  struct Case {
    std::string line;
    std::string message;
  };
  // The name trelmx fails because no space follows the known path inside it. The bare executable
  // fails the same way, so it is reported as a wrong executable and not as missing arguments. In
  // the last case the newlines split words as spaces do, which makes rm a sixth word, and the
  // message shows them as \n.
  const Case cases[] = {
      {"/usr/local/bin/trelm guardian --config etc/c.yaml --listen-dns 127.0.0.1:53",
       "guardian ExecStart \"/usr/local/bin/trelm guardian --config etc/c.yaml --listen-dns "
       "127.0.0.1:53\" has unexpected arguments"},
      {"/usr/local/bin/trelm guardian --config /c.yaml --listen-dns 127.0.0.1:53 --debug",
       "guardian ExecStart \"/usr/local/bin/trelm guardian --config /c.yaml --listen-dns "
       "127.0.0.1:53 --debug\" has unexpected arguments"},
      {"/usr/local/bin/trelm guardian --config /c.yaml --listen-dns 0.0.0.0:53",
       "guardian ExecStart \"/usr/local/bin/trelm guardian --config /c.yaml --listen-dns "
       "0.0.0.0:53\" has unexpected arguments"},
      {"/usr/local/bin/trelm core --config /c.yaml --listen-dns 127.0.0.1:53",
       "guardian ExecStart \"/usr/local/bin/trelm core --config /c.yaml --listen-dns "
       "127.0.0.1:53\" has unexpected arguments"},
      {"/tmp/trelm guardian --config /c.yaml --listen-dns 127.0.0.1:53",
       "guardian ExecStart \"/tmp/trelm guardian --config /c.yaml --listen-dns 127.0.0.1:53\" "
       "does not start with a trusted trelm executable"},
      {"/usr/local/bin/trelmx guardian --config /c.yaml --listen-dns 127.0.0.1:53",
       "guardian ExecStart \"/usr/local/bin/trelmx guardian --config /c.yaml --listen-dns "
       "127.0.0.1:53\" does not start with a trusted trelm executable"},
      {"/usr/local/bin/trelm", "guardian ExecStart \"/usr/local/bin/trelm\" does not start with "
                               "a trusted trelm executable"},
      {"/usr/local/bin/trelm guardian --config /c.yaml\n--listen-dns 127.0.0.1:53\nrm",
       "guardian ExecStart \"/usr/local/bin/trelm guardian --config /c.yaml\\n--listen-dns "
       "127.0.0.1:53\\nrm\" has unexpected arguments"},
  };
  for (const auto& c : cases) {
    auto parsed = parseGuardianExecStart(c.line);
    // Ends the test before error() is read from a result that holds a value.
    ASSERT_FALSE(parsed) << c.line;
    EXPECT_EQ(parsed.error().message(), c.message);
  }
}

TEST(WriteUnitTest, ARefusedLineFailsBeforeAnythingIsWritten) {
  // No known executable starts this line, so WriteUnit returns the parser's error before it
  // reaches the writer.
  auto written = WriteUnit("/bin/sh -c id");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(),
            "guardian ExecStart \"/bin/sh -c id\" does not start with a trusted trelm executable");
}

}  // namespace
}  // namespace trelm::install
