// The fleet subcommands as the command line runs them, against a fake Guardian socket: the
// flags and arguments reach the requests, and refusals happen before anything is sent.
#include "cli/fleet/fleet_commands.h"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/log.h"
#include "cli/fleet/fleet_calls.h"
#include "cli/testing/fake_socket_server.h"
#include "cli/testing/run_in_process.h"

namespace trelm::cli {
namespace {

using ::testing::HasSubstr;

// Points the replaceable newFleetClient at a fake socket for the life of one test, so commands run
// from parsing to request without a real Guardian. The factory is a global, so tests built on this
// fixture cannot run at the same time in one process.
class FleetCommandLine : public testing::Test {
 protected:
  // Uses dir to build the socket path, which works because dir is declared, and therefore
  // constructed, before guardian.
  FleetCommandLine() : guardian(dir.Join("guardian.sock")) {
    saved_ = newFleetClient;
    newFleetClient = [this] { return guardianFleetClient(guardian.Path()); };
  }
  // Puts the real factory back even when an assertion ended the test early.
  ~FleetCommandLine() override { newFleetClient = saved_; }

  // Returns the exit status and leaves output, errors and log text in the fixture. The texts start
  // empty on each run, but the requests recorded by guardian add up, so a second run's body is at
  // index 1.
  int Run(std::vector<std::string> args) {
    args.insert(args.begin(), {"trelm", "fleet"});
    out.str("");
    err.str("");
    base::LogCapture log;
    const int status = RunApp(AppOf({fleetCommand()}), base::Context::Background(), args, out, err);
    logged = log.Text();
    return status;
  }

  base::TempDir dir;
  fakes::FakeSocketServer guardian;
  std::ostringstream out;
  std::ostringstream err;
  std::string logged;

 private:
  std::function<std::unique_ptr<fleetClient>()> saved_;
};

TEST_F(FleetCommandLine, InitSendsTheAdminName) {
  guardian.OnJSON("POST /v1/fleet", 200, {R"({"initialized":true,"fleet_id":"f1","admin":"Ada L"})"});
  ASSERT_EQ(Run({"init", "--admin", "Ada L"}), 0) << err.str();
  ASSERT_EQ(guardian.Bodies("POST /v1/fleet").size(), 1u);
  EXPECT_EQ(guardian.Bodies("POST /v1/fleet")[0], R"({"action":"init","admin":"Ada L"})");
  EXPECT_THAT(out.str(), HasSubstr("✓ created the fleet f1 (admin: Ada L)"));
}

// No reply is prepared, because none of these commands may get as far as a request.
TEST_F(FleetCommandLine, RefusedBeforeAnythingIsSent) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"init"}, "Required flag \"admin\" not set"},
      {{"backup"}, "usage: trelm fleet backup <file>"},
      {{"server", "add", "s1"}, "usage: trelm fleet server add <name in trelm server list> --ssh <user@host>"},
      {{"member", "add", "alice", "--bogus"}, "unknown flag --bogus"},
      {{"member", "rm"}, "usage: trelm fleet member rm <name>"},
      {{"join", "trelm://vless?not-a-code", "--yes"}, "that is not a trelm fleet enrollment code"},
      {{"join"}, "usage: trelm fleet join '<enrollment code>' [--yes]"},
      {{"report", "show", "ABCDEF0123456789ABCDEF0123456789"}, "is not a report id"},
      {{"report", "rm", "a/b"}, "\"a/b\" is not a report id (trelm fleet reports lists them)"},
      {{"report", "show"}, "give one report id (trelm fleet reports lists them)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.args), 1) << c.args.front();
    EXPECT_THAT(logged, HasSubstr(c.error)) << c.args.front();
  }
  // Checked once after the loop: the fake server keeps requests from all the runs, so one stray
  // request in any case fails here.
  EXPECT_TRUE(guardian.Requests().empty());
}

// The later target is odd on purpose: it shows that the command line forwards it unaltered and
// that the refusal comes from the Guardian's 409.
TEST_F(FleetCommandLine, TheSSHTargetAfterTheNameWins) {
  guardian.OnJSON("POST /v1/fleet", 409, {R"({"error":"ssh target must be user@host","code":"fleet_invalid"})"});
  EXPECT_EQ(Run({"server", "add", "--ssh", "before@host", "s1", "--ssh", "-oProxyCommand=touch x"}), 1);
  EXPECT_THAT(logged, HasSubstr("nothing was changed: ssh target must be user@host"));
  ASSERT_EQ(guardian.Bodies("POST /v1/fleet").size(), 1u);
  EXPECT_EQ(guardian.Bodies("POST /v1/fleet")[0], R"({"action":"server_add","name":"s1","ssh":"-oProxyCommand=touch x"})");
  // Still exits with 1, since the prepared reply is an error; what counts is that the earlier
  // target is used when none follows the name.
  EXPECT_EQ(Run({"server", "add", "--ssh", "before@host", "s1"}), 1);
  EXPECT_EQ(guardian.Bodies("POST /v1/fleet").at(1), R"({"action":"server_add","name":"s1","ssh":"before@host"})");
}

TEST_F(FleetCommandLine, RestoreTakesForceAfterTheFile) {
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("fleet.bak"), "qzfb1"));
  guardian.OnJSON("POST /v1/fleet", 200, {R"({"initialized":true,"fleet_id":"f1","admin":"Ada"})"});
  const auto saved = readFleetPassphrase;
  readFleetPassphrase = [](std::string_view) -> base::Result<std::string> { return std::string("passphrase"); };
  const int status = Run({"restore", dir.Join("fleet.bak"), "--force"});
  // Restored before the first ASSERT, which returns from the test on failure and would otherwise
  // leave the stub in place for later tests.
  readFleetPassphrase = saved;
  ASSERT_EQ(status, 0) << err.str();
  // The blob is the base64 form of the five bytes written to the backup file.
  EXPECT_EQ(guardian.Bodies("POST /v1/fleet").at(0),
            R"({"action":"restore","blob":"cXpmYjE=","passphrase":"passphrase","force":true})");
}

// A server that cannot be reached does not make the deletion fail: the exit status stays 0 and the
// output names the server.
TEST_F(FleetCommandLine, ReportsListAndDelete) {
  guardian.OnJSON("POST /v1/fleet", 200,
                  {R"({"initialized":true,"unreachable_servers":["s2"]})"});
  ASSERT_EQ(Run({"report", "rm", "0123456789abcdef0123456789abcdef"}), 0) << err.str();
  EXPECT_EQ(out.str(),
            "✓ deleted here.\nStill on: s2 — trelm removes it there once protection is on and they are reachable.\n");
  EXPECT_EQ(guardian.Bodies("POST /v1/fleet").at(0), R"({"action":"report_delete","name":"0123456789abcdef0123456789abcdef"})");
}

}  // namespace
}  // namespace trelm::cli
