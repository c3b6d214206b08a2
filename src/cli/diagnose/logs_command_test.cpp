/*
 * Tests the logs command and the log archives behind it, with faked sources, a fixed clock and
 * temporary folders. The first tests check redaction and the JSON report directly. ArchiveTest
 * then builds archives from a small planted log and inspects the files on disk: contents, modes,
 * size bounds, pruning and refusal of planted names. RunLogs drives the real command line with
 * fakes, so flag parsing and exit codes are covered too. Several tests change process-wide state,
 * such as the log output and environment variables, and put it back or unset it before they end.
 */
#include "cli/diagnose/logs_command.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/cpu_time.h"
#include "base/file.h"
#include "base/log.h"
#include "cli/diagnose/commands_diagnose.h"
#include "cli/shared/json_output.h"

namespace trelm::cli {
namespace {

namespace fs = std::filesystem;

// A share link with a credential part before the address. Tests look for pieces of it in the
// output, so a change here also needs a change to the strings they search for.
const std::string kLink = "ss://YWVzLTI1Ni1nY206aHVudGVyMg@203.0.113.9:8388#home";

// Builds sources that return fixed results whatever line count is asked for. The redaction is left
// at its default, so what the tests see removed comes from the general patterns and not from this
// machine's configured secrets.
clientLogsDeps Logs(bool privileged, base::Result<std::string> guardian, base::Result<std::string> files) {
  return clientLogsDeps{
      .privileged = [privileged] { return privileged; },
      .guardian = [guardian](const base::Context&, int) { return guardian; },
      .files = [files](int) { return files; },
  };
}

// In the first two cases the source that should not supply the text is made to fail, so the
// expected text can only have come from the right one. The third case fails the Guardian to force
// the fallback to the files.
TEST(ClientLogsText, EveryPathIsRedacted) {
  const std::string planted = "2026/12/13 10:00:00 imported " + kLink + "\n2026/12/13 10:00:01 password=hunter2\n";
  struct Case {
    std::string name;
    clientLogsDeps deps;
  } cases[] = {
      {"root reads the files", Logs(true, base::Fail(base::Error("unused")), planted)},
      {"a user through the Guardian", Logs(false, planted, base::Fail(base::Error("unused")))},
      {"a user when the Guardian fails", Logs(false, base::Fail(base::Error("refused")), planted)},
  };
  for (const auto& c : cases) {
    auto text = clientLogsText(base::Context::Background(), 50, c.deps);
    ASSERT_TRUE(text) << c.name;
    EXPECT_EQ(text->find("YWVz"), std::string::npos) << c.name;
    EXPECT_EQ(text->find("hunter2"), std::string::npos) << c.name;
    EXPECT_EQ(*text, "2026/12/13 10:00:00 imported ss://<redacted>\n2026/12/13 10:00:01 password=<redacted>\n")
        << c.name;
  }
  // With both sources failing, the message must carry both reasons, the Guardian's first.
  auto both = clientLogsText(base::Context::Background(), 50,
                             Logs(false, base::Fail(base::Error("dial refused")), base::Fail(base::Error("no logs"))));
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message(),
            "the trelm Guardian did not hand over the logs (dial refused), and reading the log files directly "
            "failed: no logs");
}

// A line count of 0 is reported as 100, the default, while 7 further down stays 7. The text's
// angle brackets and ampersand must come out as they are, not as unicode escapes.
TEST(LogsReport, EnvelopeThenTheTail) {
  std::ostringstream out;
  ASSERT_TRUE(writeJSON(out, logsReportFromTail("client", 0, "a <b> & c\n", base::Ok(), "v1.2.3")));
  EXPECT_EQ(out.str(), R"({
  "ok": true,
  "kind": "logs",
  "version": "v1.2.3",
  "secrets_redacted": true,
  "changes_system": false,
  "changes_network": false,
  "requires_root": false,
  "service": "client",
  "lines": 100,
  "text": "a <b> & c\n"
}
)");
  std::ostringstream failed;
  ASSERT_TRUE(writeJSON(failed, logsReportFromTail("client", 7, "", base::Fail(base::Error("boom")), "v")));
  EXPECT_NE(failed.str().find(R"("ok": false)"), std::string::npos);
  EXPECT_NE(failed.str().find(R"("lines": 7,)"), std::string::npos);
  // On failure the empty text stays in the report, and the error and hint follow it as the last
  // two fields.
  EXPECT_NE(failed.str().find("\"text\": \"\",\n  \"error\": \"boom\",\n  \"hint\": \"try trelm logs\"\n}"),
            std::string::npos);
}

// The result of one command run. The err field joins the error stream and the captured log,
// because an action's error may be printed through the log.
struct Ran {
  int code;
  std::string out, err;
};

// Holds the log lines, where the command line prints an action's error.
class CapturedLog final : public base::LogOutput {
 public:
  void Write(std::string_view line) override { text += line; }
  std::string text;
};

// Takes the real command definition, so its flags and defaults are the ones under test, and
// replaces only the action with one that uses the fakes.
Ran RunLogs(const std::vector<std::string>& args, const clientLogsDeps& logs, const logArchiveDeps& archive) {
  Command command = logsCommand();
  command.action = [&](Invocation& inv) { return logsActionWith(inv, logs, archive); };
  const App app{.name = "trelm", .commands = {command}};
  std::vector<std::string> argv = {"trelm", "logs"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::ostringstream out, err;
  auto log = std::make_shared<CapturedLog>();
  // The log output is shared by the whole process. The previous one is restored right after the
  // run so that later tests do not write into this capture.
  auto previous = base::SetLogOutput(log);
  int code = RunApp(app, base::Context::Background(), argv, out, err);
  base::SetLogOutput(previous);
  return {code, out.str(), err.str() + log->text};
}

// Gives the archive tests a temporary folder, a log with secrets in it and a clock that stands
// still. The time zone is set to UTC because the archive's folder name is made from the time, and
// the tests compare that name exactly.
class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // The last line has no newline on purpose: the copy must redact it and must not add one.
    std::ofstream(tmp.Join("trelm.log")) << "2026/12/13 10:00:00 core up\n2026/12/13 10:00:01 imported " << kLink
                                          << " password=hunter2\nno newline at the end " << kLink;
    // A folder in a log's place: the path exists but cannot be read as a file, which differs from
    // a log that is absent.
    fs::create_directories(tmp.Join("dirlog"));
  }
  base::TempDir tmp;
  std::string root = tmp.Join("diag");
  // The clock's value, read afresh at each archive. Tests move it forward to get a new folder
  // name, since an archive refuses a name that exists. The name below is this time written out,
  // down to its nanoseconds: 10:11:12.000000345 gives 101112.000000345.
  base::TimePoint at = base::ParseRFC3339("2026-12-13T10:11:12.000000345Z").value().time;
  std::string name = "trelm-logs-20261213-101112.000000345";

  // Fakes for one archive. The clock function holds a pointer to the fixture, so the result must
  // not outlive the test.
  logArchiveDeps Deps(guardianapi::RecoverySnapshot recovery = {}) {
    logArchiveDeps d;
    d.now = [this] { return at; };
    d.version = "v1.2.3";
    // The core is made unreachable by default, so the archives hold an error note in place of a
    // status.
    d.core_status = [](const base::Context&) -> base::Result<base::json::Value> {
      return base::Fail(base::Error("could not reach trelm (is it running?): connection refused"));
    };
    d.doctor = [](const base::Context&) {
      base::json::Object o;
      o.Add("ok", true);
      return base::json::Value(o);
    };
    d.recovery = [recovery](const base::Context&) -> base::Result<guardianapi::RecoverySnapshot> { return recovery; };
    // Four kinds of path: a readable log, one that does not exist, a folder, and the first log a
    // second time.
    d.log_paths = {tmp.Join("trelm.log"), tmp.Join("missing.log"), tmp.Join("dirlog"), tmp.Join("trelm.log")};
    return d;
  }
  // A file that cannot be read gives a marker text, so a comparison shows what was missing in its
  // failure message.
  static std::string Read(const std::string& path) { return base::ReadFile(path).value_or("<none>"); }
};

// Follows one archive file by file. The status and its error note exclude each other: here only
// the note may exist, as the core did not answer.
TEST_F(ArchiveTest, WritesEachFileOfTheArchive) {
  auto folder = archiveClientLogsWithReason(base::Context::Background(), root, "up", Deps());
  ASSERT_TRUE(folder) << folder.error().message();
  EXPECT_EQ(*folder, root + "/" + name);
  EXPECT_EQ(Read(*folder + "/meta.txt"),
            "created_at=2026-12-13T10:11:12.000000345Z\nversion=v1.2.3\nreason=up\n");
  EXPECT_EQ(Read(*folder + "/status-error.txt"), "could not reach trelm (is it running?): connection refused\n");
  EXPECT_FALSE(fs::exists(*folder + "/status.json"));
  EXPECT_EQ(Read(*folder + "/doctor.json"), "{\n  \"ok\": true\n}\n");
  // The copy is the log with its links and passwords redacted.
  EXPECT_EQ(Read(*folder + "/trelm.log"),
            "2026/12/13 10:00:00 core up\n2026/12/13 10:00:01 imported ss://<redacted> password=<redacted>\n"
            "no newline at the end ss://<redacted>");
  // A log that does not exist leaves no trace at all, whereas one that exists but cannot be read
  // leaves a note in its place.
  EXPECT_FALSE(fs::exists(*folder + "/missing.log"));
  EXPECT_FALSE(fs::exists(*folder + "/missing.log.unavailable.txt"));
  EXPECT_TRUE(fs::exists(*folder + "/dirlog.unavailable.txt"));
  EXPECT_FALSE(fs::exists(*folder + "/dirlog"));
  // The archive is for its owner alone: files 0600 and the folder 0700. The mask 07777 includes
  // the setuid, setgid and sticky bits, so none of those may be set either.
  for (const auto& entry : fs::directory_iterator(*folder)) {
    struct stat st {};
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << entry.path();
  }
  struct stat st {};
  ASSERT_EQ(::stat(folder->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// The cases show the rule for error codes. A known code such as capture_missing is kept. An empty
// or unknown one becomes recovery_failed when the state is failed, and is emptied when the state
// is idle. The detail is dropped in all of them, as it may hold addresses.
TEST_F(ArchiveTest, TheRecoverySnapshotIsCleaned) {
  struct Case {
    guardianapi::RecoverySnapshot in;
    std::string state, code;
  } cases[] = {
      {{.State = "failed", .LastErrorCode = "", .Detail = "dial 203.0.113.9 failed"}, "failed", "recovery_failed"},
      {{.State = "idle", .LastErrorCode = "secret_code_203_0_113_9"}, "idle", ""},
      {{.State = "recovering", .LastErrorCode = "capture_missing", .Detail = "x"}, "recovering", "capture_missing"},
      {{.State = "failed", .LastErrorCode = "weird"}, "failed", "recovery_failed"},
  };
  for (const auto& c : cases) {
    auto cleaned = cleanRecoverySnapshot(c.in);
    EXPECT_EQ(cleaned.State, c.state);
    EXPECT_EQ(cleaned.LastErrorCode, c.code);
    EXPECT_EQ(cleaned.Detail, "");
  }
  // A Guardian that does not answer must not cost the user the archive: recovery.json is still
  // written, with a failed state, an unknown stage and its own error code.
  auto deps = Deps();
  deps.recovery = [](const base::Context&) -> base::Result<guardianapi::RecoverySnapshot> {
    return base::Fail(base::Error("guardian down"));
  };
  auto folder = archiveClientLogsWithReason(base::Context::Background(), root, "down", deps);
  ASSERT_TRUE(folder);
  std::string recovery = Read(*folder + "/recovery.json");
  EXPECT_NE(recovery.find(R"("state": "failed")"), std::string::npos) << recovery;
  EXPECT_NE(recovery.find(R"("stage": "unknown")"), std::string::npos);
  EXPECT_NE(recovery.find(R"("last_error_code": "recovery_unavailable")"), std::string::npos);
  EXPECT_EQ(recovery.find("detail"), std::string::npos);
}

// The archive's name can be foretold from the time, so someone could put a link or folder there
// first. The archive must create its folder itself or fail, and leave what it found untouched.
TEST_F(ArchiveTest, APlantedNameIsNeverWrittenThrough) {
  std::string outside = tmp.Join("outside");
  fs::create_directories(outside);
  fs::create_directories(root);
  // A link named like the next archive: the archive fails instead of writing through it.
  fs::create_directory_symlink(outside, root + "/" + name);
  EXPECT_FALSE(archiveClientLogsWithReason(base::Context::Background(), root, "up", Deps()));
  EXPECT_TRUE(fs::is_empty(outside));
  // A folder prepared under that name is not used either.
  fs::remove(root + "/" + name);
  fs::create_directories(root + "/" + name);
  EXPECT_FALSE(archiveClientLogsWithReason(base::Context::Background(), root, "up", Deps()));
  EXPECT_TRUE(fs::is_empty(root + "/" + name));
  // Nor a root that is itself a link.
  std::string linked_root = tmp.Join("linked");
  fs::create_directory_symlink(outside, linked_root);
  EXPECT_FALSE(archiveClientLogsWithReason(base::Context::Background(), linked_root, "up", Deps()));
  EXPECT_TRUE(fs::is_empty(outside));
}

// The thirteen folders end in 100010 to 100022, so keeping twelve removes just 100010. The plain
// file and the link have names that sort before them all, yet they are neither removed nor counted
// towards the twelve.
TEST_F(ArchiveTest, PruningKeepsTheTwelveNewestFoldersAndTouchesNothingElse) {
  fs::create_directories(root);
  for (int i = 10; i < 23; ++i) fs::create_directories(root + "/trelm-logs-20261213-1000" + std::to_string(i) + ".0");
  std::ofstream(root + "/trelm-logs-00000000-000000.0") << "plain";
  std::string outside = tmp.Join("target");
  fs::create_directories(outside);
  std::ofstream(outside + "/keep") << "x";
  fs::create_directory_symlink(outside, root + "/trelm-logs-00000000-000001.0");
  fs::create_directories(root + "/other");
  ASSERT_TRUE(pruneLogArchives(root, 12));
  EXPECT_FALSE(fs::exists(root + "/trelm-logs-20261213-100010.0"));
  for (int i = 11; i < 23; ++i) EXPECT_TRUE(fs::exists(root + "/trelm-logs-20261213-1000" + std::to_string(i) + ".0"));
  EXPECT_TRUE(fs::exists(root + "/trelm-logs-00000000-000000.0"));
  EXPECT_TRUE(fs::is_symlink(root + "/trelm-logs-00000000-000001.0"));
  // Pruning must not reach through the link either, so the file in its target has to survive.
  EXPECT_TRUE(fs::exists(outside + "/keep"));
  EXPECT_TRUE(fs::exists(root + "/other"));
  // A root that does not exist is no error: there is nothing to prune. For a limit of 0 only the
  // success is checked here.
  EXPECT_TRUE(pruneLogArchives(tmp.Join("none"), 12));
  EXPECT_TRUE(pruneLogArchives(root, 0));
}

// A log of 200 MiB: each copy is its newest 2 MiB with the line that says it was cut, the
// archive stays under its bound and costs well under a second of processor time; thirty
// automatic archives in a row leave the folder under its total.
TEST_F(ArchiveTest, AHugeLogGivesBoundedArchivesAndABoundedFolder) {
  const std::string big = tmp.Join("huge.log");
  {
    std::string block;
    // The block stops at the first whole line that reaches 1 MiB, so repeating it never splits a
    // line and the file ends with a newline.
    for (int i = 0; block.size() < (1 << 20); ++i) {
      block += "2026/12/13 10:00:00 dns_query name=example" + std::to_string(i) + ".test password=hunter2\n";
    }
    std::ofstream out(big, std::ios::binary);
    for (std::size_t written = 0; written < (std::size_t{200} << 20); written += block.size()) out << block;
  }
  auto deps = Deps();
  deps.log_paths = {big, tmp.Join("trelm.log"), big + ".copy"};
  fs::copy_file(big, big + ".copy");
  // Measures this thread's processor time and not the clock on the wall, so a slow disk or a busy
  // machine does not fail the test.
  const auto started = base::ThreadCpuTime();
  auto folder = archiveClientLogsWithReason(base::Context::Background(), root, "up", deps);
  const auto spent = base::ThreadCpuTime() - started;
  ASSERT_TRUE(folder) << folder.error().message();
  std::printf("one archive of two 200 MiB logs: %lld ms of processor time\n",
              static_cast<long long>(spent / std::chrono::milliseconds(1)));
  EXPECT_LT(spent, std::chrono::seconds(1));
  std::size_t total = 0;
  for (const auto& entry : fs::directory_iterator(*folder)) total += fs::file_size(entry.path());
  EXPECT_LE(total, kMaxArchiveBytes);
  const std::string copy = Read(*folder + "/huge.log");
  // The bound holds for the whole copy, so the note at its top is counted in it.
  EXPECT_LE(copy.size(), kMaxLogCopyBytes);
  EXPECT_TRUE(copy.starts_with("[this copy holds only the last ")) << copy.substr(0, 200);
  const std::string size = std::to_string(fs::file_size(big));
  // The note is followed directly by the start of a dated line, which shows that the cut falls
  // between lines. A cut within a line could leave half a secret that the redaction no longer
  // recognises.
  EXPECT_NE(copy.find(" of " + big + " (" + size + " bytes); older lines were cut]\n2026/12/13 10:00:00 dns_query"),
            std::string::npos)
      << copy.substr(0, 200);
  EXPECT_EQ(copy.find("hunter2"), std::string::npos);
  EXPECT_TRUE(copy.ends_with("password=<redacted>\n"));
  // The small log is whole, with no note.
  EXPECT_TRUE(Read(*folder + "/trelm.log").starts_with("2026/12/13 10:00:00 core up\n"));

  ::setenv("TRELM_LOG_ARCHIVE_DIR", root.c_str(), 1);
  for (int round = 0; round < 30; ++round) {
    // Archives within the same instant would share a name and fail, so each round moves the clock
    // by a second.
    at += std::chrono::seconds(1);
    std::ostringstream err;
    autoArchiveAfterClientCommand(base::Context::Background(), round % 2 == 0 ? "up" : "down", base::Ok(), false, err,
                                  deps);
    EXPECT_EQ(err.str(), "");
  }
  ::unsetenv("TRELM_LOG_ARCHIVE_DIR");
  // Counts folders and file sizes over the whole tree. Each archive here is one flat folder, so
  // the number of folders is the number of archives.
  std::size_t folder_total = 0, archives = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_directory()) ++archives;
    if (entry.is_regular_file()) folder_total += fs::file_size(entry.path());
  }
  std::printf("after 30 automatic archives: %zu archives, %zu bytes\n", archives, folder_total);
  EXPECT_LE(archives, static_cast<std::size_t>(kKeepAutomaticArchives));
  EXPECT_LE(folder_total, kMaxKeptArchiveBytes);
}

// Six folders of 1000 bytes, ending in 100010 to 100015. Under 3500 bytes the newest three fit
// with 3000, and a fourth would make 4000, so those from 13 on stay. A bound of 10 then leaves
// only 100015.
TEST_F(ArchiveTest, PruningAlsoKeepsTheFolderUnderItsTotal) {
  fs::create_directories(root);
  for (int i = 10; i < 16; ++i) {
    const std::string folder = root + "/trelm-logs-20261213-1000" + std::to_string(i) + ".0";
    fs::create_directories(folder);
    std::ofstream(folder + "/trelm.log") << std::string(1000, 'x');
  }
  // Three of 1000 bytes fit under 3500; the newest stays even alone over a bound.
  ASSERT_TRUE(pruneLogArchives(root, 12, 3500));
  for (int i = 10; i < 16; ++i) {
    EXPECT_EQ(fs::exists(root + "/trelm-logs-20261213-1000" + std::to_string(i) + ".0"), i >= 13) << i;
  }
  ASSERT_TRUE(pruneLogArchives(root, 12, 10));
  EXPECT_TRUE(fs::exists(root + "/trelm-logs-20261213-100015.0"));
  EXPECT_FALSE(fs::exists(root + "/trelm-logs-20261213-100014.0"));
}

// This text is stored in the archive, so an ordinary error is replaced by a fixed sentence and its
// address is not kept. A deadline is named even when wrapped in another error, and without the
// wrapper's words.
TEST(PersistedCommandError, OnlyADeadlineIsNamed) {
  EXPECT_EQ(persistedCommandError(base::Error(base::ErrDeadlineExceeded)), "context deadline exceeded");
  EXPECT_EQ(persistedCommandError(base::Wrap(base::Error(base::ErrDeadlineExceeded), "turn protection on")),
            "context deadline exceeded");
  EXPECT_EQ(persistedCommandError(base::Error("dial 203.0.113.9: refused")), "client command failed");
}

// Goes through the three outcomes: an announced archive after a failed command, a silent one after
// a success, and an announced failure.
TEST_F(ArchiveTest, AutomaticArchiveAfterAFailedCommand) {
  ::setenv("TRELM_LOG_ARCHIVE_DIR", root.c_str(), 1);
  std::ostringstream err;
  autoArchiveAfterClientCommand(base::Context::Background(), "up", base::Fail(base::Error(base::ErrDeadlineExceeded)),
                                true, err, Deps());
  EXPECT_EQ(err.str(), "Diagnostics archived: " + root + "/" + name + "\n");
  EXPECT_EQ(Read(root + "/" + name + "/command-error.txt"), "context deadline exceeded\n");
  EXPECT_EQ(Read(root + "/" + name + "/meta.txt").find("reason=up\n") != std::string::npos, true);

  // Success without announcing prints nothing.
  at += std::chrono::seconds(1);
  // The clock was moved on, so this archive gets a new name and its silence is not that of a
  // clash.
  std::ostringstream quiet;
  autoArchiveAfterClientCommand(base::Context::Background(), "down", base::Ok(), false, quiet, Deps());
  EXPECT_EQ(quiet.str(), "");

  // Root whose archive fails is told why.
  std::ofstream(tmp.Join("file")) << "x";
  ::setenv("TRELM_LOG_ARCHIVE_DIR", tmp.Join("file").c_str(), 1);
  std::ostringstream failed;
  autoArchiveAfterClientCommand(base::Context::Background(), "down", base::Ok(), true, failed, Deps());
  EXPECT_TRUE(failed.str().starts_with("Diagnostics archive failed: ")) << failed.str();
  ::unsetenv("TRELM_LOG_ARCHIVE_DIR");
}

// A child process gives up root and tries to archive into a folder that only root can write to.
// The message must name the sudo command and not show a raw permission error.
TEST_F(ArchiveTest, AnOrdinaryUserIsToldTheArchiveNeedsSudo) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  fs::create_directories(root);
  ::chmod(root.c_str(), 0755);
  ::chmod(tmp.path().c_str(), 0755);
  ::setenv("TRELM_LOG_ARCHIVE_DIR", root.c_str(), 1);
  // The child has its own copy of memory after the fork, so its message comes back through a pipe.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The group is changed first, because after setuid the process no longer has the right to
    // change it. If either call fails the child exits without writing, and the comparison of the
    // text below fails.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    std::ostringstream err;
    autoArchiveAfterClientCommand(base::Context::Background(), "up", base::Ok(), true, err, Deps());
    (void)!::write(fds[1], err.str().data(), err.str().size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[256];
  // Reads until the child exits. The end comes only because the parent has closed its own writing
  // end; with that still open, read would wait for ever.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::unsetenv("TRELM_LOG_ARCHIVE_DIR");
  EXPECT_EQ(text, "(diagnostics archive skipped: it needs sudo trelm up)\n");
}

// Each pair of conflicting flags must give exit code 1 and its own message. The last pair uses the
// short form -f, so that spelling is covered as well.
TEST_F(ArchiveTest, LogsCommandConflictsAndTheManualArchive) {
  auto logs = Logs(true, base::Fail(base::Error("unused")), std::string("line\n"));
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } conflicts[] = {
      {{"--json", "--follow"}, "--json and --follow cannot be used together"},
      {{"--json", "--archive"}, "--json and --archive cannot be used together"},
      {{"--archive", "-f"}, "--archive and --follow cannot be used together"},
  };
  for (const auto& c : conflicts) {
    Ran ran = RunLogs(c.args, logs, Deps());
    EXPECT_EQ(ran.code, 1);
    EXPECT_NE(ran.err.find(c.err), std::string::npos) << ran.err;
  }
  // The same rule as in the report test, now through the parser: 0 lines are reported as 100.
  Ran json = RunLogs({"--json", "-n", "0"}, logs, Deps());
  EXPECT_EQ(json.code, 0);
  EXPECT_NE(json.out.find(R"("lines": 100,)"), std::string::npos);
  EXPECT_NE(json.out.find(R"("secrets_redacted": true,)"), std::string::npos);
  EXPECT_NE(json.out.find(R"("paths": [)"), std::string::npos);

  Ran archived = RunLogs({"--archive", "--dir", root}, logs, Deps());
  EXPECT_EQ(archived.code, 0) << archived.err;
  EXPECT_EQ(archived.out, "Logs archived: " + root + "/" + name + "\n");
  EXPECT_EQ(Read(root + "/" + name + "/meta.txt").find("reason=manual") != std::string::npos, true);

  Ran text = RunLogs({"-n", "5"}, logs, Deps());
  // Plain text is printed just as the source gave it, with no heading and no extra newline.
  EXPECT_EQ(text.out, "line\n");
}

}  // namespace
}  // namespace trelm::cli
