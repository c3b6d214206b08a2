// Moving the bypass routes and the scoped default to a new underlay: "change", falling back
// to "delete" and "add". The capture halves and IPv6 reject routes are never touched.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "supervisor/underlay/manager.h"
#include "supervisor/underlay/snapshot.h"

namespace trelm::supervisor::detail {

struct darwinUnderlayCommand {
  std::string Name;
  std::vector<std::string> Args;
  // Run after this step when it says the route is missing (or, when Optional, succeeded);
  // a fallback's own fallbacks never run.
  std::vector<darwinUnderlayCommand> Fallback;
  bool IgnoreMissing = false;  // a fallback failing with a missing route counts as done
  bool Optional = false;       // a failure is logged and skipped

  bool operator==(const darwinUnderlayCommand&) const = default;
};

using darwinUnderlayPlanSteps = std::vector<darwinUnderlayCommand>;

// Empty when both underlays have the same generation.
base::Result<darwinUnderlayPlanSteps> darwinUnderlayPlan(const UnderlaySnapshot& previous,
                                                         const UnderlaySnapshot& next,
                                                         const std::vector<std::string>& serverBypass,
                                                         const std::vector<std::string>& userBypass);

darwinUnderlayCommand darwinUnderlayChange(const std::string& prefix, const std::string& gateway);
darwinUnderlayCommand darwinUnderlayScopedDefault(const std::string& interface,
                                                  const std::string& previousInterface,
                                                  const std::string& gateway);

// The IPv4 prefixes to move, sorted; IPv6 entries stay on their own routes (logged).
base::Result<std::vector<std::string>> darwinUnderlayBypassPrefixes(
    const std::vector<std::string>& serverBypass, const std::vector<std::string>& userBypass);
bool forbiddenDarwinUnderlayPrefix(const base::IPPrefix& prefix);

base::Status executeDarwinUnderlayPlan(const base::Context& ctx, const commandRunner& runner,
                                       const darwinUnderlayPlanSteps& plan);

// The route tool's output says the route does not exist.
bool darwinRouteMissing(const base::Error& err);

}  // namespace trelm::supervisor::detail
