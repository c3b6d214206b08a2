// The eighteen tools in their registration order: name, description, hint, schemas, failure
// rule and the handler that calls the operation.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/json_value.h"
#include "mcp/ops.h"
#include "mcp/results.h"
#include "mcp/schema.h"

namespace trelm::mcp {

enum class Hint {
  kNone,         // no annotations at all
  kReadOnly,     // the read-only hint
  kDestructive,  // the destructive hint
};

// Runs a call whose arguments already fit the input schema; gives the call's result.
using Handler =
    std::function<base::json::Object(const base::Context& call, const nlohmann::json& args)>;

struct Tool {
  std::string name;
  std::string description;
  Hint hint = Hint::kNone;
  const Schema* input = nullptr;
  const Schema* output = nullptr;
  FailureRule rule = FailureRule::kPassed;
  Handler handler;
};

// The tools over `ops`, which must outlive them.
std::vector<Tool> RegisterTools(Ops& ops);

// The tool as "tools/list" publishes it: name, description, inputSchema, outputSchema and,
// unless the hint is none, its annotations.
base::json::Object ToolJson(const Tool& tool);

// The shared annotation records.
const base::json::Object& ReadOnlyAnnotations();
const base::json::Object& DestructiveAnnotations();

}  // namespace trelm::mcp
