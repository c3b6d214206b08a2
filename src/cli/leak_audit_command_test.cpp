/*
 * Checks which message the leak audit gives for unusable flags, and which failure decides its exit
 * status. Command lines run inside the test process with their exit code, output and log lines
 * captured, while the rule for the final result is called directly with prepared statuses.
 */
#include "cli/leak_audit_command.h"
#include "cli/leak_audit_wrapper.h"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "cli/run_in_process_test.h"
#include "cli/tree.h"
#include <unistd.h>

namespace trelm::cli {
namespace {

// Puts the subcommand in front, so that a case lists only its own arguments.
InProcessRun LeakAudit(std::vector<std::string> args) {
  args.insert(args.begin(), "leak-audit");
  return RunTrelmInProcess(std::move(args));
}

TEST(LeakAuditCommandTest, TheFlagChecksInOrder) {
  const std::string needs =
      "an active probe needs --probe-url, --expected-ip, and a wrapped maintenance command";
  // Several lines break two rules at once, and the message shows which check runs first. The first
  // has an unknown operation and a zero duration and reports the operation. In the last but one a
  // probe has its URL and expected address but no command after "--", so it is told what is still
  // needed.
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
    // A refused command line leaves standard output empty; its one message goes to the log.
    EXPECT_EQ(ran.out, "");
    EXPECT_THAT(ran.logged, testing::ElementsAre(message));
  }
  // Ten minutes exactly passes the checks; run by root, the wrapper refuses before sudo or the
  // command runs.
  if (::geteuid() != 0) return;
  const InProcessRun wrapped = LeakAudit({"--interface", "en0", "--duration", "10m", "--", "touch", "/nonexistent-ran"});
  EXPECT_EQ(wrapped.code, 1);
  EXPECT_THAT(wrapped.logged,
              testing::ElementsAre("run the maintenance wrapper as your normal user; only packet capture asks for sudo"));
}

// The command's own exit status above 0 wins over every audit failure; otherwise any error
// ends with status 1 and names each cause.
TEST(MaintenanceResultTest, TheExitStatusPrecedence) {
  // The arguments are the command's exit status, its own error, the audit's error and the error of
  // saving the result, in that order.
  const base::Status ok = base::Ok();
  const base::Status audit = base::Fail(base::Error("capture closed"));
  const base::Status saved = base::Fail(base::Error("write: disk full"));
  const base::Status killed = base::Fail(base::Error("signal: killed"));
  EXPECT_TRUE(maintenanceResult(0, ok, ok, ok));

  // All three errors are set, and the 3 still comes out, carried as an ExitCode inside the
  // returned error.
  const base::Status three = maintenanceResult(3, base::Fail(base::Error("exit status 3")), audit, saved);
  ASSERT_FALSE(three);
  const ExitCode* code = base::As<ExitCode>(three.error());
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(code->code, 3);

  const base::Status both = maintenanceResult(0, ok, audit, saved);
  ASSERT_FALSE(both);
  // Causes are joined one to a line, the audit before the saving. No ExitCode is attached.
  EXPECT_EQ(both.error().message(), "capture closed\nwrite: disk full");
  EXPECT_EQ(base::As<ExitCode>(both.error()), nullptr);

  // A command ended by a signal has no exit status and comes in as -1. That is not above 0, so its
  // error is reported instead of a code.
  const base::Status signalled = maintenanceResult(-1, killed, ok, ok);
  ASSERT_FALSE(signalled);
  EXPECT_EQ(signalled.error().message(), "signal: killed");
}

}  // namespace
}  // namespace trelm::cli
