// The error result an agent reads, and how each failure rule fills it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_writer.h"
#include "mcp/results.h"

namespace trelm::mcp {
namespace {

// Encodes the result and reads it back with a second JSON library, so the tests check the JSON
// that would be sent and not the builder's objects.
nlohmann::json Parsed(const base::json::Object& result) {
  return nlohmann::json::parse(base::json::Encode(result).value());
}

// The one text item of a result.
std::string TextOf(const base::json::Object& result) {
  const auto parsed = Parsed(result);
  EXPECT_EQ(parsed["content"].size(), 1u);
  return parsed["content"][0]["text"].get<std::string>();
}

TEST(ErrResultTest, TheTextKeepsItsKeyOrderAndLeavesOutEmptyOptionalKeys) {
  struct Case {
    ToolError error;
    std::string text;
  };
  const Case cases[] = {
      {{.Code = "LINK_INVALID", .Message = "link 不能为空"},
       R"({"code":"LINK_INVALID","message":"link 不能为空","status":"error"})"},
      {{.Code = "DEADMAN_REVERTED", .Message = "m", .Remediation = "r", .Next = {"a", "b"}},
       R"({"code":"DEADMAN_REVERTED","message":"m","next":["a","b"],"remediation":"r","status":"error"})"},
      {{.Code = "X", .Message = "m", .Remediation = "r"},
       R"({"code":"X","message":"m","remediation":"r","status":"error"})"},
      {{.Code = "X", .Message = "<m>", .Next = {"t"}},
       R"({"code":"X","message":"\u003cm\u003e","next":["t"],"status":"error"})"},
  };
  for (const Case& c : cases) {
    const auto result = errResult(c.error);
    // Compared as a raw string, because parsing the text would sort its keys and hide a change of
    // order.
    EXPECT_EQ(TextOf(result), c.text);
    const auto parsed = Parsed(result);
    EXPECT_EQ(parsed["isError"], true);
    EXPECT_FALSE(parsed.contains("structuredContent"));
  }
}

TEST(ErrResultTest, PassedKeepsTheToolErrorAndWrappedTurnsEveryFailureIntoTunnelUnhealthy) {
  const base::Error tool = AsError({.Code = "TUNNEL_UNHEALTHY",
                                    .Message = "trelm 未运行或控制 socket 不可达",
                                    .Remediation = "trelm up"});
  EXPECT_EQ(TextOf(FailureResult(FailureRule::kPassed, tool)),
            R"({"code":"TUNNEL_UNHEALTHY","message":"trelm 未运行或控制 socket 不可达","remediation":"trelm up","status":"error"})");
  // Wrapping uses only the failure's message, which for a ToolError is its code, a colon and its
  // message. The code therefore shows up inside the text, and the remediation is lost.
  EXPECT_EQ(TextOf(FailureResult(FailureRule::kWrapped, tool)),
            R"({"code":"TUNNEL_UNHEALTHY","message":"TUNNEL_UNHEALTHY: trelm 未运行或控制 socket 不可达","status":"error"})");
  const base::Error wrapped_tool = base::Wrap(
      AsError({.Code = "POLICY_INVALID", .Message = "m", .Next = {"x"}}), "outer");
  EXPECT_EQ(TextOf(FailureResult(FailureRule::kPassed, wrapped_tool)),
            R"({"code":"POLICY_INVALID","message":"m","next":["x"],"status":"error"})");
  // A plain error has no code of its own, so its message lands unchanged under TUNNEL_UNHEALTHY.
  EXPECT_EQ(TextOf(FailureResult(FailureRule::kWrapped, base::Error("plain failure"))),
            R"({"code":"TUNNEL_UNHEALTHY","message":"plain failure","status":"error"})");
}

TEST(ErrResultTest, ASuccessCarriesTheRecordAsStructuredContentAndAsItsText) {
  base::json::Object record;
  record.Add("ok", true);
  const auto parsed = Parsed(SuccessResult(record));
  // A braced list of pairs whose first elements are strings becomes a JSON object in nlohmann, so
  // this compares with {"ok":true} and not with a nested array.
  EXPECT_EQ(parsed["structuredContent"], nlohmann::json({{"ok", true}}));
  EXPECT_EQ(parsed["content"][0], nlohmann::json({{"type", "text"}, {"text", R"({"ok":true})"}}));
  EXPECT_FALSE(parsed.contains("isError"));
}

}  // namespace
}  // namespace trelm::mcp
