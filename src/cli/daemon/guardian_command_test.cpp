// The `guardian` command as launchd runs it: its flags, the root check that comes first, the
// early-boot switch and the log file, each before any daemon work.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/process.h"
#include "cli/daemon/daemon_commands.h"
#include "trelm_test_paths.h"

namespace trelm::cli {
namespace {

using testing::HasSubstr;

// The tests below that start a process run the built binary from the build folder; the flag test
// calls guardianCommand() directly.
const std::string kTrelm = std::string(TRELM_BINARY_DIR) + "/trelm";

TEST(GuardianCommandTest, FlagsAndTheirDefaults) {
  const Command command = guardianCommand();
  EXPECT_EQ(command.word, "guardian");
  EXPECT_TRUE(command.hidden);
  EXPECT_EQ(command.usage,
            "run the Guardian lifecycle daemon (the service macOS launchd / linux systemd or procd runs)");
  struct Want {
    std::string name;
    FlagType type;
    std::string default_value;
    std::string usage;
  };
  // The order counts, because the loop below compares the two lists position by position.
  const std::vector<Want> want = {
      {"config", FlagType::kText, "/etc/trelm/config.yaml", ""},
      {"listen-dns", FlagType::kText, "127.0.0.1:53", ""},
      {"log-file", FlagType::kText, "", "append the Guardian's own stdout and stderr to this file (0600)"},
      {"early-boot-firewall", FlagType::kBool, "",
       "restore the firewall kill switch before any network comes up, then exit"},
  };
  // Has to be an ASSERT: the loop indexes both lists by the length of `want`, and a shorter flag
  // list would be read past its end.
  ASSERT_EQ(command.flags.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(command.flags[i].name, want[i].name);
    EXPECT_EQ(command.flags[i].type, want[i].type);
    EXPECT_EQ(command.flags[i].default_value, want[i].default_value);
    EXPECT_EQ(command.flags[i].usage, want[i].usage);
    EXPECT_TRUE(command.flags[i].aliases.empty());
  }
}

// Runs argv[0] with the rest as its arguments, so `argv` must not be empty. Output and errors are
// combined into one text, which lets the cases compare messages without asking which stream they
// came from.
base::ProcessResult RunCommand(std::vector<std::string> argv) {
  auto ran = base::RunProcess(base::Context::Background(),
                              base::ProcessSpec{.path = argv[0], .args = {argv.begin() + 1, argv.end()}}.Combined());
  // The streamed text is evaluated only when the expectation fails, so error() is not called on a
  // successful result.
  EXPECT_TRUE(ran) << ran.error().message();
  return ran ? *ran : base::ProcessResult{};
}

TEST(GuardianCommandTest, TheChecksBeforeTheDaemon) {
  // runuser and the private mount both need root, so the whole table is skipped without it.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  base::TempDir dir;
  struct Case {
    std::string name;
    std::vector<std::string> argv;
    int exit_code;
    std::string want;
  };
  // The stored desired state lives at its system path: a private /var/lib holds it.
  auto with_desired = [&](const std::string& desired, const std::string& args) {
    // `unshare -m` gives the child its own mounts, so the tmpfs covers /var/lib for that child
    // alone. `desired` is pasted in between: it is empty or a command ending in "&&". `exec` puts
    // trelm in the shell's place, so the exit code is trelm's own.
    return std::vector<std::string>{
        "unshare", "-m", "sh", "-c",
        "mount -t tmpfs tmpfs /var/lib && mkdir /var/lib/trelm && " + desired + " exec " + kTrelm + " guardian " + args};
  };
  // The stored state is a JSON string, so the quotes are written to the file as well. In the last
  // case the log file fails before the missing none.yaml could matter, which pins the order of the
  // two steps.
  const std::vector<Case> cases = {
      {"not root, even for the early-boot switch",
       {"runuser", "-u", "nobody", "--", kTrelm, "guardian", "--early-boot-firewall"},
       1,
       "trelm guardian requires root (an elevated administrator on Windows)\n"},
      {"early boot with no stored state", with_desired("", "--early-boot-firewall"), 0,
       "protection is off; no early-boot firewall\n"},
      {"early boot with protection off",
       with_desired("printf '\"off\"' > /var/lib/trelm/guardian-state.json &&", "--early-boot-firewall"), 0,
       "protection is off; no early-boot firewall\n"},
      {"early boot with protection on",
       with_desired("printf '\"on\"' > /var/lib/trelm/guardian-state.json &&", "--early-boot-firewall"), 1,
       "restoring the firewall kill switch: the early-boot firewall is linux-only\n"},
      {"a log file in a missing folder",
       {kTrelm, "guardian", "--log-file", dir.Join("missing/guardian.log"), "--config", dir.Join("none.yaml")},
       1,
       "trelm guardian --log-file: open " + dir.Join("missing/guardian.log") + ": no such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ran = RunCommand(c.argv);
    EXPECT_EQ(ran.exit_code, c.exit_code) << ran.output;
    // Only the end is compared, so lines printed before the message don't fail a case.
    EXPECT_THAT(ran.output, testing::EndsWith(c.want));
  }
}

TEST(GuardianCommandTest, ALogFileReceivesTheDaemonsOwnLines) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  base::TempDir dir;
  const std::string log = dir.Join("guardian.log");
  // The file starts with a line and mode 0644, so the checks below can show both that the daemon
  // appends and that it narrows the mode to 0600.
  ASSERT_TRUE(base::WriteFileAtomic(log, "earlier line\n", {.mode = 0644}));
  // An unreadable configuration stops the daemon at its owner check, after the redirection.
  const auto ran = RunCommand({kTrelm, "guardian", "--log-file", log, "--config", dir.Join("none.yaml")});
  EXPECT_EQ(ran.exit_code, 1);
  // Empty output proves that the redirection took hold before the daemon reported its failure.
  EXPECT_EQ(ran.output, "") << "everything went to the file";
  auto text = base::ReadFile(log);
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, testing::StartsWith("earlier line\n"));
  EXPECT_THAT(*text, HasSubstr("read Guardian configuration: "));
  struct stat facts {};
  ASSERT_EQ(::stat(log.c_str(), &facts), 0);
  // The mask drops the file type bits that st_mode also holds, leaving the permissions to compare.
  EXPECT_EQ(facts.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace trelm::cli
