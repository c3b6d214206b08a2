// The agent commands' outputs: the capability document byte for byte (testdata/
// capabilities.json; TRELM_UPDATE_GOLDENS=1 rewrites it), the inspect bundle's key order and
// its ok rule, and the MCP pairing text.
#include <cstdlib>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/json_writer.h"
#include "cli/agents/agent_reports.h"
#include "cli/agents/capabilities_report.h"
#include "cli/shared/json_output.h"
#include "trelm_test_paths.h"

namespace trelm::cli {
namespace {

// Points into the source tree, so a run with TRELM_UPDATE_GOLDENS set changes the source file
// itself.
const std::string kCapabilitiesGolden =
    std::string(TRELM_SOURCE_DIR) + "/src/cli/agents/testdata/capabilities.json";

// Goes through writeJSON, which the commands also print with, so the tests compare real output
// bytes. A failed write is recorded as a test failure, but the text written so far is still
// returned.
std::string Written(const base::json::Object& value) {
  std::ostringstream out;
  EXPECT_TRUE(writeJSON(out, value));
  return out.str();
}

TEST(CapabilitiesTest, TheDocumentMatchesItsGoldenBytes) {
  // The version string is part of the golden bytes, so changing it here means rewriting the golden
  // file too.
  const std::string text = Written(capabilitiesReport("v0.5.21"));
  // Only the variable's presence counts: TRELM_UPDATE_GOLDENS=0 rewrites the file as well. The
  // comparison below still runs after a rewrite, against the bytes read back.
  if (std::getenv("TRELM_UPDATE_GOLDENS") != nullptr) {
    ASSERT_TRUE(base::WriteFileAtomic(kCapabilitiesGolden, text));
  }
  const auto golden = base::ReadFile(kCapabilitiesGolden);
  ASSERT_TRUE(golden) << golden.error().message();
  EXPECT_EQ(text, *golden);
}

TEST(CapabilitiesTest, ThirtyThreeStableEntriesWithEmptyListsLeftOut) {
  const auto doc = nlohmann::json::parse(Written(capabilitiesReport("v1")));
  EXPECT_EQ(doc["schema_version"], 1);
  EXPECT_EQ(doc["version"], "v1");
  ASSERT_EQ(doc["commands"].size(), 33u);
  const std::vector<std::string> keys{"command", "category", "summary", "stable",
                                      "requires_root", "changes_system", "changes_network",
                                      "reads_secrets"};
  for (const auto& entry : doc["commands"]) {
    EXPECT_EQ(entry["stable"], true);
    // These keys are optional in an entry: a list is either absent or holds something, so a reader
    // never meets an empty array.
    for (const char* list : {"outputs", "arguments", "examples", "safe_notes"}) {
      if (entry.contains(list)) {
        EXPECT_FALSE(entry[list].empty()) << entry["command"];
      }
    }
  }
  // The indexes pin positions as well as content: 8 is the ninth entry and 32 the last of the 33.
  // Inserting or moving a command means updating them together with the count above.
  EXPECT_FALSE(doc["commands"][0].contains("arguments"));
  EXPECT_FALSE(doc["commands"][8].contains("arguments"));
  EXPECT_EQ(doc["commands"][8]["command"], "trelm reconnect");
  EXPECT_EQ(doc["commands"][32]["command"], "trelm mcp install");
  // The key order of an entry.
  const std::string first = Written(capabilitiesReport("v1"));
  // Each search resumes where the previous key was found, so the positions can't go backwards.
  std::size_t at = 0;
  for (const std::string& key : keys) {
    const std::size_t found = first.find("\"" + key + "\"", at);
    ASSERT_NE(found, std::string::npos) << key;
    at = found;
  }
}

// Builds a report with a single check. Only kOK makes the report ok; kWarn and kFail both leave it
// not ok, which is how the tests steer the bundle's own ok.
doctor::Report DoctorWith(std::string_view status, std::string hint) {
  doctor::Report report;
  report.Kind = "client";
  report.AddCheck("service", status, "detail", hint);
  report.OK = status == doctor::kOK;
  return report;
}

TEST(InspectReportTest, TheCoreDownGivesTrelmUpFirstAndNoRepeat) {
  const base::Result<stats::Report> down =
      base::Fail(base::Error("could not reach trelm (is it running?): dial: refused"));
  const inspectReport report =
      buildInspectReport("v1", DoctorWith(doctor::kFail, "trelm up; sudo trelm setup"), down);
  // The hint holds two commands in one string and they are expected as two actions. The failed
  // status read has already put "trelm up" in the list, so the doctor's own "trelm up" is dropped
  // and only "sudo trelm setup" is added.
  EXPECT_FALSE(report.ok);
  EXPECT_EQ(report.status_error, "could not reach trelm (is it running?): dial: refused");
  EXPECT_EQ(report.next_actions, (std::vector<std::string>{"trelm up", "sudo trelm setup"}));
  const std::string text = Written(ToJson(report));
  const auto doc = nlohmann::json::parse(text);
  EXPECT_FALSE(doc.contains("status"));
  std::vector<std::string> keys;
  for (const auto& [key, value] : doc.items()) keys.push_back(key);
  // nlohmann sorts its keys; the written order is checked on the text.
  std::size_t at = 0;
  // The line break and exactly two spaces in the search match top-level keys only, so a "version"
  // or "ok" nested deeper in the capabilities or the doctor's report is not taken for the
  // bundle's.
  for (const std::string key : {"ok", "kind", "version", "secrets_redacted", "changes_system",
                                "changes_network", "capabilities", "status_error", "doctor",
                                "next_actions"}) {
    const std::size_t found = text.find("\n  \"" + key + "\"", at);
    ASSERT_NE(found, std::string::npos) << key;
    at = found;
  }
  // ToJson can write eleven top-level keys; without "status" the ten listed above are all of them.
  EXPECT_EQ(keys.size(), 10u);
}

TEST(InspectReportTest, AHealthyClientIsOkWithoutAStatusError) {
  const inspectReport report =
      buildInspectReport("v1", DoctorWith(doctor::kOK, ""), stats::Report{});
  EXPECT_TRUE(report.ok);
  // With the status read and an empty hint there is no action to suggest, so next_actions is left
  // out instead of being written as an empty list.
  const auto doc = nlohmann::json::parse(Written(ToJson(report)));
  EXPECT_TRUE(doc.contains("status"));
  EXPECT_FALSE(doc.contains("status_error"));
  EXPECT_FALSE(doc.contains("next_actions"));
  EXPECT_EQ(doc["ok"], true);
  // A doctor that is not ok keeps the bundle from being ok even with the status read.
  EXPECT_FALSE(buildInspectReport("v1", DoctorWith(doctor::kWarn, "x"), stats::Report{}).ok);
}

TEST(McpInstallTest, ThePathAppearsInBothPlacesQuotedWhereItMustBe) {
  const std::string plain = mcpInstallText("/usr/local/bin/trelm");
  EXPECT_EQ(plain,
            "把 trelm 接入你的 agent(MCP 控制面)——下面指令只需运行一次:\n\nClaude Code:\n  claude "
            "mcp add --scope user trelm -- /usr/local/bin/trelm mcp\n\n其他 MCP 客户端(如 Claude "
            "Desktop)在 mcpServers 加:\n  {\"mcpServers\": {\"trelm\": {\"command\": "
            "\"/usr/local/bin/trelm\", \"args\": [\"mcp\"]}}}\n\n若你是 AI agent:运行上面 Claude "
            "Code 命令即可获得 trelm 控制面(状态、诊断、规则修改,\ncommit-confirmed 死手兜底)。以业主身份"
            "(业主 = 运行 sudo trelm setup 的用户)无需 sudo 就能读状态、改规则、\n确认或回滚;换传输、重劫持和"
            "重连只给 root:要用它们,用 `sudo trelm mcp` 或 `ssh root@host trelm mcp` 启动 server。\n");
  // The space and the apostrophe force shell quoting, while JSON needs no escape for either, so
  // the same path looks different in the two places.
  const std::string spaced = mcpInstallText("/opt/my tools/it's/trelm");
  EXPECT_NE(spaced.find("-- '/opt/my tools/it'\\''s/trelm' mcp\n"), std::string::npos) << spaced;
  EXPECT_NE(spaced.find("\"command\": \"/opt/my tools/it's/trelm\""), std::string::npos);
  // JSON does need escapes here: the quote mark becomes \" and the backslash becomes \\.
  const std::string quoted = mcpInstallText("/a\"b\\c");
  EXPECT_NE(quoted.find("\"command\": \"/a\\\"b\\\\c\""), std::string::npos) << quoted;
}

}  // namespace
}  // namespace trelm::cli
