// The agent commands as an agent meets them: the real `trelm mcp` driven over its standard
// input and output by the official MCP SDK (a Node script, tests/e2e/mcp/drive.mjs, with the
// SDK installed from its lockfile into the build folder), with no Core running (its socket
// folder and the configuration folder private and empty; the reconnect's abort puts a stand-in
// Guardian in that socket folder), and the capability list, the inspect bundle and the pairing
// text from the real command line.
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/process.h"
#include "mcp_sdk.h"
#include "private_mounts.h"
#include "trelm_test_paths.h"

namespace trelm {
namespace {

using testing::HasSubstr;

const std::string kCapabilitiesGolden =
    std::string(TRELM_SOURCE_DIR) + "/src/cli/agents/testdata/capabilities.json";
const std::vector<std::string> kPrivate = {"/var/run/trelm", "/etc/trelm"};

base::ProcessResult RunCombined(base::ProcessSpec spec, std::chrono::seconds limit = std::chrono::seconds(120)) {
  spec.Combined();
  return e2e::RunProgram(std::move(spec), limit);
}

class McpAgentTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { install_output_ = e2e::InstallMcpSDK(); }

  void SetUp() override { ASSERT_EQ(install_output_, ""); }

  // One scenario of the driver in a PID namespace of its own, so the namespace's last PID
  // counts exactly the processes the server starts.
  void Scenario(const std::string& name) {
    e2e::InPrivateMounts(kPrivate, [&] {
      const auto ran = RunCombined({.path = "unshare",
                            .args = {"--pid", "--fork", "--mount-proc", "node", "drive.mjs",
                                     TRELM_EXE_PATH, name, e2e::kMcpToolsGolden},
                            .dir = e2e::kMcpSDKDir});
      std::cout << ran.output;
      EXPECT_TRUE(ran.Success()) << ran.output;
      EXPECT_THAT(ran.output, HasSubstr(name + ": passed"));
    });
  }

  static inline std::string install_output_;
};

TEST_F(McpAgentTest, InitializeNegotiatesAndTheToolListIsTheGoldenList) { Scenario("tools"); }

TEST_F(McpAgentTest, EveryReadOnlyAnswerFitsItsOutputSchemaWithTheCoreStopped) {
  Scenario("readonly");
}

TEST_F(McpAgentTest, RefusedArgumentsStartNoProcess) { Scenario("refusals"); }

TEST_F(McpAgentTest, BadLinesGetJSONRPCErrorsAndTheServerGoesOn) { Scenario("badinput"); }

TEST_F(McpAgentTest, ClosedInputEndsTheServerWithinASecondAndLeavesNoChild) {
  Scenario("stdin");
}

TEST_F(McpAgentTest, AsNobodyTheChangesAreRefused) { Scenario("nobody"); }

TEST_F(McpAgentTest, AnAbortedReconnectStopsPollingTheGuardian) { Scenario("abort"); }

TEST_F(McpAgentTest, TwoHundredConcurrentCalls) { Scenario("figure"); }

TEST_F(McpAgentTest, FourAbortedCallsEndTheirChildrenAndFreeTheirSlotsAtOnce) {
  Scenario("cancel");
}

TEST_F(McpAgentTest, AnUnknownVersionGetsTheNewestAndBatchesAreAnsweredUnder20250326Only) {
  Scenario("batches");
}

TEST(AgentCommandLineTest, CapabilitiesPrintsTheGoldenBytes) {
  const auto ran = RunCombined({.path = TRELM_EXE_PATH, .args = {"capabilities"}});
  ASSERT_TRUE(ran.Success()) << ran.output;
  const auto golden = base::ReadFile(kCapabilitiesGolden);
  ASSERT_TRUE(golden);
  // The golden file carries this build's version.
  EXPECT_EQ(ran.output, *golden);
}

TEST(AgentCommandLineTest, InspectWithTheCoreDownSucceedsWithTheStatusErrorAndTrelmUpFirst) {
  e2e::InPrivateMounts(kPrivate, [] {
    const auto ran = RunCombined({.path = TRELM_EXE_PATH,
                          .args = {"inspect", "--json", "--skip-probe"},
                          .env_add = {"TRELM_STATUS_SOCKET="}});
    ASSERT_TRUE(ran.Success()) << ran.output;
    const auto doc = nlohmann::json::parse(ran.output);
    EXPECT_EQ(doc["ok"], false);
    EXPECT_THAT(doc["status_error"].get<std::string>(),
                HasSubstr("could not reach trelm (is it running?): "));
    EXPECT_FALSE(doc.contains("status"));
    EXPECT_EQ(doc["next_actions"][0], "trelm up");
    EXPECT_EQ(doc["capabilities"]["commands"].size(), 33u);
  });
}

TEST(AgentCommandLineTest, McpInstallPrintsTheAbsolutePathQuotedWhenItMustBe) {
  const std::filesystem::path exe(TRELM_EXE_PATH);
  const auto relative = RunCombined({.path = "./trelm", .args = {"mcp", "install"}, .dir = exe.parent_path()});
  ASSERT_TRUE(relative.Success()) << relative.output;
  EXPECT_THAT(relative.output, HasSubstr("-- " + exe.string() + " mcp\n"));
  EXPECT_THAT(relative.output, HasSubstr("\"command\": \"" + exe.string() + "\""));

  char pattern[] = "/tmp/trelm-mcp-install-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path spaced = std::filesystem::path(pattern) / "my tools" / "trelm";
  std::filesystem::create_directories(spaced.parent_path());
  std::filesystem::create_symlink(exe, spaced);
  const auto quoted = RunCombined({.path = spaced.string(), .args = {"mcp", "install"}});
  std::filesystem::remove_all(pattern);
  ASSERT_TRUE(quoted.Success()) << quoted.output;
  EXPECT_THAT(quoted.output, HasSubstr("-- '" + spaced.string() + "' mcp\n"));
  EXPECT_THAT(quoted.output, HasSubstr("\"command\": \"" + spaced.string() + "\""));
}

}  // namespace
}  // namespace trelm
