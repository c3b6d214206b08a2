// The tool list an agent sees: the eighteen tools in their order with their names,
// descriptions, hints and schemas. The published list is kept byte for byte in
// testdata/tools.json (TRELM_UPDATE_GOLDENS=1 rewrites it for a change that is meant).
#include <cstdlib>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/json_writer.h"
#include "mcp/registry.h"
#include "mcp/registry_schemas.h"
#include "mcp/testing_ops.h"
#include "trelm_test_paths.h"

namespace trelm::mcp {
namespace {

// Points into the source tree, so an update run rewrites the kept file itself.
const std::string kToolsGolden = std::string(TRELM_SOURCE_DIR) + "/src/mcp/testdata/tools.json";

// Encodes the whole list as one indented array with a final newline. The golden comparison is byte
// for byte, so indentation, key order and that newline all count.
std::string ListJson(const std::vector<Tool>& tools) {
  base::json::Array list;
  for (const Tool& tool : tools) list.emplace_back(ToolJson(tool));
  return base::json::Encode(base::json::Value(list), {.indent = "  ", .trailing_newline = true})
      .value();
}

// The table spells out names and descriptions again instead of taking them from the registry.
// Changing a word an agent reads therefore has to be done here as well, on purpose.
TEST(RegistryTest, TheToolsAreTheEighteenInRegistrationOrderWithTheirExactDescriptions) {
  FakeOps ops;
  const auto tools = RegisterTools(ops);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"trelm_ping", "liveness probe; returns ok=true"},
      {"trelm_capabilities", "host platform, supported transports, installed?"},
      {"trelm_status", "tunnel health, latency, mode"},
      {"trelm_diagnose", "structured findings with remediation"},
      {"trelm_inspect", "agent-readable trelm inspection bundle from the CLI JSON surface"},
      {"trelm_leak_check",
       "network-path leak check from the CLI JSON surface; outbound probes only when "
       "network=true. Browser-side checks are deliberately absent here: they need a person in "
       "front of the screen, and live in `trelm leakcheck` instead"},
      {"trelm_protection",
       "what trelm intends versus what the machine actually is: desired state, observed facts, "
       "their divergence, the reconcile loop's latest round, recovery and DNS state. Read-only, "
       "no root, no outbound probes. Use this when protection looks wrong but the tunnel looks "
       "fine"},
      {"trelm_apps",
       "which apps go through the tunnel, which go direct, and which are blocked, with the rule "
       "that decided it. Samples a short window (collection only runs while someone is "
       "looking). Read-only, no root. Executable paths are deliberately not included"},
      {"trelm_explain",
       "why a specific destination goes where it goes: the effective outcome "
       "(tunnel/direct/blocked), the routing decision behind it, the verbatim config rule that "
       "decided it, and that rule's success rate this run and across restarts. TCP and UDP "
       "answered separately. Read-only, no root, no outbound probes, no DNS. Use this when a "
       "request failed and you need to know whether trelm is the reason"},
      {"trelm_observe",
       "sample local trelm runtime counters over a short window; no outbound probes or network "
       "changes"},
      {"trelm_check",
       "run the safe trelm verification bundle: read-only inspection plus a short sample of "
       "local runtime counters. Outbound egress/DNS probes are opt-in via network=true. There "
       "is no browser option: browser-side checks need a person in front of the screen, and "
       "live in `trelm leakcheck` instead"},
      {"trelm_logs", "tail client logs for self-diagnosis"},
      {"trelm_policy_apply",
       "apply a bounded direct/proxy domain policy and reload it without restarting "
       "protection; patterns must be a domain, *.domain, IP or CIDR, and a direct rule already "
       "covered by a broader proxy rule is refused because it could never fire"},
      {"trelm_set_transport", "switch transport to a new link; armed under commit-confirmed"},
      {"trelm_reconnect",
       "safely reconnect the current transport without releasing TUN, routes, or DNS"},
      {"trelm_rehijack", "reinstall route hijack; armed under commit-confirmed"},
      {"trelm_commit", "confirm the armed change; disarms the deadman"},
      {"trelm_rollback", "immediately revert to last-known-good"},
  };
  // An ASSERT and not an EXPECT, because the loop below indexes tools up to the size of want and
  // would run past the end of a shorter list.
  ASSERT_EQ(tools.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    // A wrong name is reported with its position, since the name itself cannot be relied on to say
    // which entry failed.
    EXPECT_EQ(tools[i].name, want[i].first) << i;
    EXPECT_EQ(tools[i].description, want[i].second) << tools[i].name;
  }
}

// Sorts the tools by hint and compares the published annotations of each with what that hint
// stands for, then checks which tools landed in which group.
TEST(RegistryTest, ReadOnlyAndDestructiveToolsShareOneAnnotationRecordEachAndTheConfirmationsNone) {
  FakeOps ops;
  const auto tools = RegisterTools(ops);
  std::vector<std::string> read_only, destructive, bare;
  for (const Tool& tool : tools) {
    // Goes through the encoded text and back, so the check sees what a client would parse and not
    // the internal object.
    const auto listed = nlohmann::json::parse(base::json::Encode(ToolJson(tool)).value());
    if (tool.hint == Hint::kReadOnly) {
      read_only.push_back(tool.name);
      // Compares the whole object, so a second hint beside this one would fail as well.
      EXPECT_EQ(listed["annotations"], nlohmann::json({{"readOnlyHint", true}})) << tool.name;
    } else if (tool.hint == Hint::kDestructive) {
      destructive.push_back(tool.name);
      EXPECT_EQ(listed["annotations"], nlohmann::json({{"destructiveHint", true}})) << tool.name;
    } else {
      bare.push_back(tool.name);
      // The key itself must be missing; an empty annotations object would not pass.
      EXPECT_FALSE(listed.contains("annotations")) << tool.name;
    }
  }
  // Twelve is the ping plus the eleven tools of the read-only group.
  EXPECT_EQ(read_only.size(), 12u);
  // Names and order are both compared, so a new tool that changes the machine has to be entered
  // here deliberately.
  EXPECT_EQ(destructive, (std::vector<std::string>{"trelm_policy_apply", "trelm_set_transport",
                                                   "trelm_reconnect", "trelm_rehijack"}));
  EXPECT_EQ(bare, (std::vector<std::string>{"trelm_commit", "trelm_rollback"}));
}

TEST(RegistryTest, ThePublishedListMatchesTheGoldenFile) {
  FakeOps ops;
  const std::string text = ListJson(RegisterTools(ops));
  // Only the presence of the variable is tested, so any value switches to rewriting, even 0 or an
  // empty one.
  if (std::getenv("TRELM_UPDATE_GOLDENS") != nullptr) {
    ASSERT_TRUE(base::WriteFileAtomic(kToolsGolden, text));
  }
  // Also runs after a rewrite, so an update run still proves that the file reads back as the same
  // text.
  const auto golden = base::ReadFile(kToolsGolden);
  // Must stop the test on a failed read, since the next line dereferences the result.
  ASSERT_TRUE(golden) << golden.error().message();
  EXPECT_EQ(text, *golden);
}

// Every schema: object type, no other property, the required keys, lists that may be null.
TEST(RegistryTest, EverySchemaRefusesOtherPropertiesAndRequiresExactlyItsRequiredKeys) {
  FakeOps ops;
  for (const Tool& tool : RegisterTools(ops)) {
    // Visits the tools' own input and output schemas. kFinding is neither, so its rows are not
    // checked by this loop; kJSONCommandOut is covered because several tools return it directly.
    for (const Schema* schema : {tool.input, tool.output}) {
      const auto published = nlohmann::json::parse(base::json::Encode(SchemaJson(*schema)).value());
      EXPECT_EQ(published["type"], "object") << tool.name;
      EXPECT_EQ(published["additionalProperties"], false) << tool.name;
      std::vector<std::string> required;
      for (const Field& field : schema->fields) {
        // Builds the expected list from the rows in their order, and the comparison below is of
        // vectors, so the published order of required keys matters too.
        if (!field.optional) required.push_back(field.key);
        const auto& property = published["properties"][field.key];
        if (field.type == FieldType::kTextList || field.type == FieldType::kRecordList) {
          EXPECT_EQ(property["type"], nlohmann::json({"null", "array"})) << field.key;
        }
      }
      // A schema may publish no "required" key when nothing is required. The empty default then
      // equals the empty list built from its rows.
      EXPECT_EQ(published.value("required", std::vector<std::string>{}), required) << tool.name;
      // The loop looks only at keys the rows name; the equal count rules out an extra published
      // property.
      EXPECT_EQ(published["properties"].size(), schema->fields.size()) << tool.name;
    }
  }
}

// Calls Validate directly on small JSON texts, without running a tool. Output schemas appear among
// the cases too, because the same function checks nested records.
TEST(RegistryTest, ArgumentsAreCheckedAgainstTheInputSchema) {
  struct Case {
    const Schema* schema;
    const char* args;
    bool ok;
    // A piece of text the refusal's message must contain. It stays empty for accepted cases, where
    // there is no message to search.
    const char* names;
  };
  // The pairs show where the limits lie: 3.0 counts as an integer and 2.5 does not, and a null
  // list passes while a list holding the number 1 is refused with the item named as add[0]. The
  // long case passes with a null command, and the last one fails because inspect has no command
  // key at all.
  const Case cases[] = {
      {&schemas::kExplainIn, R"({})", false, "missing required property \"target\""},
      {&schemas::kPolicyApplyIn, R"({"add":["a.com"]})", false, "\"mode\""},
      {&schemas::kEmptyIn, R"({"x":1})", false, "unexpected additional property \"x\""},
      {&schemas::kLogsIn, R"({"lines":2.5})", false, "want integer"},
      {&schemas::kLogsIn, R"({"lines":3.0})", true, ""},
      {&schemas::kLogsIn, R"({"lines":"3"})", false, "want integer"},
      {&schemas::kPolicyApplyIn, R"({"mode":"direct","add":null})", true, ""},
      {&schemas::kPolicyApplyIn, R"({"mode":"direct","add":[1]})", false, "add[0]"},
      {&schemas::kInspectIn, R"({"probe":"yes"})", false, "want boolean"},
      {&schemas::kEmptyIn, R"([])", false, "want object"},
      {&schemas::kCheckOut,
       R"({"ok":true,"risk":"low","inspect":{"ok":true,"command":null},"observe":{"ok":true,"command":["x"],"json":{}}})",
       true, ""},
      {&schemas::kCheckOut, R"({"ok":true,"risk":"low","inspect":{"ok":true},"observe":{}})",
       false, "command"},
  };
  for (const Case& c : cases) {
    const auto st = Validate(*c.schema, nlohmann::json::parse(c.args));
    // An EXPECT, so a wrong verdict is reported with its arguments and the remaining cases still
    // run.
    EXPECT_EQ(st.has_value(), c.ok) << c.args;
    if (!st) {
      EXPECT_NE(st.error().message().find(c.names), std::string::npos) << st.error().message();
    }
  }
}

// A text with a control character never reaches a tool that runs a child (a NUL would cut
// the child's argument short): the answer is POLICY_INVALID, whatever the tool's failure
// rule. The same text without it runs.
TEST(RegistryTest, AControlCharacterInAnyTextOfAToolThatRunsAChildIsRefused) {
  FakeOps ops;
  const auto tools = RegisterTools(ops);
  // Runs a tool's handler directly, without Validate before it, so a refusal can come only from
  // the handler. An unknown tool name is recorded as a failure and gives a null result.
  const auto call = [&](const std::string& name, const nlohmann::json& args) {
    for (const Tool& tool : tools) {
      if (tool.name != name) continue;
      const base::json::Value result = tool.handler(base::Context::Background(), args);
      return nlohmann::json::parse(base::json::Encode(result).value());
    }
    ADD_FAILURE() << name;
    return nlohmann::json();
  };
  struct Case {
    std::string tool;
    nlohmann::json args;
    std::string key;
  };
  // The explicit length keeps the NUL inside the string. Built from the literal alone, it would
  // end at the NUL and become plain a.com, which is allowed.
  const std::string nul("a.com\0.evil", 10);
  // Covers more than the ASCII range below 0x20: U+007F is DEL, and U+0085 is a control character
  // that takes two bytes in UTF-8. The leak check case puts the tab in the second list item, so
  // looking at the first alone would miss it. Tools of both failure rules are included.
  const Case cases[] = {
      {"trelm_explain", {{"target", nul}}, "target"},
      {"trelm_explain", {{"target", "a.com\nb"}}, "target"},
      {"trelm_explain", {{"target", "a.com\u0085"}}, "target"},
      {"trelm_inspect", {{"target", "a.com:443\u007f"}}, "target"},
      {"trelm_leak_check", {{"expected_ips", {"203.0.113.1", "\t203.0.113.2"}}}, "expected_ips"},
      {"trelm_observe", {{"duration", "1s\r"}}, "duration"},
      {"trelm_apps", {{"for", "8s\u001b"}}, "for"},
      {"trelm_check", {{"scenario", std::string("video\0", 6)}}, "scenario"},
  };
  for (const Case& c : cases) {
    const nlohmann::json result = call(c.tool, c.args);
    EXPECT_EQ(result.value("isError", false), true) << c.tool;
    // The text of the first content item is itself JSON, so it is parsed a second time to reach
    // the code and message. The "{}" default turns a missing text into a failed comparison below.
    const auto text = nlohmann::json::parse(result["content"][0].value("text", "{}"));
    EXPECT_EQ(text.value("code", ""), "POLICY_INVALID") << c.tool << " " << c.args.dump();
    // The message names the argument's key even when the bad text is an item of a list, as with
    // expected_ips.
    EXPECT_EQ(text.value("message", ""), c.key + " 不能含控制字符(NUL、换行等)");
  }
  // No refused call got as far as an operation, which shows that the guard runs first and does not
  // merely replace the answer afterwards.
  EXPECT_EQ(ops.calls, 0);
  // The false default covers a success that has no isError key, so both a missing key and an
  // explicit false pass.
  EXPECT_NE(call("trelm_explain", {{"target", "a.com"}}).value("isError", false), true);
  // In UTF-8 the ü is the two bytes C3 BC, so a guard that refused every byte outside ASCII would
  // fail here.
  EXPECT_NE(call("trelm_explain", {{"target", "bücher.de"}}).value("isError", false), true)
      << "a letter beyond ASCII is no control character";
  // The two accepted explain calls each reached the operation once, which also shows that the zero
  // above came from a working counter.
  EXPECT_EQ(ops.calls, 2);
}

}  // namespace
}  // namespace trelm::mcp
