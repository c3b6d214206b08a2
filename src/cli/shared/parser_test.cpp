/*
 * Runs the parser end to end through RunApp and compares exit codes, output and log messages with
 * expected texts. RunWith puts the program name before the arguments and collects the results in a
 * Ran. Fixture builds a command tree whose recording action writes the values it was given into
 * `seen`, so a test can tell both what was parsed and whether that action was reached. Two tests
 * build a small App of their own, for an exit-code message and for a tree of hidden commands only.
 * The table tests create a new Fixture per row, because `seen` keeps its text between runs.
 */
#include "cli/shared/parser.h"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "base/strings.h"
#include "cli/shared/version.h"

namespace trelm::cli {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

// The log is kept apart from `err` because the two error paths differ: an ordinary error goes
// through the logger, an ExitCode message straight to the error stream.
struct Ran {
  int code = -1;
  std::string out;
  std::string err;
  std::vector<std::string> logged;
};

// The log capture is created before RunApp so that it is in place when errors are logged. `args`
// is taken by value because the program name is inserted as argv[0]; tests list only what follows
// it.
Ran RunWith(const App& app, std::vector<std::string> args) {
  base::LogCapture log;
  std::ostringstream out;
  std::ostringstream err;
  args.insert(args.begin(), "trelm");
  Ran ran;
  ran.code = RunApp(app, base::Context::Background(), args, out, err);
  ran.out = out.str();
  ran.err = err.str();
  ran.logged = log.Messages();
  return ran;
}

// A tree shaped like the real one: categories, hidden commands and flags, one-letter aliases.
struct Fixture {
  App app;
  // Stays empty until a command whose action is `record` runs. The `fails` and `exits` actions do
  // not write it.
  std::string seen;

  Fixture() {
    // The lambda holds `this`, and the commands in `app` hold copies of it, so the Fixture must
    // stay where it was built for as long as `app` is used.
    auto record = [this](Invocation& inv) -> base::Status {
      // Asks for the same names whatever the command declares. The expected strings in FlagValues
      // show what an undeclared name reads as: empty text, 0, 0s, false or an empty list.
      seen = fmt::format("config={} tun={} mtu={} timeout={} global={} list={} args={}",
                         inv.String("config"), inv.String("tun"), inv.Uint("mtu"),
                         base::FormatDuration(inv.Duration("test-timeout")), inv.Bool("global"),
                         base::JoinStrings(inv.StringList("bypass"), ","),
                         base::JoinStrings(inv.Args(), ","));
      return base::Ok();
    };
    // Mixes flag types with and without defaults, aliases and usage texts, because the help test
    // checks how each combination is printed. `mtu` has a default but no usage, `test-timeout` the
    // reverse, and `brook` must not appear at all.
    Command run{
        .word = "run",
        .usage = "run in the foreground",
        .hidden = true,
        .flags = {{.name = "config", .aliases = {"c"}, .default_value = "/etc/trelm/config.yaml",
                   .usage = "config file path"},
                  {.name = "tun", .default_value = "trelm0", .usage = "TUN device name"},
                  {.name = "mtu", .type = FlagType::kUint, .default_value = "1500"},
                  {.name = "test-timeout", .type = FlagType::kDuration, .usage = "dead man"},
                  {.name = "global", .aliases = {"g"}, .type = FlagType::kBool,
                   .usage = "global mode"},
                  {.name = "bypass", .type = FlagType::kList, .usage = "bypass CIDR"},
                  {.name = "brook", .usage = "internal", .hidden = true}},
        .action = record};
    Command fails{.word = "fails",
                  .usage = "always fails",
                  .category = "Diagnose",
                  .action = [](Invocation&) -> base::Status {
                    // An ordinary error: logged, with exit status 1.
                    return base::Fail(base::Error("it failed"));
                  }};
    Command exits{.word = "exits",
                  .usage = "exits with a code",
                  .category = "Diagnose",
                  .action = [](Invocation&) -> base::Status {
                    // With an empty message only the code is left to see: status 2 and nothing
                    // logged.
                    return base::Fail(ExitCodeError("", 2));
                  }};
    Command on{.word = "on", .usage = "retired", .hidden = true, .skip_flag_parsing = true,
               .action = record};
    // The group has no action of its own. It holds one hidden and one visible subcommand, so error
    // texts that list its commands should name only `status`.
    Command group{.word = "dns", .usage = "show or clear DNS", .category = "Routing rules",
                  .subcommands = {on, {.word = "status", .usage = "show", .action = record}}};
    // Shares its word with the subcommand of `dns`, and having no category it is listed ahead of
    // the category headings.
    Command status{.word = "status", .usage = "show the status panel", .action = record};
    Command setup{.word = "setup", .usage = "first-time setup", .args = "trelm://...",
                  .arguments = Arguments::kAny, .category = "First run", .action = record};
    // Takes its words although its help names none, as the rule edits do.
    Command add{.word = "add", .usage = "add a domain", .arguments = Arguments::kAny,
                .flags = {{.name = "force", .type = FlagType::kBool, .usage = "even if risky"}},
                .action = record};
    // Reads the options written after its name, as the server-host name commands do.
    Command invite{.word = "invite", .usage = "invite one user", .args = "<name>",
                   .arguments = Arguments::kAny, .flags_after_args = true, .hidden = true,
                   .flags = {{.name = "config", .aliases = {"c"}, .default_value = "/etc/s.yaml"},
                             {.name = "global", .aliases = {"g"}, .type = FlagType::kBool}},
                   .action = record};
    Command direct{.word = "direct", .usage = "manage the direct allowlist",
                   .subcommands = {add, {.word = "ls", .usage = "list", .action = record}}};
    // A group whose words all go to its action, as the server-side groups of this build.
    Command server{.word = "server", .usage = "manage a trelm server", .skip_flag_parsing = true,
                   .action = record};
    // Declaration order matters to the help test: within one group the commands are listed as they
    // stand here, so `status` comes before `direct` and `fails` before `exits`.
    app = App{.name = "trelm",
              .usage = "a transparent, whole-machine proxy",
              .version = "v0.5.21",
              .root_action = rootAction,
              .commands = {run, fails, setup, group, status, exits, invite, direct, server}};
  }
};

// The name column is sized per group: "help, h" is 7 characters wide, so `status` is padded to 7
// plus two spaces, while `dns` under its own heading gets just the two spaces. The hidden `run`
// and `invite` are missing from the list.
TEST(Parser, HelpGroupsVisibleCommandsByCategoryInByteOrder) {
  Fixture f;
  // No arguments leaves only the program name in argv, which leads to the root action and so to
  // the help, with status 0.
  const Ran bare = RunWith(f.app, {});
  EXPECT_EQ(bare.code, 0);
  EXPECT_EQ(bare.out,
            "NAME:\n"
            "   trelm - a transparent, whole-machine proxy\n\n"
            "USAGE:\n"
            "   trelm [global options] command [command options]\n\n"
            "VERSION:\n"
            "   v0.5.21\n\n"
            "COMMANDS:\n"
            "   status   show the status panel\n"
            "   direct   manage the direct allowlist\n"
            "   server   manage a trelm server\n"
            "   help, h  Shows a list of commands or help for one command\n"
            "   Diagnose:\n"
            "     fails  always fails\n"
            "     exits  exits with a code\n"
            "   First run:\n"
            "     setup  first-time setup\n"
            "   Routing rules:\n"
            "     dns  show or clear DNS\n\n"
            "GLOBAL OPTIONS:\n"
            "   --help, -h     show help\n"
            "   --version, -v  print the version\n");
  EXPECT_EQ(RunWith(f.app, {"--help"}).out, bare.out);
  EXPECT_EQ(RunWith(f.app, {"help"}).out, bare.out);
}

// Only the first unknown word is reported; the "x" after it is not mentioned. The help still goes
// to standard output while the error goes to the logger.
TEST(Parser, UnknownWordPrintsHelpAndFails) {
  Fixture f;
  const Ran ran = RunWith(f.app, {"nosuch", "x"});
  EXPECT_EQ(ran.code, 1);
  EXPECT_THAT(ran.out, HasSubstr("COMMANDS:"));
  EXPECT_THAT(ran.logged, ElementsAre("unknown command: nosuch"));
}

TEST(Parser, VersionFlag) {
  Fixture f;
  for (const char* flag : {"--version", "-v"}) {
    const Ran ran = RunWith(f.app, {flag});
    EXPECT_EQ(ran.code, 0);
    EXPECT_EQ(ran.out, "trelm version v0.5.21\n");
  }
  // The parenthesis needs a known commit: "unknown" or an empty one leaves the bare version, even
  // when a date is given as in the second call.
  EXPECT_EQ(VersionText("v0.5.21", "unknown", "unknown"), "v0.5.21");
  EXPECT_EQ(VersionText("v0.5.21", "", "2026-12-15"), "v0.5.21");
  EXPECT_EQ(VersionText("v0.5.21", "abc1234", "2026-12-15"), "v0.5.21 (abc1234, 2026-12-15)");
}

TEST(Parser, CommandHelpShowsVisibleFlagsWithDefaults) {
  Fixture f;
  // Being hidden keeps `run` out of the list, not from having help. Text defaults are quoted and
  // numbers are not; a duration without a default shows 0, while a switch or list without one
  // shows nothing. The longest label, "--config value, -c value", sets the column for the usage
  // texts.
  const Ran ran = RunWith(f.app, {"run", "--help"});
  EXPECT_EQ(ran.code, 0);
  EXPECT_EQ(ran.out,
            "NAME:\n"
            "   trelm run - run in the foreground\n\n"
            "USAGE:\n"
            "   trelm run [command options]\n\n"
            "OPTIONS:\n"
            "   --config value, -c value  config file path (default: \"/etc/trelm/config.yaml\")\n"
            "   --tun value               TUN device name (default: \"trelm0\")\n"
            "   --mtu value               (default: 1500)\n"
            "   --test-timeout value      dead man (default: 0)\n"
            "   --global, -g              global mode\n"
            "   --bypass value            bypass CIDR\n"
            "   --help, -h                show help\n");
  EXPECT_EQ(RunWith(f.app, {"help", "run"}).out, ran.out);
  EXPECT_EQ(RunWith(f.app, {"run", "-h"}).out, ran.out);
}

TEST(Parser, FlagValues) {
  struct Case {
    std::vector<std::string> args;
    std::string seen;
  };
  // One dash works for long names too (-config=/x). A repeated list flag collects its values
  // (a,b), while a repeated text flag keeps the last (/b.yaml). `setup` stops reading flags at
  // "pos", so --tun and x become arguments; `invite` reads on until "--", which is itself dropped.
  // A lone "-" is an argument.
  const std::vector<Case> cases = {
      {{"run"},
       "config=/etc/trelm/config.yaml tun=trelm0 mtu=1500 timeout=0s global=false list= args="},
      {{"run", "-c", "/tmp/c.yaml", "--tun=utun9", "--mtu", "1400", "--test-timeout", "5s", "-g"},
       "config=/tmp/c.yaml tun=utun9 mtu=1400 timeout=5s global=true list= args="},
      {{"run", "-config=/x", "--global=false", "--bypass", "a", "--bypass=b"},
       "config=/x tun=trelm0 mtu=1500 timeout=0s global=false list=a,b args="},
      {{"setup", "pos", "--tun", "x"},
       "config= tun= mtu=0 timeout=0s global=false list= args=pos,--tun,x"},
      {{"setup", "--", "--tun"},
       "config= tun= mtu=0 timeout=0s global=false list= args=--tun"},
      {{"dns", "on", "--anything", "-x"},
       "config= tun= mtu=0 timeout=0s global=false list= args=--anything,-x"},
      {{"direct", "add", "example.com", "*.example.org"},
       "config= tun= mtu=0 timeout=0s global=false list= args=example.com,*.example.org"},
      {{"direct", "add", "--force", "example.com"},
       "config= tun= mtu=0 timeout=0s global=false list= args=example.com"},
      {{"invite", "alice", "-c", "/x.yaml", "-g"},
       "config=/x.yaml tun= mtu=0 timeout=0s global=true list= args=alice"},
      {{"invite", "-c", "/a.yaml", "alice", "--config=/b.yaml", "bob"},
       "config=/b.yaml tun= mtu=0 timeout=0s global=false list= args=alice,bob"},
      {{"invite", "alice", "--", "-c", "/x.yaml"},
       "config=/etc/s.yaml tun= mtu=0 timeout=0s global=false list= args=alice,-c,/x.yaml"},
      {{"invite", "alice", "-"},
       "config=/etc/s.yaml tun= mtu=0 timeout=0s global=false list= args=alice,-"},
      {{"server", "list", "--test"},
       "config= tun= mtu=0 timeout=0s global=false list= args=list,--test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::JoinStrings(c.args, " "));
    // A new Fixture per row, so text recorded by an earlier row cannot make this one pass.
    Fixture f;
    const Ran ran = RunWith(f.app, c.args);
    EXPECT_EQ(ran.code, 0) << base::JoinStrings(ran.logged, "\n");
    EXPECT_EQ(f.seen, c.seen);
  }
}

TEST(Parser, ParseErrorsAndActionErrorsExitOne) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string logged;
  };
  // Messages show the flag with one dash even when two were typed, and an alias as it was typed
  // (-c, not -config). After --mtu the next word is taken as the value even with a leading dash,
  // so "-5" fails as a number and not as an unknown flag.
  const std::vector<Case> cases = {
      {{"run", "--nosuch"}, 1, "flag provided but not defined: -nosuch"},
      {{"run", "--tun"}, 1, "flag needs an argument: -tun"},
      {{"run", "--test-timeout", "soon"}, 1, "invalid value \"soon\" for flag -test-timeout"},
      {{"run", "--mtu", "-5"}, 1, "invalid value \"-5\" for flag -mtu"},
      {{"--nosuch"}, 1, "flag provided but not defined: -nosuch"},
      {{"invite", "alice", "--colour", "red"}, 1, "flag provided but not defined: -colour"},
      {{"invite", "alice", "-c"}, 1, "flag needs an argument: -c"},
      {{"fails"}, 1, "it failed"},
      {{"exits"}, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::JoinStrings(c.args, " "));
    Fixture f;
    const Ran ran = RunWith(f.app, c.args);
    EXPECT_EQ(ran.code, c.code);
    if (c.logged.empty()) {
      EXPECT_TRUE(ran.logged.empty());
    } else {
      // Requires exactly one message, so an error logged twice would fail here.
      EXPECT_THAT(ran.logged, ElementsAre(c.logged));
    }
    EXPECT_TRUE(f.seen.empty()) << "no action ran";
  }
}

TEST(Parser, ACommandWithoutArgumentsRefusesAStrayWordAndRunsNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string logged;
  };
  // A boolean flag never takes the next word, so in the first row "false" is a stray argument and
  // the second -c is not reached. The "=" hint needs a boolean flag without a value just before a
  // word that reads as a boolean, and it repeats the flag as typed (-g=0). In a group a stray word
  // is answered with the visible subcommands, but after "--" it is treated as an argument.
  const std::vector<Case> cases = {
      {{"run", "-c", "good.yaml", "--global", "false", "-c", "/nonexistent"},
       "trelm run takes no arguments, but got \"false\": a boolean flag takes its value after "
       "\"=\", as in --global=false"},
      {{"run", "-g", "0"},
       "trelm run takes no arguments, but got \"0\": a boolean flag takes its value after \"=\", "
       "as in -g=0"},
      {{"run", "/path/good.yaml"},
       "trelm run takes no arguments, but got \"/path/good.yaml\" (its flags: trelm run --help)"},
      {{"run", "--global=true", "foo", "--help"},
       "trelm run takes no arguments, but got \"foo\" (its flags: trelm run --help)"},
      {{"run", "--tun", "utun3", "x"},
       "trelm run takes no arguments, but got \"x\" (its flags: trelm run --help)"},
      {{"run", "--", "x"},
       "trelm run takes no arguments, but got \"x\" (its flags: trelm run --help)"},
      {{"dns", "status", "x"},
       "trelm dns status takes no arguments, but got \"x\" (its flags: trelm dns status --help)"},
      // "now" is no boolean value: "--watch=now" would be refused as well.
      {{"run", "--global", "now"},
       "trelm run takes no arguments, but got \"now\" (its flags: trelm run --help)"},
      {{"direct", "bogus"},
       "trelm direct has no command \"bogus\" (its commands: add, ls; see trelm direct --help)"},
      {{"direct", "--", "bogus"},
       "trelm direct takes no arguments, but got \"bogus\" (its flags: trelm direct --help)"},
      {{"dns", "bogus", "status"},
       "trelm dns has no command \"bogus\" (its commands: status; see trelm dns --help)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::JoinStrings(c.args, " "));
    Fixture f;
    const Ran ran = RunWith(f.app, c.args);
    EXPECT_EQ(ran.code, 1);
    EXPECT_THAT(ran.logged, ElementsAre(c.logged));
    EXPECT_TRUE(f.seen.empty()) << "no action ran";
    // Unlike an unknown word at the top level, which prints the help as well as the error.
    EXPECT_TRUE(ran.out.empty()) << "no help either";
  }
}

TEST(Parser, EveryGroupPrintsItsOwnHelp) {
  Fixture f;
  // `server` and `dns on` skip flag parsing, yet a help flag right after the word still prints
  // help and is not passed to the action. `direct` alone has no action to run, so it prints help
  // too.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"server", "--help"}, {"server", "-h"}, {"direct", "--help"},
        {"direct"}, {"dns", "on", "--help"}}) {
    SCOPED_TRACE(base::JoinStrings(args, " "));
    const Ran ran = RunWith(f.app, args);
    EXPECT_EQ(ran.code, 0);
    // Compares only the first word of the path, so `dns on` is checked up to "trelm dns".
    EXPECT_THAT(ran.out, HasSubstr("NAME:\n   trelm " + args[0]));
    EXPECT_TRUE(f.seen.empty()) << "the action did not run";
  }
}

// The message gets a line end on the error stream and the code becomes the exit status.
TEST(Parser, ExitCodeErrorPrintsItsMessageWithoutTheLogger) {
  App app{.name = "trelm",
          .commands = {{.word = "x", .action = [](Invocation&) -> base::Status {
                          return base::Fail(ExitCodeError("needs SSH access", 3));
                        }}}};
  const Ran ran = RunWith(app, {"x"});
  EXPECT_EQ(ran.code, 3);
  EXPECT_EQ(ran.err, "needs SSH access\n");
  EXPECT_TRUE(ran.logged.empty());
}

TEST(Parser, AListOfHiddenCommandsOnlyIsShown) {
  App app{.name = "trelm",
          .usage = "u",
          .version = "v",
          .commands = {{.word = "run", .usage = "the Core", .hidden = true},
                       {.word = "debug-tun", .usage = "the TUN only", .hidden = true}}};
  // When no command is visible the hidden ones are listed after all. "debug-tun", at 9 characters,
  // sets the column width.
  EXPECT_THAT(RunWith(app, {}).out, HasSubstr("COMMANDS:\n"
                                              "   run        the Core\n"
                                              "   debug-tun  the TUN only\n"
                                              "   help, h    Shows a list"));
}

TEST(Parser, HiddenCommandsRunWhenTyped) {
  Fixture f;
  const Ran ran = RunWith(f.app, {"run", "--tun", "utun3"});
  EXPECT_EQ(ran.code, 0);
  EXPECT_THAT(f.seen, HasSubstr("tun=utun3"));
  // "foreground" occurs only in the usage of `run`, so its absence shows that the command is not
  // listed.
  EXPECT_THAT(RunWith(f.app, {}).out, Not(HasSubstr("foreground")));
}

}  // namespace
}  // namespace trelm::cli
