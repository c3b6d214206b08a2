// The self-run wrapper over real child programs: what a child prints and how it ends decide
// the record, and a child still running at the limit is killed with its whole group.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.h"
#include "mcp/self_run.h"

namespace trelm::mcp {
namespace {

// Gives each test a temporary directory of its own, where it writes small shell scripts to run as
// the child. The directory and everything in it are removed afterwards.
class SelfRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array and not a string literal, because mkdtemp replaces the X characters in
    // place with the name it created.
    char pattern[] = "/tmp/trelm-selfrun-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A program that runs `body` with /bin/sh.
  std::string Program(const std::string& body) {
    // The counter gives every script a new name, so a test that loops over cases never rewrites an
    // earlier program.
    const std::string path = dir_ + "/child" + std::to_string(++count_);
    // The stream is a temporary and closes at the end of this statement. The script is then
    // complete, and no longer open for writing when it is started, which Linux would refuse with
    // "text file busy".
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }

  // The scripts ignore the two fixed arguments; they are there so that the recorded command line
  // can be checked.
  JSONCommandOut Run(const std::string& body, std::chrono::nanoseconds limit = kSelfRunLimit) {
    return runTRELMJSONCommand(base::Context::Background(),
                               SelfRun{.executable = Program(body), .limit = limit},
                               {"inspect", "--json"});
  }

  std::string dir_;
  int count_ = 0;
};

TEST_F(SelfRunTest, WhatTheChildPrintsAndHowItEndsDecideTheRecord) {
  struct Case {
    const char* body;
    bool ok;
    bool has_json;
    std::string error;
    std::string hint;
  };
  const std::string cli_hint(kCLIHint);
  // Covers each way through the judgement. A failing exit beats "ok":true yet keeps the JSON, a
  // non-boolean "ok" is ignored, and an object printed on error output is read like any other.
  // JSON that is not an object hides the exit status, while plain text is followed by it on a new
  // line. The hint appears only where no object was read.
  const Case cases[] = {
      {R"(echo '{"ok":true,"risk":"low"}'; exit 1)", false, true, "exit status 1", ""},
      {R"(echo '{"ok":false}')", false, true, "", ""},
      {R"(echo '{"ok":"yes","n":1}')", true, true, "", ""},
      {R"(echo '  {"risk":"high"}  ' >&2)", true, true, "", ""},
      {R"(echo '[1,2]')", false, false, "json: cannot unmarshal array into an object", cli_hint},
      {R"(echo '"text"'; exit 2)", false, false, "json: cannot unmarshal string into an object",
       cli_hint},
      {R"(echo '  a line of text  ')", false, false, "a line of text", cli_hint},
      {R"(echo 'trelm leak-check is not available in this build'; exit 69)", false, false,
       "trelm leak-check is not available in this build\nexit status 69", cli_hint},
      {R"(exit 4)", false, false, "exit status 4", cli_hint},
  };
  for (const Case& c : cases) {
    const JSONCommandOut out = Run(c.body);
    EXPECT_EQ(out.ok, c.ok) << c.body;
    EXPECT_EQ(out.json.has_value(), c.has_json) << c.body;
    EXPECT_EQ(out.error, c.error) << c.body;
    EXPECT_EQ(out.hint, c.hint) << c.body;
    // The executable and the two arguments. It is an assertion because the next line indexes into
    // the list.
    ASSERT_EQ(out.command.size(), 3u);
    EXPECT_EQ(out.command[1], "inspect");
  }
}

// The members come back sorted as a, b, ok although the child printed "ok" first: the parsed
// document orders its keys, and the printed order is not kept.
TEST_F(SelfRunTest, TheObjectIsKeptMemberForMember) {
  const JSONCommandOut out = Run(R"(echo '{"ok":true,"b":[1,{"c":null}],"a":"x"}')");
  ASSERT_TRUE(out.json.has_value());
  ASSERT_EQ(out.json->members().size(), 3u);
  EXPECT_EQ(out.json->members()[0].key, "a");
  EXPECT_EQ(out.json->members()[1].key, "b");
  EXPECT_EQ(out.json->members()[2].key, "ok");
}

// The shell starts a long sleep in the background, records its process id and waits, so both are
// alive at the 300 ms limit. Killing the shell alone would leave the sleep running, which is what
// the second half of the test looks for.
TEST_F(SelfRunTest, AChildStillRunningAtTheLimitIsKilledWithItsGroup) {
  const std::string pidfile = dir_ + "/grandchild.pid";
  const auto start = std::chrono::steady_clock::now();
  const JSONCommandOut out =
      Run("sleep 30 & echo $! > " + pidfile + "; echo started; wait", std::chrono::milliseconds(300));
  // Five seconds leaves a slow machine ample room above 300 ms, yet is far below the 30 seconds
  // the sleep would take by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(out.ok);
  // Output printed before the kill is kept and stands in front of the signal text.
  EXPECT_NE(out.error.find("started"), std::string::npos) << out.error;
  EXPECT_NE(out.error.find("signal: killed"), std::string::npos) << out.error;
  const auto pid_text = base::ReadFile(pidfile);
  ASSERT_TRUE(pid_text);
  const pid_t grandchild = std::atoi(pid_text->c_str());
  // atoi gives 0 for text that is not a number, and that would make the lookup below meaningless.
  ASSERT_GT(grandchild, 0);
  // Gone, or a zombie waiting for its new parent to reap it: either way it no longer runs.
  bool running = true;
  // The kill may take a moment to show, so this looks up to 50 times, 20 ms apart, for about one
  // second in all.
  for (int i = 0; i < 50 && running; ++i) {
    const auto stat = base::ReadFile("/proc/" + std::to_string(grandchild) + "/stat");
    // The state letter follows the program name in parentheses, so ") Z" marks a zombie. A stat
    // file that can no longer be read means the process is gone.
    running = stat && stat->find(") Z") == std::string::npos;
    if (running) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(running);
}

// The failure stored in SelfRun becomes the record's error, with the hint about an installed
// binary in place of the one about the CLI.
TEST_F(SelfRunTest, WithoutAnExecutableNothingStarts) {
  const JSONCommandOut out = runTRELMJSONCommand(
      base::Context::Background(),
      SelfRun{.executable = base::Fail(base::Error("cannot find executable path"))},
      {"status", "--json"});
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.command, (std::vector<std::string>{"trelm", "status", "--json"}));
  EXPECT_EQ(out.error, "cannot find executable path");
  EXPECT_EQ(out.hint, kInstalledHint);
}

// Checks that an absolute path is returned untouched, that a leading "./" is dropped, that a space
// in the directory needs no quoting, and that the root gets no double slash.
TEST(AbsoluteExecutableTest, ARelativePathIsJoinedToTheWorkingDirectory) {
  const base::Result<std::string> cwd = std::string("/home/a b");
  EXPECT_EQ(AbsoluteExecutable("/usr/local/bin/trelm", cwd).value(), "/usr/local/bin/trelm");
  EXPECT_EQ(AbsoluteExecutable("./trelm", cwd).value(), "/home/a b/trelm");
  EXPECT_EQ(AbsoluteExecutable("build/trelm", std::string("/")).value(), "/build/trelm");
  EXPECT_EQ(AbsoluteExecutable(std::nullopt, cwd).error().message(), "cannot find executable path");
  // A relative path cannot be resolved without the directory, so that directory's own error is
  // returned without added text.
  EXPECT_EQ(AbsoluteExecutable("trelm", base::Fail(base::Error("getwd: gone"))).error().message(),
            "getwd: gone");
}

}  // namespace
}  // namespace trelm::mcp
