/*
 * Runs the whole command tree inside the test process and checks what a user would meet: help
 * text, exit status, printed output and logged errors. Most cases go through RunTrelmInProcess,
 * which captures both streams and the log, and compare the exact refusal. One test walks the
 * Command structures directly instead of running them. Several expected messages depend on the
 * platform the test is built for.
 */
#include "cli/tree.h"

#include "cli/testing/run_in_process.h"

#include <cstdlib>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/log.h"
#include "trelmlink/code.h"

namespace trelm::cli {
namespace {

// Builds a new tree for each run, so no state is carried from one command line to the next through
// the App.
InProcessRun RunTrelmInProcess(std::vector<std::string> args) { return RunInProcess(New(), std::move(args)); }

using testing::HasSubstr;
using testing::Not;

// For tests that need only the exit status and standard output; what goes to the error stream is
// dropped.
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
    // The spaces on both sides pin the whole flag column: "--tun value" must stand there by itself
    // and cannot be satisfied by the line of "--tun-addr value".
    EXPECT_THAT(out, HasSubstr("   " + std::string(flag) + " ")) << flag;
  }
  EXPECT_THAT(out, HasSubstr("(default: 20s)"));
  // These two must stay out of the help text.
  EXPECT_THAT(out, Not(HasSubstr("--brook")));
  EXPECT_THAT(out, Not(HasSubstr("start-failure-file")));
}

TEST(Tree, TheBareProgramPrintsTheHelpAndAStrayWordFailsAfterIt) {
  const InProcessRun bare = RunTrelmInProcess({});
  EXPECT_EQ(bare.code, 0);
  // The expected text is rendered from the tree itself, so adding a command does not break this
  // check.
  EXPECT_EQ(bare.out, AppHelp(New()));
  const InProcessRun stray = RunTrelmInProcess({"nosuch"});
  EXPECT_EQ(stray.code, 1);
  // A stray word still prints the full help on standard output; the failure shows in the exit
  // status and the log.
  EXPECT_EQ(stray.out, bare.out);
  EXPECT_THAT(stray.logged, testing::ElementsAre("unknown command: nosuch"));
  // This holds when the build sets no commit, since BuildVersion would otherwise add the commit
  // and date in brackets.
  EXPECT_EQ(RunTrelmInProcess({"--version"}).out, "trelm version v0.5.21\n");
  EXPECT_EQ(VersionText("v0.5.21", "abc123", "2026-12-01"), "v0.5.21 (abc123, 2026-12-01)");
  EXPECT_EQ(VersionText("v0.5.21", "unknown", "2026-12-01"), "v0.5.21");
}

TEST(Tree, HiddenCommandsStayOutOfTheHelpButRun) {
  const std::string help = AppHelp(New());
  for (const char* hidden : {"guardian", "run", "debug-tun", "phone-link", "invite", "serve",
                             "leakcheck-helper", "darwin-plan", "router-plan", "app-install"}) {
    // Hidden names are looked for at two indents, three and five spaces. The line break before and
    // the space after make it a match on the entry's own word, so "run" inside a description or a
    // longer name does not count.
    EXPECT_THAT(help, Not(HasSubstr("\n   " + std::string(hidden) + " "))) << hidden;
    EXPECT_THAT(help, Not(HasSubstr("\n     " + std::string(hidden) + " "))) << hidden;
  }
  // The retired "dns on" takes any words and flags without a parse error.
  const InProcessRun on = RunTrelmInProcess({"dns", "on", "--whatever", "x", "-y"});
  EXPECT_EQ(on.code, 1);
  EXPECT_THAT(on.logged,
              testing::ElementsAre("trelm dns on is retired: trelm takes over system DNS itself "
                                   "while protection is on. Turn protection on with trelm up"));
}

// A deployment target that ssh would read as an option, or none at all, is refused before any
// process starts.
TEST(Tree, ADeployTargetThatLooksLikeAnOptionIsAUsageError) {
  // The "--" in the first case ends the flags, so the option-like text arrives as the target
  // itself. In the second it follows a valid target, and the last two give a blank target and
  // none.
  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
           {"server", "deploy", "--", "-oProxyCommand=touch /tmp/x"},
           {"server", "deploy", "root@host", "-oProxyCommand=touch /tmp/x"},
           {"server", "deploy", " "},
           {"server", "deploy"}}) {
    const InProcessRun ran = RunTrelmInProcess(words);
    EXPECT_EQ(ran.code, 1) << words.back();
    // Exactly one message is expected, and the assertion also guards the index on the next line.
    ASSERT_EQ(ran.logged.size(), 1u) << words.back();
    // Either refusal will do: the command's usage line, or the parser rejecting the text as a
    // flag.
    EXPECT_THAT(ran.logged[0], testing::AnyOf(testing::StartsWith("usage: trelm server deploy <user@host>"),
                                              testing::StartsWith("unknown flag -oProxyCommand")))
        << words.back();
  }
}

// Commands whose usage line names no arguments may still take words: they reach their action,
// never the stray-word refusal. (The rule edits, which also do, are run end to end against a
// Guardian of their own.)
TEST(Tree, CommandsThatTakeWordsGetThem) {
  // The name reaches the report reader, which finds no such report.
  const InProcessRun show = RunTrelmInProcess({"reports", "show", "r1"});
  EXPECT_EQ(show.code, 1);
  EXPECT_THAT(show.logged, testing::ElementsAre(testing::HasSubstr("/var/lib/trelm/reports/r1")));
  const InProcessRun preset = RunTrelmInProcess({"preset", "show", "zoom"});
  EXPECT_EQ(preset.code, 1);
  // The name quoted in the message proves that "zoom" got through to the action.
  EXPECT_THAT(preset.logged, testing::ElementsAre(testing::StartsWith("unknown preset \"zoom\"")));
  const InProcessRun panel = RunTrelmInProcess({"panel", "rules"});
  EXPECT_EQ(panel.code, 1);
  // This refusal is written to the error stream, not to the log, unlike the two above.
  EXPECT_EQ(panel.err,
            "trelm panel is for Linux desktops; on macOS the same panel opens from the trelm menu "
            "bar app\n");
}

// Help that shows arguments and a parser that refuses them would contradict each other.
TEST(Tree, EveryCommandWhoseHelpNamesArgumentsTakesThem) {
  std::vector<std::string> refused;
  // A lambda cannot name itself, so walk receives itself as self to go down into subcommands. The
  // prefix grows on the way, which makes a failure list full paths such as "trelm server deploy".
  const auto walk = [&refused](const auto& self, const std::vector<Command>& commands,
                               const std::string& prefix) -> void {
    for (const Command& command : commands) {
      const std::string name = prefix + " " + command.word;
      // The rule runs one way: a command that shows arguments must accept any words, while one
      // that accepts words without showing them passes.
      if (!command.args.empty() && command.arguments != Arguments::kAny) refused.push_back(name);
      self(self, command.subcommands, name);
    }
  };
  walk(walk, New().commands, "trelm");
  // Offenders are collected first and compared once, so a failure names all of them together.
  EXPECT_THAT(refused, testing::IsEmpty());
}

TEST(Tree, AGroupRefusesAWordThatNamesNoneOfItsCommands) {
  const InProcessRun ran = RunTrelmInProcess({"direct", "bogus"});
  EXPECT_EQ(ran.code, 1);
  EXPECT_THAT(ran.logged,
              testing::ElementsAre("trelm direct has no command \"bogus\" (its commands: ls, "
                                   "add, rm; see trelm direct --help)"));
  // Unlike a stray word at the top level, one inside a group does not print help on standard
  // output.
  EXPECT_EQ(ran.out, "");
}

TEST(Tree, PlatformStubsAndPlatformFlags) {
  // The messages expected in this test are those of a platform that is neither Windows nor Linux.
  const InProcessRun tray = RunTrelmInProcess({"tray"});
  EXPECT_EQ(tray.code, 1);
  EXPECT_THAT(tray.logged, testing::ElementsAre("trelm tray is only supported on Windows"));
  const InProcessRun autostart = RunTrelmInProcess({"autostart", "on", "--tray-only"});
  // Seeing the platform message, and not a flag error, shows that --tray-only was accepted by the
  // parser.
  EXPECT_THAT(autostart.logged,
              testing::ElementsAre("trelm autostart is only supported on Windows for now"));
  // The router flags exist in the Linux set only.
  const InProcessRun router = RunTrelmInProcess({"setup", "--router", "trelm://x"});
  EXPECT_EQ(router.code, 1);
  EXPECT_THAT(router.logged, testing::ElementsAre("flag provided but not defined: -router"));
}

// The first-run commands refuse what they cannot use before anything is probed or written.
TEST(Tree, FirstRunCommandsCheckTheirArguments) {
  // The folder starts empty, so config.yaml exists later only if a command wrote it.
  base::TempDir dir;
  const std::string config = dir.Join("config.yaml");
  const std::string ss = "ss://YWVzLTI1Ni1nY206cGFzcw@203.0.113.5:8388";
  // Each row is a command line without the program name and the one message it must log, compared
  // in full. The setup rows separate near neighbours: a flag after the link gets its own advice,
  // while a second link is counted as an extra argument.
  const struct {
    std::vector<std::string> words;
    std::string logged;
  } refusals[] = {
      {{"setup"}, "usage: sudo trelm setup <client-link>"},
      {{"setup", "-c", config, "trelm://x", "--udp", "y"},
       "--udp was written after the link, so it would be silently ignored (flags must come before the link).\n"
       "Write it like this: sudo trelm setup --udp '<value>' '<link>'"},
      {{"setup", "-c", config, ss, ss},
       "trelm setup takes exactly one link, but 1 extra argument(s) were given; flags, if any, must come before the "
       "link"},
      {{"setup", "-c", config, "example.com:443"}, "not a supported client link"},
      {{"setup", "-c", config, "--udp", "example.com:443", ss}, "the --udp link is not valid: not a supported client link"},
      {{"probe"}, "usage: trelm probe <client-link>"},
      {{"probe", "example.com:443"}, "not a supported client link"},
      {{"trelmlink"},
       "usage: trelm trelmlink <link> [link2 ...] (brook:// or vless://; more than one makes a failover bundle)"},
      {{"trelmlink", ss, "example.com:443"}, "unsupported link (only brook/vless/hysteria2/trojan/ss/vmess): example.com:443"},
  };
  for (const auto& c : refusals) {
    // The trace shows the command and its number of words, such as "setup 5" for the row with two
    // links.
    SCOPED_TRACE(c.words[0] + " " + std::to_string(c.words.size()));
    const InProcessRun ran = RunTrelmInProcess(c.words);
    EXPECT_EQ(ran.code, 1);
    EXPECT_THAT(ran.logged, testing::ElementsAre(c.logged));
    // A refused command must leave no configuration behind; reading the file has to fail after
    // every row.
    EXPECT_FALSE(base::ReadFile(config)) << "nothing is written";
  }
  const InProcessRun packed = RunTrelmInProcess({"trelmlink", ss, "trojan://pw@203.0.113.6:443"});
  EXPECT_EQ(packed.code, 0);
  // The output is compared with a direct call of the encoder, so the command must keep the links
  // in the order given and add just a line break.
  EXPECT_EQ(packed.out, trelmlink::EncodeMulti({ss, "trojan://pw@203.0.113.6:443"}) + "\n");
}

// "--json=false" is false: the status text, not the JSON document, is asked for.
TEST(Tree, ABooleanFlagTakesTheValueWrittenAfterIt) {
  // Pointing the variable at a path that does not exist keeps a Core running on the test machine
  // from answering. It is removed at the end because the environment is shared by every test in
  // the process.
  const char* sockets = "TRELM_STATUS_SOCKET";
  ::setenv(sockets, "/nonexistent/core.sock", 1);
  // Neither socket answers here: JSON fails through the logger, text prints its panel.
  const InProcessRun text = RunTrelmInProcess({"status", "--json=false"});
  EXPECT_THAT(text.out, HasSubstr("trelm is not running."));
  const InProcessRun json = RunTrelmInProcess({"status", "--json=true"});
  // Only the absence of the panel text is checked, which is enough to tell that "=true" chose the
  // other form.
  EXPECT_THAT(json.out, Not(HasSubstr("trelm is not running.")));
  ::unsetenv(sockets);
}

}  // namespace
}  // namespace trelm::cli
