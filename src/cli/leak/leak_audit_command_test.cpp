/*
 * Tests leak-audit at three depths, none of which expects a capture to start. The flag checks run
 * through the whole command in process, the choice of the final error is called as a plain
 * function, and the end of the wrapper gets made-up outcomes and a temporary folder. The blocks of
 * the last test share that folder, so their file counts depend on the order in which they run.
 */
#include "cli/leak/leak_audit_command.h"
#include "cli/leak/leak_audit_wrapper.h"

#include <filesystem>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/log.h"
#include "cli/leak/commands_leak.h"
#include "cli/testing/run_in_process.h"
#include <unistd.h>

namespace trelm::cli {
namespace {

InProcessRun RunTrelmInProcess(std::vector<std::string> args) { return RunInProcess(AppOf({leakAuditCommand()}), std::move(args)); }

// Puts the subcommand's name in front, so the cases list only what a user types after it.
InProcessRun LeakAudit(std::vector<std::string> args) {
  args.insert(args.begin(), "leak-audit");
  return RunTrelmInProcess(std::move(args));
}

// Several cases carry more than one questionable value, and the message expected shows which check
// comes first. "Upgrade" with 0s reports the operation, which also shows that case matters; 10m1s,
// one second over the limit, is reported although a target follows it.
TEST(LeakAuditCommandTest, TheFlagChecksInOrder) {
  // Expected when both probe flags are present but no command follows. The ftp case adds "-- true"
  // to get past this check and reach the one on the URL.
  const std::string needs =
      "an active probe needs --probe-url, --expected-ip, and a wrapped maintenance command";
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--operation", "Upgrade", "--duration", "0s"},
       "--operation must be test, install, upgrade, or reset"},
      {{"--duration", "10m1s", "--target", "127.0.0.1"},
       "--duration must be positive and at most 10 minutes"},
      {{"--duration", "0s"}, "--duration must be positive and at most 10 minutes"},
      {{"--target", "10.0.0.1", "--target", "fe80::1%en0"},
       "--target requires a unicast IP address without a zone"},
      {{"--target", "10.0.0.1"},
       "Wi-Fi interface was not found; specify the physical interface with --interface"},
      {{"--interface", "en0", "--probe-url", "http://192.0.2.10/ip", "--expected-ip", "203.0.113.7"},
       needs},
      {{"--interface", "en0", "--probe-url", "ftp://192.0.2.10/ip", "--expected-ip", "203.0.113.7",
        "--", "true"},
       "--probe-url requires an HTTP(S) URL without credentials, query, or fragment"},
  };
  for (const auto& [args, message] : cases) {
    const InProcessRun ran = LeakAudit(args);
    EXPECT_EQ(ran.code, 1) << message;
    EXPECT_EQ(ran.out, "");
    EXPECT_THAT(ran.logged, testing::ElementsAre(message));
  }
  // Ten minutes exactly passes the checks; run by root, the wrapper refuses before sudo or the
  // command runs.
  if (::geteuid() != 0) return;
  // The refusal comes from auditLocalMaintenance, which is called only after validate succeeds, so
  // this one log line also proves that 10m was accepted.
  const InProcessRun wrapped = LeakAudit({"--interface", "en0", "--duration", "10m", "--", "touch", "/nonexistent-ran"});
  EXPECT_EQ(wrapped.code, 1);
  EXPECT_THAT(wrapped.logged,
              testing::ElementsAre("run the maintenance wrapper as your normal user; only packet capture asks for sudo"));
}

// The command's own exit status above 0 wins over every audit failure; otherwise any error
// ends with status 1 and names each cause.
TEST(MaintenanceResultTest, TheExitStatusPrecedence) {
  const base::Status ok = base::Ok();
  const base::Status audit = base::Fail(base::Error("capture closed"));
  const base::Status saved = base::Fail(base::Error("write: disk full"));
  const base::Status killed = base::Fail(base::Error("signal: killed"));
  EXPECT_TRUE(maintenanceResult(0, ok, ok, ok));

  // All three statuses are failures here, yet only the exit status survives in the result. The
  // other two messages have to reach the user another way, which finishMaintenanceAudit does on
  // err.
  const base::Status three = maintenanceResult(3, base::Fail(base::Error("exit status 3")), audit, saved);
  ASSERT_FALSE(three);
  const ExitCode* code = base::As<ExitCode>(three.error());
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(code->code, 3);

  // The successful maintenance status adds no blank line, and the two errors keep the order of the
  // arguments. With no ExitCode inside, the error does not pass for the command's own status.
  const base::Status both = maintenanceResult(0, ok, audit, saved);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message(), "capture closed\nwrite: disk full");
  EXPECT_EQ(base::As<ExitCode>(both.error()), nullptr);

  // An exit code of -1 is not above 0, so the result is built from the errors and keeps the
  // signal's message.
  const base::Status signalled = maintenanceResult(-1, killed, ok, ok);
  ASSERT_FALSE(signalled);
  EXPECT_EQ(signalled.error().message(), "signal: killed");
}

// Builds the outcome of a command that did run: setting Maintenance is what marks it as reached.
// Interface and Operation stay unset so that a test can see them filled in later. The failure text
// is fixed and fits 3, the one nonzero code passed in.
leakaudit::auditedOutcome reachedOutcome(int exit_code, base::Status audit) {
  leakaudit::auditedOutcome outcome;
  outcome.report.Verdict = "passive_only";
  outcome.report.Maintenance = leakaudit::auditMaintenance{.Started = base::TimePoint(std::chrono::seconds(1'800'000'000)),
                                                           .Finished = base::TimePoint(std::chrono::seconds(1'800'000'010)),
                                                           .ExitCode = exit_code,
                                                           .FullyCovered = true};
  outcome.audit = std::move(audit);
  outcome.maintenance = exit_code == 0 ? base::Ok() : base::Fail(base::Error("exit status 3"));
  outcome.exit_code = exit_code;
  return outcome;
}

// What the user sees and what is saved for each way the end of the wrapper can go.
TEST(FinishMaintenanceAuditTest, TheSavedReportTheLinesAndTheResult) {
  // The number of saved files runs through the blocks: 0 after the first, 1 after the second,
  // still 1 after the failed save, and 2 after the failed write to standard output.
  base::TempDir dir;
  const maintenanceAudit audit{.operation = "upgrade", .iface = "en0", .targets = {}, .window = std::chrono::minutes(10),
                               .probe = std::nullopt, .json = false, .command = {"true"}};
  // Lists the folder afresh on each call. Directory order is unspecified, so an entry is picked by
  // index only while the folder holds a single file.
  const auto files = [&] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.push_back(entry.path().string());
    return names;
  };
  {
    SCOPED_TRACE("the command was never reached");
    std::ostringstream out, err;
    // Maintenance is left empty, which makes finishMaintenanceAudit return the audit error before
    // it saves or prints.
    leakaudit::auditedOutcome never;
    never.audit = base::Fail(base::Error("capture ended before maintenance began: exit status 1"));
    const base::Status result = finishMaintenanceAudit(std::move(never), audit, dir.path(), out, err);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "capture ended before maintenance began: exit status 1");
    EXPECT_EQ(err.str(), "");
    EXPECT_TRUE(files().empty());
  }
  {
    SCOPED_TRACE("saved, with an audit failure and the command's status 3");
    std::ostringstream out, err;
    const base::Status result =
        finishMaintenanceAudit(reachedOutcome(3, base::Fail(base::Error("capture closed"))), audit, dir.path(), out, err);
    ASSERT_EQ(files().size(), 1u);
    // The audit failure shows on err even though the returned error carries just the status 3.
    EXPECT_EQ(err.str(), "Local leak audit: passive_only · " + files()[0] + "\nLeak audit incomplete: capture closed\n");
    ASSERT_FALSE(result);
    ASSERT_NE(base::As<ExitCode>(result.error()), nullptr);
    EXPECT_EQ(base::As<ExitCode>(result.error())->code, 3);
    EXPECT_EQ(out.str(), "");
    auto saved = base::ReadFile(files()[0]);
    ASSERT_TRUE(saved);
    // reachedOutcome sets neither of these fields, so finding them in the file proves they were
    // filled in before the save.
    EXPECT_NE(saved->find("\"interface\": \"en0\""), std::string::npos) << *saved;
    EXPECT_NE(saved->find("\"operation\": \"upgrade\""), std::string::npos) << *saved;
  }
  {
    SCOPED_TRACE("the report cannot be saved");
    std::ostringstream out, err;
    // The folder is missing because finishMaintenanceAudit does not create it;
    // auditLocalMaintenance does so before the run. The command succeeded, so the save failure
    // becomes the result.
    const base::Status result = finishMaintenanceAudit(reachedOutcome(0, base::Ok()), audit, dir.Join("missing"), out, err);
    ASSERT_FALSE(result);
    EXPECT_EQ(base::As<ExitCode>(result.error()), nullptr);
    EXPECT_TRUE(err.str().starts_with("Leak audit incomplete: create " + dir.Join("missing"))) << err.str();
    EXPECT_EQ(err.str().find("Local leak audit"), std::string::npos);
  }
  {
    SCOPED_TRACE("--json to a standard output that cannot be written");
    maintenanceAudit json = audit;
    json.json = true;
    std::ostringstream out, err;
    // With badbit set each write to the stream fails. The report is saved before it is printed, so
    // the second file exists all the same.
    out.setstate(std::ios::badbit);
    const base::Status result = finishMaintenanceAudit(reachedOutcome(0, base::Ok()), json, dir.path(), out, err);
    ASSERT_FALSE(result);
    EXPECT_EQ(files().size(), 2u);
    EXPECT_THAT(err.str(), testing::StartsWith("Local leak audit: passive_only · "));
    EXPECT_THAT(err.str(), testing::EndsWith("\nLeak audit incomplete: write: output closed\n"));
  }
  {
    SCOPED_TRACE("--json: standard output holds exactly the report");
    maintenanceAudit json = audit;
    json.json = true;
    std::ostringstream out, err;
    EXPECT_TRUE(finishMaintenanceAudit(reachedOutcome(0, base::Ok()), json, dir.path(), out, err));
    // The line announcing the saved file goes to err, which leaves standard output parseable as
    // JSON from its first byte to its last.
    EXPECT_TRUE(out.str().starts_with("{\n  \"operation\": \"upgrade\",")) << out.str();
    EXPECT_TRUE(out.str().ends_with("}\n")) << out.str();
  }
}

}  // namespace
}  // namespace trelm::cli
