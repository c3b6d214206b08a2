/*
 * Runs real shell scripts as router mode hooks and checks which ones are trusted, what they are
 * given, what is logged and when they are stopped. The fixture builds a directory and a hook in
 * it, the runner is called on that path, and the captured log lines serve as the main evidence.
 * The tests have to run as root, because files made here must count as root's and some cases give
 * them away with chown. The output tail is also tested by itself, without a process.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "guardian/routerhook/output_tail.h"
#include "guardian/routerhook/runner.h"
#include "guardian/routerhook/trust.h"

namespace trelm::guardian {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class HookDir : public ::testing::Test {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/routerhook-test-XXXXXX";
    // mkdtemp makes the directory with mode 0700; the chmod below opens it to 0755, the ordinary
    // case the tests start from.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0755);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The mode is set by chmod after writing, because the umask would otherwise take away the group
  // and other write bits that some cases need.
  std::string Write(const std::string& name, const std::string& script, mode_t mode = 0755) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
    ::chmod(path.c_str(), mode);
    return path;
  }
  std::string Hook(const std::string& script, mode_t mode = 0755) {
    return Write("router-mode-hook", script, mode);
  }
  // Picks out the runner's own lines; empty text means that it logged nothing about a hook.
  std::string HookLines(const base::LogCapture& log) const {
    std::string lines;
    for (const std::string& line : log.Lines()) {
      if (line.find("guardian_router_mode_hook") != std::string::npos) lines += line + "\n";
    }
    return lines;
  }

  std::string dir_;
};

// A case breaks a single condition of an otherwise trusted hook, so a wrong verdict points at one
// rule. The verdict is checked directly and again through the runner, which must treat a refused
// hook as if there were none: ErrNoRouterHook and no log line.
TEST_F(HookDir, TrustChecksRefuseEveryLooseHookAndRunNone) {
  struct Case {
    const char* name;
    std::function<std::string(HookDir&)> make;  // returns the hook path to check
    bool trusted;
  };
  const std::vector<Case> cases = {
      {"root's 0755 hook in a 0755 directory", [](HookDir& d) { return d.Hook("exit 0"); }, true},
      {"mode 0700", [](HookDir& d) { return d.Hook("exit 0", 0700); }, true},
      {"group-writable 0775", [](HookDir& d) { return d.Hook("exit 0", 0775); }, false},
      {"other-writable 0757", [](HookDir& d) { return d.Hook("exit 0", 0757); }, false},
      {"owned by another user",
       [](HookDir& d) {
         auto p = d.Hook("exit 0");
         EXPECT_EQ(::chown(p.c_str(), 1234, 0), 0);
         return p;
       },
       false},
      {"symbolic link to a trusted file",
       [](HookDir& d) {
         // The target would pass by itself, so only the link can be the reason for the refusal.
         auto target = d.Write("real-hook", "exit 0");
         fs::create_symlink(target, d.dir_ + "/router-mode-hook");
         return d.dir_ + "/router-mode-hook";
       },
       false},
      {"a directory",
       [](HookDir& d) {
         fs::create_directory(d.dir_ + "/router-mode-hook");
         return d.dir_ + "/router-mode-hook";
       },
       false},
      {"a pipe",
       [](HookDir& d) {
         // Mode 0700 and root as owner leave the file type as the only fault.
         EXPECT_EQ(::mkfifo((d.dir_ + "/router-mode-hook").c_str(), 0700), 0);
         return d.dir_ + "/router-mode-hook";
       },
       false},
      {"missing", [](HookDir& d) { return d.dir_ + "/router-mode-hook"; }, false},
      {"directory writable by its group",
       [](HookDir& d) {
         auto p = d.Hook("exit 0");
         ::chmod(d.dir_.c_str(), 0775);
         return p;
       },
       false},
      {"directory writable by others",
       [](HookDir& d) {
         auto p = d.Hook("exit 0");
         ::chmod(d.dir_.c_str(), 0757);
         return p;
       },
       false},
      {"directory owned by another user",
       [](HookDir& d) {
         auto p = d.Hook("exit 0");
         EXPECT_EQ(::chown(d.dir_.c_str(), 1234, 0), 0);
         return p;
       },
       false},
      {"directory reached through a symbolic link",
       [](HookDir& d) {
         // The hook and its real directory are both fine; only the path taken to them differs.
         d.Hook("exit 0");
         fs::create_symlink(d.dir_, d.dir_ + "-link");
         return d.dir_ + "-link/router-mode-hook";
       },
       false},
  };
  for (const Case& c : cases) {
    // Starts over with an empty directory, so neither files nor modes carry over from the case
    // before.
    TearDown();
    SetUp();
    const std::string hook = c.make(*this);
    EXPECT_EQ(RouterModeHookTrusted(hook), c.trusted) << c.name;
    base::LogCapture log;
    auto ran = RunRouterHook(base::Context::Background(), hook, {.args = {"converge"}});
    if (c.trusted) {
      EXPECT_TRUE(ran) << c.name;
      EXPECT_THAT(HookLines(log), HasSubstr("action=converge outcome=\"ok\"")) << c.name;
    } else {
      ASSERT_FALSE(ran) << c.name;
      EXPECT_TRUE(base::Is(ran.error(), ErrNoRouterHook)) << c.name;
      EXPECT_EQ(HookLines(log), "") << c.name;
    }
    // Undoes the case that gave the directory away.
    EXPECT_EQ(::chown(dir_.c_str(), 0, 0), 0);
    // The link lies beside the directory, not in it, so TearDown would leave it behind.
    fs::remove(dir_ + "-link");
  }
}

// Mode 0644 passes the trust checks, as nobody else can write the file, so the failure comes from
// starting it. Unlike a refused hook it is logged.
TEST_F(HookDir, ATrustedHookWithoutExecutePermissionFailsAndIsLogged) {
  const std::string hook = Hook("exit 0", 0644);
  base::LogCapture log;
  auto ran = RunRouterHook(base::Context::Background(), hook, {.args = {"converge"}});
  EXPECT_FALSE(ran);
  EXPECT_THAT(HookLines(log), HasSubstr("outcome=\"failed: "));
}

TEST_F(HookDir, ArgumentsAsGivenAndTheSecretOnlyOnStandardInput) {
  const std::string hook =
      Hook("read code; echo \"args=$# first=$1 code=$code\"; cat /proc/$$/cmdline | tr '\\0' ' '");
  base::LogCapture log;
  ASSERT_TRUE(RunRouterHook(base::Context::Background(), hook,
                            {.args = {"pair-show"}, .input = "042917\n"}));
  const std::string line = HookLines(log);
  EXPECT_THAT(line, HasSubstr("args=1 first=pair-show code=042917"));
  EXPECT_THAT(line, HasSubstr(hook + " pair-show"));
  // The code rightly appears earlier in the line, in the script's echo, so the search starts at
  // the command line.
  EXPECT_EQ(line.find("042917", line.find(hook + " pair-show")), std::string::npos)
      << "the code must not be on the hook's command line: " << line;
}

TEST_F(HookDir, AHookWithoutInputReadsTheNullDevice) {
  // On the null device read meets the end of input at once and fails, so the script neither hangs
  // nor takes the caller's input.
  const std::string hook = Hook("if read x; then echo got-input; else echo no-input; fi");
  base::LogCapture log;
  ASSERT_TRUE(RunRouterHook(base::Context::Background(), hook, {.args = {"pair-clear"}}));
  EXPECT_THAT(HookLines(log), HasSubstr("output=\"no-input\""));
}

TEST_F(HookDir, ExitStatusAndCombinedOutputAreLogged) {
  const std::string hook = Hook("echo out; echo err >&2; exit 3");
  base::LogCapture log;
  // Only the first argument is logged as the action; the output below joins both streams.
  auto ran = RunRouterHook(base::Context::Background(), hook, {.args = {"pair-done", "Ann's"}});
  EXPECT_FALSE(ran);
  EXPECT_THAT(HookLines(log), HasSubstr("action=pair-done outcome=\"failed: exit status 3\" "
                                        "elapsed="));
  EXPECT_THAT(HookLines(log), HasSubstr("output=\"out\\nerr\""));
}

TEST_F(HookDir, ALongOutputIsLoggedAsItsLast400Bytes) {
  // Two spaces, 600 a, 400 b and two newlines: trimmed, that is 1000 bytes, of which the last 400
  // are the b's.
  const std::string hook = Hook("printf '  '; head -c 600 /dev/zero | tr '\\0' a; "
                                "head -c 400 /dev/zero | tr '\\0' b; printf '\\n\\n'");
  base::LogCapture log;
  ASSERT_TRUE(RunRouterHook(base::Context::Background(), hook, {.args = {"converge"}}));
  EXPECT_THAT(HookLines(log), HasSubstr("output=\"…" + std::string(400, 'b') + "\""));
}

// The cases sit on the edges: 400 bytes pass whole, while 401 lose the leading y and gain the
// ellipsis. For "a", 500 spaces and "b" the last 400 bytes are 399 spaces and the b. Leading
// spaces never count, however many there are.
TEST(HookOutputTail, TrimsBothEndsAndKeepsTheLast400Bytes) {
  const struct {
    const char* name;
    std::vector<std::string> pieces;
    std::string want;
  } cases[] = {
      {"empty", {}, ""},
      {"spaces only", {" \n\t ", "  "}, ""},
      {"trimmed", {"  hello ", "world \n"}, "hello world"},
      {"exactly 400", {std::string(400, 'x')}, std::string(400, 'x')},
      {"401", {"y" + std::string(400, 'x')}, "…" + std::string(400, 'x')},
      {"1000 in pieces", {std::string(600, 'a'), std::string(399, 'b'), "c\n"},
       "…" + std::string(399, 'b') + "c"},
      {"inner spaces kept across pieces", {"a", std::string(500, ' '), "b"},
       "…" + std::string(399, ' ') + "b"},
      {"a flood of spaces before a short word", {std::string(100000, ' '), "ok", "\n\n"}, "ok"},
  };
  for (const auto& c : cases) {
    OutputTail tail;
    for (const std::string& p : c.pieces) tail.Append(p);
    EXPECT_EQ(tail.Text(), c.want) << c.name;
  }
}

TEST_F(HookDir, AHookRunningPast20SecondsIsKilledAtTheLimit) {
  // exec puts sleep in the shell's place, so the kill hits it directly and no child is left
  // holding the output open.
  const std::string hook = Hook("echo started; exec sleep 60");
  base::ManualClock clock;
  base::LogCapture log;
  auto run = std::async(std::launch::async, [&] {
    return RunRouterHook(base::Context::Background(clock), hook, {.args = {"converge"}});
  });
  // The runner must have armed its limit first, or the clock would move on before the timer
  // exists.
  ASSERT_TRUE(clock.WaitForPending(1));
  clock.Advance(kRouterModeHookTimeout - std::chrono::milliseconds(1));
  // With the clock 1 ms short of the limit, 300 ms of real time must pass without an end.
  EXPECT_EQ(run.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
      << "killed before 20 s";
  clock.Advance(std::chrono::milliseconds(1));
  ASSERT_EQ(run.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto ran = run.get();
  EXPECT_FALSE(ran);
  EXPECT_THAT(HookLines(log), HasSubstr("outcome=\"failed: signal: killed\""));
  EXPECT_THAT(HookLines(log), HasSubstr("output=\"started\""));
}

TEST_F(HookDir, AChildHoldingTheOutputOpenDelaysTheReturnByAtMostOneSecond) {
  // The background sleep inherits the output, so its end would come only after 5 s. The runner
  // stops waiting about one second after the parent's exit and still counts the hook as
  // successful.
  const std::string hook = Hook("sleep 5 & echo parent-done");
  base::LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(RunRouterHook(base::Context::Background(), hook, {.args = {"converge"}}));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::milliseconds(2500));
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_THAT(HookLines(log), HasSubstr("output=\"parent-done\""));
}

TEST_F(HookDir, TheManagersHookExistsOnlyInRouterModeWithAConfigurationPath) {
  // Without router mode or without a path the result is an empty function, which callers can test
  // before calling.
  EXPECT_FALSE(RouterModeHookFrom(dir_ + "/config.yaml", false));
  EXPECT_FALSE(RouterModeHookFrom("", true));
  auto hook = RouterModeHookFrom(dir_ + "/config.yaml", true);
  ASSERT_TRUE(hook);
  // Written after the function was made, so the hook is looked up when it is called. It sits next
  // to the configuration file.
  Hook("echo \"$@\" > " + dir_ + "/ran");
  hook(base::Context::Background(), "converge");
  std::string got;
  std::getline(std::ifstream(dir_ + "/ran"), got);
  EXPECT_EQ(got, "converge");
  EXPECT_EQ(RouterHookPath("/etc/trelm/config.yaml"), "/etc/trelm/router-mode-hook");
}

}  // namespace
}  // namespace trelm::guardian
