// Running the system route command, shared by the lookups and the changes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/system_command.h"

namespace trelm::hostnet::detail {

struct RouteRun {
  std::string output;
  // Set when the command could not start or did not exit with status 0 ("exit status 1",
  // "signal: killed" with the Context's error kept when the Context ended it); with
  // CommandStreams::kSeparate what the command said on its standard error is kept as a cause.
  std::optional<base::Error> failure;
};

RouteRun RunRoute(const base::Context& ctx, std::vector<std::string> args,
                  platform::CommandStreams streams);

}  // namespace trelm::hostnet::detail
