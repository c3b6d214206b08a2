/*
 * Runs the updater against real files in a temporary folder, with the release, the restarts and
 * the Guardian's answers faked, and checks the state, the executable and the copy that are left.
 * Table tests go through the outcomes after a swap and the ways to resume; others cover the
 * refusals before a swap. The fixture's deps() ties its counters and failure switches to the calls
 * the updater makes. The last tests start a real detached process and check the loop's settings
 * and the on/off switch.
 */
#include "cli/release/auto_update_run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "autoupdate/state.h"
#include "base/file.h"
#include "base/strings.h"
#include "base/system_error.h"

namespace trelm::cli {
namespace {

// The Guardian's version and the core's are set apart, because a Guardian on the new version with
// its core still on the old one is a case of its own.
guardianapi::Status guardianOn(const std::string& guardian, const std::string& core, const std::string& state,
                               const std::string& last_error = "") {
  guardianapi::Status s;
  s.Desired = "on";
  s.GuardianVersion = guardian;
  s.CoreVersion = core;
  s.ProtectionState = state;
  s.LastError = last_error;
  return s;
}

// A private folder holding the executable, its copy and the state; the Guardian's answers
// after each restart are given in order.
struct AutoUpdateRun : ::testing::Test {
  base::TempDir dir;
  base::ManualClock clock;
  std::ostringstream out;
  std::string exe = dir.Join("bin/trelm");
  std::string state_path = dir.Join("lib/auto-update.json");
  std::deque<guardianapi::Status> answers;
  int restarts = 0;
  bool rollback_write_fails = false;
  bool put_back_fails = false;
  // Counts writes to the executable's path only, so that the first swap can be told from the
  // put-back.
  int swaps = 0;

  void SetUp() override {
    // Creates only the folder of the executable. The folder of the state file is left to the code
    // that saves it.
    std::filesystem::create_directories(dir.Join("bin"));
    ASSERT_TRUE(base::WriteFileAtomic(exe, "old trelm", {.mode = 0755}));
  }

  // `current` is the version the updater believes it is; the release on offer is v0.5.22
  // throughout. The closures point into the fixture, so a test can change its switches after this
  // call.
  autoRunDeps deps(const std::string& current = "v0.5.21") {
    return autoRunDeps{
        .statePath = state_path,
        .current = current,
        .executable = exe,
        .latest = [](const base::Context&) -> base::Result<latestRelease> {
          return latestRelease{.version = "v0.5.22", .binary = std::string("new trelm")};
        },
        .readFile = [](const std::string& path) { return base::ReadFile(path); },
        .replace =
            [this](const std::string& path, std::string_view bytes) -> base::Status {
              // The same hook writes both the copy and the executable, and the path tells them
              // apart.
              if (path == exe + ".rollback" && rollback_write_fails) {
                return base::Fail(base::PathError("open", path, EACCES));
              }
              // The swap sees a count of 0 and goes through; the put-back sees 1 and fails if the
              // switch is on. The increment stands behind the path check, so writing the copy does
              // not count.
              if (path == exe && swaps++ > 0 && put_back_fails) return base::Fail(base::PathError("rename", path, ENOSPC));
              return base::WriteFileAtomic(path, bytes, {.mode = 0755});
            },
        .rollbackPath = exe + ".rollback",
        .remove = [](const std::string& path) -> base::Status {
          if (::unlink(path.c_str()) == 0) return base::Ok();
          return base::Fail(base::PathError("remove", path, errno));
        },
        .ensureRollbackCheck = nullptr,
        .pid = 4242,
        .guardianForm = [] { return true; },
        .restart = guardianRestart{.restart =
                                       [this](const base::Context&) {
                                         // The restart itself succeeds every time. Whether a
                                         // version came up is decided by the answers alone.
                                         ++restarts;
                                         return base::Ok();
                                       },
                                   .status = [this](const base::Context&) -> base::Result<guardianapi::Status> {
                                     // No answers at all plays a Guardian that is down.
                                     if (answers.empty()) return base::Fail(base::Error("connection refused"));
                                     auto s = answers.front();
                                     // The last answer stays and repeats. With two of them the
                                     // first status call gets the first, and all later calls get
                                     // the second.
                                     if (answers.size() > 1) answers.pop_front();
                                     return s;
                                   },
                                   .wait = std::chrono::nanoseconds(0)},
        .migrate = nullptr,
        .out = &out,
    };
  }
  base::Context ctx() { return base::Context::Background(clock); }
  autoupdate::State state() { return *autoupdate::Load(state_path); }
  std::string onDisk() { return *base::ReadFile(exe); }
  bool copyKept() { return std::filesystem::exists(exe + ".rollback"); }
  // Leaves the state as a run cut off after its record would. PID 0 lets a test see whether the
  // resume wrote its own.
  void saveAttempt(int resumes) {
    autoupdate::State s;
    s.InFlight = autoupdate::InFlight{.From = "v0.5.21", .To = "v0.5.22", .Rollback = exe + ".rollback", .PID = 0,
                                      .At = autoupdate::LocalTime(clock.Now()), .Resumes = resumes};
    ASSERT_TRUE(autoupdate::Save(state_path, s));
  }
};

// Each row lets the swap succeed and then varies what the Guardian reports and whether the old
// executable can be written back.
TEST_F(AutoUpdateRun, OutcomesAfterTheSwap) {
  struct row {
    std::string name;
    std::deque<guardianapi::Status> answers;
    bool put_back_fails;
    std::string result, detail, failed_version, on_disk, error;
    bool copy_kept;
  };
  // This reason is expected twice, in the recorded detail and in the returned error, so it is
  // spelled out once.
  const std::string reason_new =
      "The trelm Guardian runs v0.5.21, but the core is not on it yet (protection: Repair Required, core v0.5.21). "
      "sudo trelm status shows where it stands; full log: /var/log/trelm-guard.err.log";
  // Here the Guardian is on the new version and only the core lags behind, while the Guardian
  // blames the tunnel. That keeps the version from being marked as failed.
  const std::string reason_tunnel =
      "The trelm Guardian runs v0.5.22, but the core is not on it yet (protection: Reconnecting, core v0.5.21). "
      "sudo trelm status shows where it stands; full log: /var/log/trelm-guard.err.log";
  const std::vector<row> rows = {
      {"the new Guardian protects", {guardianOn("v0.5.22", "v0.5.22", "protected")}, false, "installed", "", "",
       "new trelm", "", false},
      {"the new version never comes up",
       {guardianOn("v0.5.21", "v0.5.21", "needs_attention"), guardianOn("v0.5.21", "v0.5.21", "protected")}, false,
       "rolled_back", reason_new, "v0.5.22", "old trelm",
       "v0.5.22 did not come up and was rolled back to v0.5.21: " + reason_new, false},
      {"the tunnel was down under the new version",
       {guardianOn("v0.5.22", "v0.5.21", "recovering", "tunnel_unreachable"), guardianOn("v0.5.21", "v0.5.21", "protected")},
       false, "failed",
       "the tunnel was down while v0.5.22 started, so it was put back and will be tried again later: " + reason_tunnel, "",
       "old trelm", "v0.5.22 started while the tunnel was down; v0.5.21 was put back and the update will be tried again later",
       false},
      {"neither version comes up", {}, false, "failed",
       "neither v0.5.22 nor v0.5.21 came back up: The trelm Guardian did not answer after the restart. Full log: "
       "/var/log/trelm-guard.err.log",
       "", "old trelm",
       "v0.5.22 did not come up, and v0.5.21 did not come back up either: The trelm Guardian did not answer after the "
       "restart. Full log: /var/log/trelm-guard.err.log",
       false},
      {"the old one cannot be put back", {guardianOn("v0.5.21", "v0.5.21", "needs_attention")}, true, "failed",
       "the new version did not come up and the old one could not be put back (a copy is kept at " + dir.Join("bin/trelm") +
           ".rollback): rename " + dir.Join("bin/trelm") + ": no space left on device",
       "", "new trelm", "could not put v0.5.21 back: rename " + dir.Join("bin/trelm") + ": no space left on device", true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // The first and the last row end with the new executable on disk, so it is reset for each row.
    ASSERT_TRUE(base::WriteFileAtomic(exe, "old trelm", {.mode = 0755}));
    // FailedVersion is set on a rollback and not cleared by other results. Without this removal
    // the second row's v0.5.22 would still be there in the third, which expects none.
    std::filesystem::remove(state_path);
    answers = r.answers;
    put_back_fails = r.put_back_fails;
    // Otherwise this row's first swap would count as a put-back and fail where that switch is on.
    swaps = 0;
    auto done = autoUpdateRun(ctx(), deps());
    EXPECT_EQ(done ? "" : done.error().message(), r.error);
    const autoupdate::State s = state();
    EXPECT_EQ(s.LastResult, r.result);
    EXPECT_EQ(s.LastVersion, "v0.5.22");
    EXPECT_EQ(s.LastDetail, r.detail);
    EXPECT_EQ(s.FailedVersion, r.failed_version);
    // Every outcome closes the attempt, including the one where the old version could not be put
    // back.
    EXPECT_FALSE(s.InFlight);
    EXPECT_EQ(onDisk(), r.on_disk);
    EXPECT_EQ(copyKept(), r.copy_kept);
    EXPECT_NE(out.str().find("✅ Updated v0.5.21 → v0.5.22 (" + exe + ")\n"), std::string::npos);
  }
}

// Takes the early exits in the order the code reaches them, on one fixture. Leftovers matter: the
// state file is removed between steps where it would stop the next run.
TEST_F(AutoUpdateRun, NothingIsSwappedBeforeTheCopyAndTheRecord) {
  // Already on the latest: nothing changes, not even the state.
  auto same = deps("v0.5.22");
  // The fake release does carry an executable, so it is the equal version that stops this run.
  ASSERT_TRUE(autoUpdateRun(ctx(), same));
  EXPECT_EQ(out.str(), "Already on v0.5.22, nothing to do.\n");
  // The state is read on this path but not written, and having no state file is not an error.
  EXPECT_FALSE(std::filesystem::exists(state_path));

  // A validly signed older release never takes the machine back.
  out.str("");
  auto older = deps("v0.5.23");
  ASSERT_TRUE(autoUpdateRun(ctx(), older));
  EXPECT_EQ(out.str(), "The latest release v0.5.22 is older than this trelm v0.5.23; trelm does not downgrade itself.\n");
  EXPECT_EQ(onDisk(), "old trelm");

  // An attempt in flight: another run stays out of it.
  out.str("");
  saveAttempt(1);
  // Compared byte for byte, so even saving the same content in another form would show.
  const std::string before = *base::ReadFile(state_path);
  ASSERT_TRUE(autoUpdateRun(ctx(), deps()));
  EXPECT_EQ(out.str(), "An update to v0.5.22 is still being finished; not starting another.\n");
  EXPECT_EQ(*base::ReadFile(state_path), before);
  // With the attempt still in flight, the next run would stop before it reached the copy.
  std::filesystem::remove(state_path);

  // The copy cannot be kept: "failed", the executable untouched, nothing in flight.
  rollback_write_fails = true;
  // Fails at the copy, which comes before the record of the attempt, so the result is written to a
  // state that had no InFlight.
  auto refused = autoUpdateRun(ctx(), deps());
  ASSERT_FALSE(refused);
  autoupdate::State s = state();
  EXPECT_EQ(s.LastResult, "failed");
  EXPECT_EQ(s.LastDetail, "could not keep a copy of the current trelm on disk: open " + exe + ".rollback: permission denied");
  EXPECT_FALSE(s.InFlight);
  EXPECT_EQ(onDisk(), "old trelm");
  // The counter has run since the start of the test, so this covers the earlier exits as well.
  EXPECT_EQ(restarts, 0);
  rollback_write_fails = false;

  // The release cannot be looked up: recorded with its one-line error.
  auto unreachable = deps();
  // The message has a line break and an indent on purpose: the recorded detail must come out as
  // one line with single spaces.
  unreachable.latest = [](const base::Context&) -> base::Result<latestRelease> {
    return base::Fail(base::Error("looking up the latest version:\n  connection refused"));
  };
  ASSERT_FALSE(autoUpdateRun(ctx(), unreachable));
  EXPECT_EQ(state().LastDetail, "looking up the latest version: connection refused");
  EXPECT_EQ(onDisk(), "old trelm");
}

// The version "dev" must not count as newer than a release, or the downgrade check would end the
// run with success and leave the old executable in place.
TEST_F(AutoUpdateRun, ADevelopmentBuildTakesTheLatestRelease) {
  answers = {guardianOn("v0.5.22", "v0.5.22", "protected")};
  ASSERT_TRUE(autoUpdateRun(ctx(), deps("dev")));
  EXPECT_EQ(onDisk(), "new trelm");
  EXPECT_EQ(state().LastResult, "installed");
  EXPECT_THAT(out.str(), ::testing::HasSubstr("✅ Updated dev → v0.5.22 (" + exe + ")\n"));
}

// `current` stands for the version of the executable that is resuming, and it alone picks the
// branch: v0.5.22 means swapped, v0.5.21 not swapped, anything else is left alone.
TEST_F(AutoUpdateRun, ResumesByWhatIsOnDisk) {
  struct row {
    std::string name;
    std::string current;
    std::string copy;  // empty: none written
    std::deque<guardianapi::Status> answers;
    std::string result, detail;
    int restarts;
    bool copy_kept;
    bool fails;
  };
  const std::string copy_path = dir.Join("bin/trelm.rollback");
  // The first status call is the one that decides whether to skip the restart. In the second row
  // it gets v0.5.21, so one restart follows and the next answer shows v0.5.22. A row with a single
  // answer uses it for both calls, and a row that needs a restart but has no answers gets one that
  // fails.
  const std::vector<row> rows = {
      {"swapped, the Guardian already on the new version", "v0.5.22", "old trelm",
       {guardianOn("v0.5.22", "v0.5.22", "protected")}, "installed", "", 0, false, false},
      {"swapped, the Guardian still on the old version", "v0.5.22", "old trelm",
       {guardianOn("v0.5.21", "v0.5.21", "protected"), guardianOn("v0.5.22", "v0.5.22", "protected")}, "installed", "", 1,
       false, false},
      {"swapped, but the copy is empty", "v0.5.22", "-", {}, "failed",
       "the update was interrupted and the copy of v0.5.21 at " + copy_path + " could not be used: the copy is empty", 0,
       true, true},
      {"never swapped, the Guardian on the old version", "v0.5.21", "old trelm",
       {guardianOn("v0.5.21", "v0.5.21", "protected")}, "failed",
       "the update to v0.5.22 was interrupted before it finished; v0.5.21 stayed and it will be tried again later", 0,
       false, false},
      {"never swapped, and the old version does not come back", "v0.5.21", "old trelm", {}, "failed",
       "the update to v0.5.22 was interrupted before it finished, and v0.5.21 did not come back up either", 1, false,
       true},
      {"neither version on disk", "v0.6.0", "old trelm", {}, "failed",
       "the update to v0.5.22 was interrupted, and the trelm on disk is now v0.6.0 (neither v0.5.21 nor v0.5.22), so it "
       "was left alone; a copy of v0.5.21 is kept at " + copy_path,
       0, true, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::filesystem::remove(copy_path);
    // A "-" writes an empty file, which is not the same case as having no copy.
    if (!r.copy.empty()) {
      ASSERT_TRUE(base::WriteFileAtomic(copy_path, r.copy == "-" ? "" : r.copy));
    }
    // The 2 must show up as "attempt 2" in the first line of output: a resume prints the number it
    // finds and does not raise it.
    saveAttempt(2);
    answers = r.answers;
    restarts = 0;
    out.str("");
    auto done = autoUpdateResume(ctx(), deps(r.current));
    // Failing and recording "failed" are separate things. A resume that finds the old version
    // running records "failed" and still returns success.
    EXPECT_EQ(!done, r.fails) << (done ? "" : done.error().message());
    const autoupdate::State s = state();
    EXPECT_EQ(s.LastResult, r.result);
    EXPECT_EQ(s.LastDetail, r.detail);
    EXPECT_FALSE(s.InFlight);
    EXPECT_EQ(restarts, r.restarts);
    EXPECT_EQ(copyKept(), r.copy_kept);
    EXPECT_TRUE(out.str().starts_with("Finishing the interrupted update v0.5.21 → v0.5.22 (attempt 2; this trelm is " +
                                      r.current + ").\n"))
        << out.str();
  }
  out.str("");
  // The last row closed its attempt, so the state file exists but has nothing in flight.
  ASSERT_TRUE(autoUpdateResume(ctx(), deps()));
  EXPECT_EQ(out.str(), "No interrupted update to finish.\n");
}

TEST_F(AutoUpdateRun, AResumeRecordsItsOwnProcessFirst) {
  saveAttempt(1);
  ASSERT_TRUE(base::WriteFileAtomic(exe + ".rollback", "old trelm"));
  auto d = deps("v0.5.22");
  // The Guardian's first answer is read while the attempt still names this process.
  d.restart.status = [this](const base::Context&) -> base::Result<guardianapi::Status> {
    // The saved attempt had PID 0, so 4242 can only come from the resume itself. The entry is
    // still there at this point because it is cleared only after the verdict.
    EXPECT_EQ(state().InFlight->PID, 4242);
    return guardianOn("v0.5.22", "v0.5.22", "protected");
  };
  ASSERT_TRUE(autoUpdateResume(ctx(), d));
  EXPECT_EQ(state().LastResult, "installed");
}

// Uses a shell script in place of the updater and reads back what it wrote, since the started
// process is not waited for.
TEST(AutoUpdateProcess, StartsDetachedWithTheHeaderInAPrivateLog) {
  base::TempDir dir;
  const std::string log = dir.Join("trelm-auto-update.log");
  const std::string script = dir.Join("updater");
  // One line goes to standard error, to show that both streams reach the log. The pid comes last,
  // so once it is there the other lines are too.
  ASSERT_TRUE(base::WriteFileAtomic(script, "#!/bin/sh\necho \"args: $*\"\necho \"session: $(ps -o sid= -p $$)\" 1>&2\n"
                                            "echo \"pid: $$\"\n",
                                    {.mode = 0755}));
  const auto now = *base::ParseRFC3339("2026-12-16T12:00:00Z");
  ASSERT_TRUE(startAutoUpdateProcess(script, log, {"--resume"}, now.time, "v0.5.21"));
  std::string text;
  // The child runs on its own, so the log is polled for up to 500 times 10 ms, about 5 seconds.
  for (int i = 0; i < 500 && text.find("pid: ") == std::string::npos; ++i) {
    ::usleep(10'000);
    text = base::ReadFile(log).value_or("");
  }
  struct stat st{};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  // Only the owner may read or write the log.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The header comes before any output of the child and ends with the extra arguments. The time is
  // formatted by the same function, so the test holds in any time zone.
  const std::string header = "\n== " + base::FormatRFC3339Local(now.time) +
                             " auto-update started by the trelm Guardian (v0.5.21) --resume\nargs: update --auto-run --resume\n";
  EXPECT_TRUE(text.starts_with(header)) << text;
  // The child leads a session of its own.
  const auto sid_at = text.find("session: ");
  const auto pid_at = text.find("pid: ");
  ASSERT_NE(sid_at, std::string::npos);
  ASSERT_NE(pid_at, std::string::npos);
  // Skips the 9 characters of "session: " and reads to the end of the line. ps may pad the number
  // with spaces, so it is trimmed before the comparison.
  const std::string sid(base::TrimSpace(text.substr(sid_at + 9, text.find('\n', sid_at) - sid_at - 9)));
  const std::string pid(base::TrimSpace(text.substr(pid_at + 5, text.find('\n', pid_at) - pid_at - 5)));
  // A session's ID is the process ID of its leader, so equal numbers prove that the child leads
  // its own.
  EXPECT_EQ(sid, pid);

  // An executable that does not exist is reported to the caller, not only in the log.
  EXPECT_FALSE(startAutoUpdateProcess(dir.Join("missing"), log, {}, now.time, "v0.5.21"));
  // The folder of the log is not created on demand, and no log means no start.
  EXPECT_FALSE(startAutoUpdateProcess(script, dir.Join("no/such/folder/log"), {}, now.time, "v0.5.21"));
}

TEST(AutoUpdateHooks, TheLoopIsBuiltOnlyWhereTheServiceRunsTheGuardian) {
  EXPECT_FALSE(newGuardianAutoUpdate("/etc/trelm/config.yaml", "darwin"));
  ::setenv("TRELM_AUTO_UPDATE_INTERVAL", "1s", 1);
  // The variable is needed only while the loop is built. It is unset right after, ahead of the
  // checks, so a failed one does not leave it behind for other tests.
  auto loop = newGuardianAutoUpdate("/etc/trelm/config.yaml", "linux");
  ::unsetenv("TRELM_AUTO_UPDATE_INTERVAL");
  ASSERT_TRUE(loop);
  EXPECT_EQ(loop->StatePath, "/var/lib/trelm/auto-update.json");
  // One interval from the environment sets both the first delay and the repeat, and takes the
  // jitter away, so the times are exact.
  EXPECT_EQ(loop->first, std::chrono::seconds(1));
  EXPECT_EQ(loop->every, std::chrono::seconds(1));
  EXPECT_EQ(loop->jitter, std::chrono::nanoseconds(0));
  // Calling an empty std::function throws, so all four hooks must be filled.
  EXPECT_TRUE(loop->Check && loop->Enabled && loop->Start && loop->Resume);
  EXPECT_EQ(withoutDeletedSuffix("/usr/bin/trelm (deleted)"), "/usr/bin/trelm");
  EXPECT_EQ(withoutDeletedSuffix("/usr/bin/trelm"), "/usr/bin/trelm");
}

TEST(AutoUpdateHooks, EnabledFollowsTheLocalSettings) {
  base::TempDir dir;
  const std::string path = dir.Join("settings.json");
  // There is no file yet. That counts as unset and not as unreadable, so updates are on.
  EXPECT_TRUE(autoUpdateEnabled(path));
  ASSERT_TRUE(base::WriteFileAtomic(path, R"({"auto_update": false})"));
  EXPECT_FALSE(autoUpdateEnabled(path));
  ASSERT_TRUE(base::WriteFileAtomic(path, R"({"auto_update": true})"));
  EXPECT_TRUE(autoUpdateEnabled(path));
  // JSON cut off in the middle turns updates off: a file that cannot be understood might have said
  // no.
  ASSERT_TRUE(base::WriteFileAtomic(path, R"({"auto_update": )"));
  EXPECT_FALSE(autoUpdateEnabled(path));
}

}  // namespace
}  // namespace trelm::cli
