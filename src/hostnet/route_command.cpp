/*
 * Runs the route command and folds a failed start and a bad exit into one optional error beside
 * the output.
 */
#include "hostnet/route_command.h"

#include "base/strings.h"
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
    const std::string_view said = base::TrimSpace(result->error_output);
    // With combined streams this text is already in the output, so it becomes a cause only when
    // the streams are separate.
    if (streams == platform::CommandStreams::kSeparate && !said.empty()) failure.WithCause(base::Error(std::string(said)));
    run.failure = std::move(failure);
  }
  return run;
}

}  // namespace trelm::hostnet::detail
