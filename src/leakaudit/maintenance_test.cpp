/*
 * Drives a whole audited maintenance run with shell scripts playing the root capture child, and
 * checks the pieces it is built from. A Stage supplies the script, the command and the stop file
 * that links them: the script reports ready, the command runs, finish creates the file, and the
 * script then prints its report. The output watcher, the child arguments, the coverage rules,
 * saving and JSON decoding are tested apart from any process. Files such as the stop file, rather
 * than sleeps alone, order the events between processes, so the failure rows do not hang on
 * machine speed more than they must.
 */
#include "leakaudit/maintenance.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/cpu_time.h"
#include "base/file.h"
#include "base/json_writer.h"
#include "base/time_text.h"
#include "leakaudit/audit_file.h"

namespace trelm::leakaudit {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

TEST(AuditReadyOutputTest, MarkersSplitAcrossWritesAreFoundAndEveryByteIsPassedOn) {
  std::ostringstream log;
  int ready = 0;
  int stopping = 0;
  auditReadyOutput output(log, [&] { ++ready; }, [&] { ++stopping; });
  // This write ends inside the marker, so the count stays 0 until the next write brings "ady on".
  // The same is done below with "Capture stop" and "ping.".
  output.Write("sudo: a note\nCapture re");
  EXPECT_EQ(ready, 0);
  output.Write("ady on en0. Ctrl-C finishes a standalone capture.\n");
  EXPECT_EQ(ready, 1);
  // A repeated ready line still goes to the log, but the ready callback must not run twice.
  output.Write("Capture ready on en0. again\n");
  EXPECT_EQ(ready, 1);
  output.Write("Capture stop");
  EXPECT_EQ(stopping, 0);
  output.Write("ping.\n");
  EXPECT_EQ(stopping, 1);
  EXPECT_EQ(log.str(),
            "sudo: a note\nCapture ready on en0. Ctrl-C finishes a standalone capture.\n"
            "Capture ready on en0. again\nCapture stopping.\n");
}

TEST(CaptureChildArgsTest, TheDurationNotationAndTheTargets) {
  const std::vector<base::IPAddr> targets = {*base::ParseAddr("203.0.113.7"), *base::ParseAddr("2001:db8::1")};
  // The order is checked as well as the content, with one "--target" before each address. "-n"
  // makes sudo fail instead of asking for a password. Ten minutes is written "10m0s", with the
  // zero seconds kept.
  EXPECT_THAT(captureChildArgs("/opt/trelm", "upgrade", "en0", std::chrono::minutes(10), "/tmp/c/stop", targets),
              testing::ElementsAre("-n", "/opt/trelm", "leak-audit", "--operation", "upgrade", "--interface", "en0",
                                   "--duration", "10m0s", "--json", "--stop-file", "/tmp/c/stop", "--target",
                                   "203.0.113.7", "--target", "2001:db8::1"));
  // Minutes and seconds are split, so 90 s becomes "1m30s", and an empty target list is accepted.
  EXPECT_THAT(captureChildArgs("/opt/trelm", "test", "en1", 90s, "/s", {}),
              testing::Contains("1m30s"));
}

// Lets the cases speak in small offsets from one fixed moment: at(10) and at(20) are ten seconds
// apart whatever the clock says now.
base::TimePoint at(int seconds) { return base::TimePoint(std::chrono::seconds(1'800'000'000 + seconds)); }

// Makes a report as it looks when the capture has ended and completion has not yet run. The cases
// vary the capture's times, stop reason, completeness and verdict, while the packet count is the
// same for all.
upgradeLeakAuditReport captured(int started, int finished, std::string stop, bool complete, std::string verdict) {
  upgradeLeakAuditReport report;
  report.Started = at(started);
  report.Finished = at(finished);
  report.StopReason = std::move(stop);
  report.Complete = complete;
  report.Packets = 5;
  report.Verdict = std::move(verdict);
  return report;
}

// Coverage needs a capture that began no later than 10, ended no earlier than 20, is complete and
// had no audit failure. A capture from 10 to 20 is just enough, while one from 5 to 15 misses the
// last five seconds. "interrupted" becomes "operation_finished" only when the capture outlasted
// the command, so the row ending at 15 keeps its reason. Lack of coverage turns a verdict into
// "inconclusive", except for "direct_target_observed", since a packet that was seen stays seen.
TEST(CompleteMaintenanceReportTest, CoverageStopReasonAndVerdict) {
  struct Case {
    const char* name;
    upgradeLeakAuditReport report;
    bool audit_failed;
    bool covered;
    std::string stop_reason;
    std::string verdict;
  };
  // The command ran from 10 to 20.
  const std::vector<Case> cases = {
      {"covered, stopped by the stop file", captured(5, 21, "interrupted", true, "no_target_packets_observed"), false,
       true, "operation_finished", "no_target_packets_observed"},
      {"stopped at the command's end exactly", captured(10, 20, "interrupted", true, "passive_only"), false, true,
       "operation_finished", "passive_only"},
      {"the window ended first", captured(5, 15, "time_limit", true, "no_target_packets_observed"), false, false,
       "time_limit", "inconclusive"},
      {"interrupted before the end", captured(5, 15, "interrupted", true, "passive_only"), false, false,
       "interrupted", "inconclusive"},
      {"began after the command", captured(11, 21, "interrupted", true, "passive_only"), false, false,
       "operation_finished", "inconclusive"},
      {"incomplete", captured(5, 21, "interrupted", false, "inconclusive"), false, false, "operation_finished",
       "inconclusive"},
      {"a target packet is kept", captured(5, 15, "time_limit", false, "direct_target_observed"), false, false,
       "time_limit", "direct_target_observed"},
      {"an audit failure", captured(5, 21, "interrupted", true, "passive_only"), true, false, "operation_finished",
       "inconclusive"},
  };
  // Each case is copied because completion changes the report in place and the table is const.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    // The exit code is 3 in every row, which also shows that a failed command does not by itself
    // cost the coverage.
    completeMaintenanceReport(c.report, at(10), at(20), 3, c.audit_failed, std::nullopt);
    ASSERT_TRUE(c.report.Maintenance);
    EXPECT_EQ(c.report.Maintenance->FullyCovered, c.covered);
    EXPECT_EQ(c.report.Maintenance->ExitCode, 3);
    EXPECT_EQ(c.report.StopReason, c.stop_reason);
    EXPECT_EQ(c.report.Verdict, c.verdict);
    EXPECT_FALSE(c.report.Probe);
  }
  // The same covered capture, now with a probe: "expected" before and after, but 3 unreachable
  // samples beside 40 good ones, so the verdict speaks of interruptions.
  upgradeLeakAuditReport probed = captured(5, 21, "interrupted", true, "no_target_packets_observed");
  completeMaintenanceReport(probed, at(10), at(20), 0, false,
                            auditProbeEvidence{.Before = "expected", .During = {.Expected = 40, .Unreachable = 3},
                                               .After = "expected"});
  EXPECT_EQ(probed.Verdict, "expected_exit_with_interruptions");
}

// A stand-in for the root capture child: a shell script that speaks the child's protocol.
struct Stage {
  // Must stay the first member: the paths below are built from it, and members are initialised in
  // the order they are declared.
  base::TempDir dir;
  std::string stop = dir.Join("stop");
  std::string ran = dir.Join("ran");
  // The run made by this Stage holds a reference to this stream, and its callbacks hold the
  // Stage's address, so the Stage must outlive the run and must not be moved.
  std::ostringstream log;
  std::vector<std::string> command_lines;
  std::atomic<int> finishes{0};

  // Ready on stderr, then the report on stdout once the stop file exists (or at once).
  std::string captureScript(std::string report = "") const {
    // The default report takes its two times from shell variables through the two %s, so they are
    // the real times of this run. A report passed in goes between single quotes unescaped and so
    // must not contain a single quote.
    const std::string print =
        report.empty()
            ? R"(printf '{"operation":"test","interface":"en0","started":"%s","finished":"%s",)"
              R"("stop_reason":"interrupted","capture_complete":true,"target_count":1,)"
              R"("outbound_ip_packets":4,"target_direct_packets":0,"plain_dns_packets":0,)"
              R"("public_ipv6_packets":0,"other_public_packets":0,)"
              R"("verdict":"no_target_packets_observed","trelm_status":[]}' "$started" "$finished")"
            : "printf '%s' '" + report + "'";
    // The start time is taken before the ready line and the finish time after the stop file is
    // seen, so the command's own times fall between them. The ready line leaves in two writes, 50
    // ms apart, to exercise the split marker in a real pipe. The stop path is put in unquoted and
    // must hold no spaces or shell characters.
    return "started=$(date +%Y-%m-%dT%H:%M:%S.%N%:z); sleep 0.05; printf 'Capture rea' >&2; sleep 0.05; "
           "echo 'dy on en0. Ctrl-C finishes a standalone capture.' >&2; "
           "while [ ! -e " + stop + " ]; do sleep 0.02; done; echo 'Capture stopping.' >&2; "
           "sleep 0.05; finished=$(date +%Y-%m-%dT%H:%M:%S.%N%:z); " + print;
  }
  // The command must not be empty, as its first element becomes the program and the rest its
  // arguments. The child is plain "sh -c" with the script as args[1], a position one of the rows
  // below relies on.
  auditedRun run(std::string child_script, std::vector<std::string> command) {
    return {.child = {.path = "sh", .args = {"-c", std::move(child_script)}},
            .command = {.path = command.front(),
                        .args = {command.begin() + 1, command.end()},
                        .stdout_to = base::Output::Lines([this](std::string_view l) { command_lines.emplace_back(l); })},
            .log = log,
            .probe = std::nullopt,
            .finish = [this]() -> base::Status {
              // Counted before the write, so the number tells how often a stop was asked for, not
              // how often the file was made. The file's mere existence ends the script's loop;
              // nothing reads its content.
              ++finishes;
              return base::WriteFileAtomic(stop, "", {.mode = 0600});
            },
            .ready_limit = 12s,
            .term_grace = 2s};
  }
  // True once the command has touched the marker file, which is how the failure rows see whether
  // maintenance was started at all.
  bool commandRan() const {
    struct stat st {};
    return ::stat(ran.c_str(), &st) == 0;
  }
};

// The program printf receives "$(id)" as a plain argument and prints it back as it is. Had a shell
// come between, the line would hold the output of id instead.
TEST(RunAuditedMaintenanceTest, TheCommandRunsInsideTheCaptureAndItsArgumentsReachNoShell) {
  Stage stage;
  const auditedOutcome outcome = runAuditedMaintenance(
      base::Context::Background(), stage.run(stage.captureScript(), {"printf", "%s\\n", "$(id)"}));
  EXPECT_TRUE(outcome.audit) << outcome.audit.error().message();
  EXPECT_TRUE(outcome.maintenance);
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_THAT(stage.command_lines, testing::ElementsAre("$(id)"));
  ASSERT_TRUE(outcome.report.Maintenance);
  EXPECT_TRUE(outcome.report.Maintenance->FullyCovered);
  EXPECT_EQ(outcome.report.StopReason, "operation_finished");
  EXPECT_EQ(outcome.report.Verdict, "no_target_packets_observed");
  // The child wrote this line in two pieces, and the user still gets it whole.
  EXPECT_THAT(stage.log.str(), HasSubstr("Capture ready on en0. Ctrl-C finishes a standalone capture.\n"));
  EXPECT_THAT(stage.log.str(), HasSubstr("Capture stopping.\n"));
}

// A command that fails or cannot start is a maintenance failure, not an audit failure: the capture
// is still stopped and its report read.
TEST(RunAuditedMaintenanceTest, ExitStatusAndAFailedStart) {
  Stage stage;
  const auditedOutcome three =
      runAuditedMaintenance(base::Context::Background(), stage.run(stage.captureScript(), {"sh", "-c", "exit 3"}));
  EXPECT_TRUE(three.audit);
  EXPECT_EQ(three.exit_code, 3);
  EXPECT_FALSE(three.maintenance);
  EXPECT_EQ(three.report.Maintenance->ExitCode, 3);

  // A second Stage is needed because the stop file of the first one already exists and would end a
  // new capture at once.
  Stage missing;
  const auditedOutcome never = runAuditedMaintenance(
      base::Context::Background(), missing.run(missing.captureScript(), {"trelm-test-no-such-program"}));
  EXPECT_TRUE(never.audit);
  EXPECT_EQ(never.exit_code, -1);
  ASSERT_FALSE(never.maintenance);
  EXPECT_THAT(never.maintenance.error().message(), HasSubstr("trelm-test-no-such-program"));
  ASSERT_TRUE(never.report.Maintenance);
  EXPECT_EQ(never.report.Maintenance->ExitCode, -1);
}

// Every way the capture can fail, and what is left for the report.
TEST(RunAuditedMaintenanceTest, TheFailureRows) {
  // The rows' commands touch the Stage's marker file, so commandRan() shows whether the command
  // was reached.
  const std::string ran_marker = "touch ";
  {
    SCOPED_TRACE("the child exits before it is ready, as sudo -n refused");
    Stage stage;
    // The child fails before any ready line. Its exit status goes into the error, and what it
    // wrote reaches the user, who would otherwise not learn that sudo wanted a password.
    const auditedOutcome outcome = runAuditedMaintenance(
        base::Context::Background(),
        stage.run("echo 'sudo: a password is required' >&2; exit 1", {"sh", "-c", ran_marker + stage.ran}));
    ASSERT_FALSE(outcome.audit);
    EXPECT_EQ(outcome.audit.error().message(), "capture ended before maintenance began: exit status 1");
    // No Maintenance record is made when the command was never started, unlike in the later rows
    // where it ran.
    EXPECT_FALSE(outcome.report.Maintenance);
    EXPECT_FALSE(stage.commandRan());
    EXPECT_THAT(stage.log.str(), HasSubstr("sudo: a password is required\n"));
  }
  {
    SCOPED_TRACE("the capture child cannot start");
    Stage stage;
    auditedRun run = stage.run("exit 0", {"sh", "-c", ran_marker + stage.ran});
    // Replacing only the path makes the start itself fail, so the script "exit 0" is never run and
    // the error has to name the program.
    run.child.path = "/nonexistent/sudo";
    const auditedOutcome outcome = runAuditedMaintenance(base::Context::Background(), std::move(run));
    ASSERT_FALSE(outcome.audit);
    EXPECT_THAT(outcome.audit.error().message(), HasSubstr("/nonexistent/sudo"));
    EXPECT_FALSE(outcome.report.Maintenance);
    EXPECT_FALSE(stage.commandRan());
  }
  {
    SCOPED_TRACE("the capture ends during the baseline probe");
    Stage stage;
    // The capture stops only once the baseline probe has begun.
    const std::string probing = stage.dir.Join("probing");
    // The child announces itself ready and then waits for a file that the probe creates. That
    // fixes the order: the capture cannot end before the baseline probe has begun.
    auditedRun run = stage.run("echo 'Capture ready on en0. x' >&2; while [ ! -e " + probing +
                                   " ]; do sleep 0.02; done; echo 'Capture stopping.' >&2; exit 1",
                               {"sh", "-c", ran_marker + stage.ran});
    run.probe = [probing](const base::Context& scope) {
      EXPECT_TRUE(base::WriteFileAtomic(probing, "", {.mode = 0600}));
      // Keeps the probe busy far longer than the child needs to notice the file and exit, so that
      // the end of the capture falls inside the probe.
      scope.Wait(30s);
      return std::string("unreachable");
    };
    const auditedOutcome outcome = runAuditedMaintenance(base::Context::Background(), std::move(run));
    ASSERT_FALSE(outcome.audit);
    EXPECT_EQ(outcome.audit.error().message(), "capture ended during the baseline probe: exit status 1");
    EXPECT_FALSE(outcome.report.Maintenance);
    EXPECT_FALSE(stage.commandRan());
  }
  {
    SCOPED_TRACE("the child ends without an error before it is ready");
    Stage stage;
    // Exit status 0 is no success here, since the ready line never came. With no failing status to
    // quote, the message says "capture closed".
    const auditedOutcome outcome =
        runAuditedMaintenance(base::Context::Background(), stage.run("exit 0", {"sh", "-c", ran_marker + stage.ran}));
    ASSERT_FALSE(outcome.audit);
    EXPECT_EQ(outcome.audit.error().message(), "capture ended before maintenance began: capture closed");
    EXPECT_FALSE(stage.commandRan());
  }
  {
    SCOPED_TRACE("never ready: the stop file, SIGTERM, and no kill while the child obeys");
    Stage stage;
    // The child neither reports ready nor looks at the stop file, so only the signal can end it. A
    // shell runs its trap after the current foreground command returns, hence the many short
    // sleeps instead of a long one.
    auditedRun run = stage.run("trap 'echo terminated >&2; exit 0' TERM; while :; do sleep 0.02; done",
                               {"sh", "-c", ran_marker + stage.ran});
    // Long enough for the shell to have set its trap on a busy machine.
    run.ready_limit = 3s;
    const auditedOutcome outcome = runAuditedMaintenance(base::Context::Background(), std::move(run));
    ASSERT_FALSE(outcome.audit);
    EXPECT_EQ(outcome.audit.error().message(), "capture did not become ready; maintenance was not started");
    // The stop file is asked for exactly once even though the capture never became ready; the
    // "terminated" line then proves that SIGTERM arrived and was handled.
    EXPECT_EQ(stage.finishes.load(), 1);
    EXPECT_THAT(stage.log.str(), HasSubstr("terminated\n"));
    EXPECT_FALSE(stage.commandRan());
  }
  {
    SCOPED_TRACE("never ready and deaf to SIGTERM: killed after the grace");
    Stage stage;
    // With SIGTERM ignored, only the kill ends this child. The limits are cut to 200 ms and 300
    // ms, so the row takes about half a second instead of the default 14 seconds.
    auditedRun run = stage.run("trap '' TERM; while :; do sleep 0.02; done", {"true"});
    run.ready_limit = 200ms;
    run.term_grace = 300ms;
    const auditedOutcome outcome = runAuditedMaintenance(base::Context::Background(), std::move(run));
    EXPECT_EQ(outcome.audit.error().message(), "capture did not become ready; maintenance was not started");
  }
  {
    SCOPED_TRACE("the report does not decode");
    Stage stage;
    // The capture and the command both run normally and only the report text is unreadable. The
    // Maintenance record must still be there, but a run without a readable report counts as not
    // covered.
    const auditedOutcome outcome =
        runAuditedMaintenance(base::Context::Background(), stage.run(stage.captureScript("not json"), {"true"}));
    ASSERT_FALSE(outcome.audit);
    EXPECT_THAT(outcome.audit.error().message(), HasSubstr("decoding the capture report: "));
    ASSERT_TRUE(outcome.report.Maintenance);
    EXPECT_FALSE(outcome.report.Maintenance->FullyCovered);
    EXPECT_EQ(outcome.report.Verdict, "inconclusive");
  }
  {
    SCOPED_TRACE("the stop file cannot be made: the child is stopped anyway");
    Stage stage;
    // The script waits for a stop file that never comes, because finish below fails, so it has to
    // be ended by a signal.
    auditedRun run = stage.run(stage.captureScript() + "; exit 0", {"true"});
    // The trap is put in front of the script so that it is set before the loop begins. On SIGTERM
    // the shell leaves through it without printing a report.
    run.child.args[1] = "trap 'exit 0' TERM; " + run.child.args[1];
    run.finish = [&stage]() -> base::Status {
      ++stage.finishes;
      return base::Fail(base::Error("create stop: permission denied"));
    };
    run.term_grace = 500ms;
    const auditedOutcome outcome = runAuditedMaintenance(base::Context::Background(), std::move(run));
    ASSERT_FALSE(outcome.audit);
    EXPECT_THAT(outcome.audit.error().message(), HasSubstr("create stop: permission denied"));
    ASSERT_TRUE(outcome.report.Maintenance);
    EXPECT_EQ(outcome.report.Verdict, "inconclusive");
    // The command's own result is kept although the audit failed.
    EXPECT_EQ(outcome.exit_code, 0);
  }
}

TEST(RunAuditedMaintenanceTest, TheProbeBeforeDuringAndAfter) {
  Stage stage;
  // The command lasts 0.6 s so that there is time for at least one sample while it runs.
  auditedRun run = stage.run(stage.captureScript(), {"sleep", "0.6"});
  std::atomic<int> probes{0};
  run.probe = [&](const base::Context&) {
    ++probes;
    return std::string("expected");
  };
  const auditedOutcome outcome = runAuditedMaintenance(base::Context::Background(), std::move(run));
  ASSERT_TRUE(outcome.audit) << outcome.audit.error().message();
  ASSERT_TRUE(outcome.report.Probe);
  EXPECT_EQ(outcome.report.Probe->Before, "expected");
  EXPECT_EQ(outcome.report.Probe->After, "expected");
  EXPECT_GE(outcome.report.Probe->During.Expected, 1);
  EXPECT_EQ(outcome.report.Verdict, "expected_exit_observed");
  // Each call returns "expected", so the sampled count plus the one before and the one after must
  // equal the calls made: 3 samples, for example, mean 5 calls. A lost or doubled sample would
  // break the sum.
  EXPECT_EQ(probes.load(), outcome.report.Probe->During.Expected + 2);

  // A capture that stops before the command ends: no "after", so no clean verdict.
  Stage early;
  // The command creates this file and then sleeps, and the child exits when it sees the file. The
  // capture thus ends while the command is still running.
  const std::string started = early.dir.Join("started");
  auditedRun cut = early.run("echo 'Capture ready on en0. x' >&2; while [ ! -e " + started +
                                 " ]; do sleep 0.02; done; echo 'Capture stopping.' >&2; exit 1",
                             {"sh", "-c", "touch " + started + "; sleep 0.6"});
  cut.probe = [](const base::Context&) { return std::string("expected"); };
  const auditedOutcome stopped = runAuditedMaintenance(base::Context::Background(), std::move(cut));
  ASSERT_TRUE(stopped.report.Probe);
  EXPECT_EQ(stopped.report.Probe->After, "");
  EXPECT_EQ(stopped.report.Verdict, "inconclusive");
}

TEST(SaveMaintenanceAuditTest, APrivateNewFileInAPrivateFolder) {
  base::TempDir home;
  const std::string dir = auditDirectory(home.path());
  EXPECT_EQ(dir, home.path() + "/Library/Logs/trelm/leak-audits");
  ASSERT_TRUE(makeAuditDirectory(dir));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  upgradeLeakAuditReport report = captured(5, 21, "operation_finished", true, "passive_only");
  // The operation becomes the first part of the file name checked below.
  report.Operation = "upgrade";
  completeMaintenanceReport(report, at(10), at(20), 0, false, std::nullopt);
  // The same report is saved twice, most likely within one second, so the time in the name cannot
  // tell the files apart and the second save must still get a name of its own.
  auto first = saveMaintenanceAudit(dir, report);
  auto second = saveMaintenanceAudit(dir, report);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  const std::string name = std::filesystem::path(*first).filename().string();
  EXPECT_TRUE(name.starts_with("upgrade-")) << name;
  EXPECT_TRUE(name.ends_with(".json")) << name;
  // Only the length is compared: 8 characters for "upgrade-", 15 for the date and time with their
  // hyphen, 1 more hyphen, 6 for the ending and 5 for ".json", 35 in all.
  EXPECT_EQ(name.size(), std::string("upgrade-YYYYMMDD-HHMMSS-XXXXXX.json").size()) << name;
  ASSERT_EQ(::stat(first->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto text = base::ReadFile(*first);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("{\n  \"operation\": \"upgrade\",\n")) << *text;
  EXPECT_THAT(*text, HasSubstr("\"fully_covered\": true"));
  // Saving does not create a missing folder; makeAuditDirectory has to come first.
  EXPECT_FALSE(saveMaintenanceAudit(home.Join("missing"), report));
}

TEST(ReportFromJsonTest, TheChildsReportOfAHundredThousandPacketsDecodesQuickly) {
  std::vector<leakcheck::OutPacket> packets;
  for (int i = 0; i < 100'001; ++i) {
    packets.push_back({.At = 0, .Dst = "8.8.8.8:443", .SrcPort = 5000, .Proto = "tcp", .Bytes = 60, .QName = ""});
  }
  upgradeLeakAuditReport report = captured(0, 600, "time_limit", true, "");
  report.summarize(packets, false, {*base::ParseAddr("203.0.113.7")});
  EXPECT_EQ(report.Verdict, "inconclusive");
  // Each status has its own text, from "0" to "601", so the last one read back shows that none was
  // dropped and the order held.
  for (int i = 0; i < 602; ++i) report.addStatus({.Phase = "p", .Protection = std::to_string(i), .Version = "v"}, false, at(i));
  auto text = base::json::Encode(ToJson(report), {.indent = "  ", .escape_html = false, .trailing_newline = true});
  ASSERT_TRUE(text);
  // Begins as an error, so the check below can pass only if the timed call really stored a report.
  base::Result<upgradeLeakAuditReport> decoded = base::Fail(base::Error("not decoded"));
  // CPU time is measured instead of elapsed time, so other work on the machine does not push the
  // decoding over its limit.
  const auto took = base::CpuTimeOf([&] { decoded = ReportFromJson(*text); });
  std::printf("decoding a report of %lld packets (%zu bytes): %lld ms\n", static_cast<long long>(report.Packets),
              text->size(), static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_LT(took, 1s);
  EXPECT_EQ(decoded->Packets, 100'001);
  EXPECT_FALSE(decoded->Complete);
  EXPECT_EQ(decoded->Started, report.Started);
  EXPECT_EQ(decoded->Status.size(), 602u);
  EXPECT_EQ(decoded->Status.back().Status.Protection, "601");
  // A number where the operation's text belongs must be refused, not converted.
  EXPECT_FALSE(ReportFromJson(R"({"operation": 3})"));
}

}  // namespace
}  // namespace trelm::leakaudit
