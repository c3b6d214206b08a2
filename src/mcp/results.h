// The result of a tool call as the protocol carries it: the record as structured content
// and as the one text item, or the error result with only the text item.
#pragma once

#include "base/error.h"
#include "base/json_value.h"
#include "mcp/tool_error.h"

namespace trelm::mcp {

// How a tool's handler turns a failed operation into its error result.
enum class FailureRule {
  kNever,    // the operation cannot fail
  kWrapped,  // every failure is TUNNEL_UNHEALTHY with the failure's text
  kPassed,   // the ToolError as it is
};

// {"content":[{"type":"text","text":<record as JSON>}],"structuredContent":<record>}
base::json::Object SuccessResult(const base::json::Object& record);

// {"content":[{"type":"text","text":<error text>}],"isError":true}; the text is an object
// with "code", "message", "next" (when not empty), "remediation" (when not empty) and
// "status":"error", in that order.
base::json::Object errResult(const ToolError& tool_error);

// The error result of a failure under the rule; a failure that is no ToolError under the
// passed rule is reported as wrapped, so nothing is lost.
base::json::Object FailureResult(FailureRule rule, const base::Error& failure);

// An is-error result whose text is the reason the arguments were refused.
base::json::Object SchemaViolationResult(const base::Error& violation);

}  // namespace trelm::mcp
