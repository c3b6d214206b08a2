#include "hostnet/route_command.h"

#include "hostnet/route_lookup.h"

namespace trelm::hostnet::detail {

RouteRun RunRoute(const base::Context& ctx, std::vector<std::string> args,
                  platform::CommandStreams streams) {
  auto result = platform::RunSystemCommand(ctx, kRouteCommand, std::move(args), streams);
  if (!result) return RouteRun{"", result.error()};
  RouteRun run{std::move(result->output), std::nullopt};
  if (auto exited = result->Exit(); !exited) {
    base::Error failure = exited.error();
    if (result->context_ended) {
      if (auto ended = ctx.Err()) failure.WithCause(*ended);
    }
    run.failure = std::move(failure);
  }
  return run;
}

}  // namespace trelm::hostnet::detail
