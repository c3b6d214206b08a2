// The failure of a tool that the agent reads: a stable upper-case code, a message, what to do
// next and which tools to call next.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace trelm::mcp {

struct ToolError {
  std::string Code;
  std::string Message;
  std::string Remediation;
  std::vector<std::string> Next;

  // "CODE: message".
  std::string Error() const { return Code + ": " + Message; }
};

// An error whose text is the tool error's and that carries it for base::As<ToolError>.
base::Error AsError(ToolError tool_error);

}  // namespace trelm::mcp
