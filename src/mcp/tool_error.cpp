/*
 * Wraps a ToolError in a base::Error, taking its text before moving the struct in as detail.
 */
#include "mcp/tool_error.h"

#include <utility>

namespace trelm::mcp {

base::Error AsError(ToolError tool_error) {
  base::Error err(tool_error.Error());
  err.WithDetail(std::move(tool_error));
  return err;
}

}  // namespace trelm::mcp
