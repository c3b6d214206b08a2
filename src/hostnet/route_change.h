// Changing macOS routes with `/sbin/route` and telling its failures apart: a route that
// already exists and one that is not in the table are typed, everything else is a failure.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace trelm::hostnet {

inline const base::Sentinel ErrDarwinRouteExists{"the route already exists"};
inline const base::Sentinel ErrDarwinRouteNotInTable{"the route is not in the table"};

// Runs `/sbin/route` with `args`, output combined. Errors read "route <args>: <cause>:
// <output>"; when the output names a route that exists or one not in the table the error
// also carries ErrDarwinRouteExists or ErrDarwinRouteNotInTable.
base::Status RunDarwinRoute(const base::Context& ctx, const std::vector<std::string>& args);

// Classifies a route command's output: no error when no line gives a reason, else
// "the route already exists: <output>" (ErrDarwinRouteExists), "the route is not in the
// table: <output>" (ErrDarwinRouteNotInTable) or "route failed: <output>".
base::Status DarwinRouteFailure(std::string_view output);

}  // namespace trelm::hostnet
