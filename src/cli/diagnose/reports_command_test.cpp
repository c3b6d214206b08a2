/*
 * Checks the listing and the printing of reports against real files in a temporary folder. Most
 * tests call listReports and showReport directly and compare the exact text. The permission test
 * needs a user who may not read the folder, so it runs the calls in a child process that gives up
 * root if it has it, and gets the error text back through a pipe.
 */
#include "cli/diagnose/reports_command.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/file.h"

namespace trelm::cli {
namespace {

// The members depend on each other in this order: dir is built from tmp, and store from dir. The
// folder itself appears only with the first Write, which is what the missing-folder test relies
// on.
class ReportsCommandTest : public ::testing::Test {
 protected:
  base::TempDir tmp;
  std::string dir = tmp.Join("reports");
  report::Store store{dir, 50};

  void Write(const std::string& name, std::string_view text) {
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/" + name, std::ios::binary) << text;
  }
};

// The state comes from the name's ending: .sent.json, .rejected.json, or plain .json for pending.
// The time comes from the stamp at its start, so 20261213T234406Z shows as 2026-12-13 23:44:06 and
// the undated report has a blank column. rate.json sits in the same folder but is not listed as a
// report.
TEST_F(ReportsCommandTest, ListsEachReportWithItsStateAndTime) {
  Write("20261213T234406Z-stuck_starting.sent.json", "{}");
  Write("20261214T010203Z-attention_core_start_failed.json", "{}");
  Write("undated.rejected.json", "{}");
  Write("rate.json", "{}");
  std::ostringstream out;
  ASSERT_TRUE(listReports(out, store));
  EXPECT_EQ(out.str(),
            "STATE      WHEN (UTC)             NAME\n"
            "sent       2026-12-13 23:44:06    20261213T234406Z-stuck_starting.sent.json\n"
            "pending    2026-12-14 01:02:03    20261214T010203Z-attention_core_start_failed.json\n"
            "rejected                          undated.rejected.json\n"
            "\ntrelm reports show <name> prints one. sent = the maintainer has it; pending = waiting for the "
            "tunnel; rejected = the collector refused it.\n");
}

TEST_F(ReportsCommandTest, AMissingFolderListsNoReports) {
  std::ostringstream out;
  ASSERT_TRUE(listReports(out, store));
  EXPECT_EQ(out.str(), "No problem reports. trelm writes one only when something fails; the folder is " + dir + ".\n");
}

// The cases are a missing final line break that is added, an existing one that is not doubled
// (with spaces around the name), and an empty file that stays empty.
TEST_F(ReportsCommandTest, ShowPrintsTheBytesWithOneFinalLineBreak) {
  Write("a.json", "{\n  \"x\": 1\n}");
  Write("b.json", "{}\n");
  Write("empty.json", "");
  struct Case {
    std::string name, want;
  } cases[] = {{"a.json", "{\n  \"x\": 1\n}\n"}, {" b.json ", "{}\n"}, {"empty.json", ""}};
  for (const auto& c : cases) {
    std::ostringstream out;
    ASSERT_TRUE(showReport(out, store, {c.name})) << c.name;
    EXPECT_EQ(out.str(), c.want) << c.name;
  }
}

TEST_F(ReportsCommandTest, ShowRefusesBadNamesAndMissingArguments) {
  Write("x.json", "inside");
  // A real file at the place "../x.json" points to, so the refusal must come from the name and not
  // from a file that is missing.
  std::ofstream(tmp.Join("x.json")) << "outside";
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{}, "usage: trelm reports show <name> (see trelm reports)"},
      {{"  "}, "usage: trelm reports show <name> (see trelm reports)"},
      {{"../x.json"}, "bad report name"},
      {{"a/b.json"}, "bad report name"},
      {{"a\\b.json"}, "bad report name"},
      {{".x.tmp"}, "bad report name"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    auto shown = showReport(out, store, c.args);
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error().message(), c.want);
    EXPECT_EQ(out.str(), "");
  }
  // A well-formed name without a file fails as well; only the failure is checked, not its wording.
  std::ostringstream out;
  EXPECT_FALSE(showReport(out, store, {"missing.json"}));
}

// Runs fn as an ordinary user (nobody) in a child process and hands back its error text.
std::string AsOrdinaryUser(const std::function<base::Status()>& fn) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    // The group has to change first, since after setuid the process may no longer change it. If
    // either call fails the child exits without writing, and the caller gets an empty text that
    // matches no expectation.
    if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    auto status = fn();
    std::string text = status ? "ok" : status.error().message();
    (void)!::write(pipe_fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buf[512];
  // Reads until the end of the pipe, which comes once the child has exited and the parent's own
  // write end is closed. Reading before waitpid keeps a child with a long text from blocking on a
  // full pipe.
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  return text;
}

TEST_F(ReportsCommandTest, AnOrdinaryUserIsToldToUseAdministratorRights) {
  Write("a.json", "{}");
  // Root's folder is 0700; a test that is not run by root shuts its own folder instead.
  ASSERT_EQ(::chmod(dir.c_str(), ::getuid() == 0 ? 0700 : 0), 0);
  // The parent folder stays open to everyone, so the refusal comes from the reports folder itself.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  std::ostringstream sink;
  EXPECT_EQ(AsOrdinaryUser([&] { return listReports(sink, store); }),
            "reading " + dir + " needs administrator rights: sudo trelm reports");
  EXPECT_EQ(AsOrdinaryUser([&] { return showReport(sink, store, {"a.json"}); }),
            "reading " + dir + " needs administrator rights: sudo trelm reports show a.json");
  // Opens the folder to its owner again so that the temporary folder can be removed.
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
}

}  // namespace
}  // namespace trelm::cli
