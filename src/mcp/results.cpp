/*
 * Builds tool-call results for successes, tool errors and refused arguments. Records and errors
 * are first encoded to JSON text by Compact, then TextContent puts that text in the single content
 * item; a schema violation skips the encoding and sends its plain message. FailureResult only
 * picks which ToolError to report and leaves the layout to errResult.
 */
#include "mcp/results.h"

#include <string>

#include "base/json_writer.h"

namespace trelm::mcp {
namespace {

using base::json::Array;
using base::json::Object;

std::string Compact(const Object& value) {
  // Encoding fails only for a float that is not finite; no record holds one.
  return base::json::Encode(value).value_or("{}");
}

Object TextContent(std::string text) {
  Object item;
  item.Add("type", "text");
  item.Add("text", std::move(text));
  Object result;
  result.Add("content", Array{item});
  return result;
}

Object IsError(std::string text) {
  Object result = TextContent(std::move(text));
  result.Add("isError", true);
  return result;
}

}  // namespace

Object SuccessResult(const Object& record) {
  Object result = TextContent(Compact(record));
  result.Add("structuredContent", record);
  return result;
}

Object errResult(const ToolError& tool_error) {
  Object body;
  body.Add("code", tool_error.Code);
  body.Add("message", tool_error.Message);
  body.AddOmitEmpty("next", base::json::ArrayOf(tool_error.Next));
  body.AddOmitEmpty("remediation", tool_error.Remediation);
  body.Add("status", "error");
  return IsError(Compact(body));
}

Object FailureResult(FailureRule rule, const base::Error& failure) {
  if (rule == FailureRule::kPassed) {
    // The lookup sees through wrapping: a ToolError wrapped with "outer" still comes back with its
    // own code and next list, and the outer text is dropped.
    if (const ToolError* passed = base::As<ToolError>(failure)) return errResult(*passed);
  }
  return errResult(ToolError{.Code = "TUNNEL_UNHEALTHY", .Message = failure.message()});
}

Object SchemaViolationResult(const base::Error& violation) {
  return IsError(violation.message());
}

}  // namespace trelm::mcp
