/*
 * Decides whether a route change failed from the printed text as well as the exit status, because
 * a failure can be printed by a command that exits with 0. RunDarwinRoute hands the output to
 * DarwinRouteFailure, which scans it line by line; the last line that gives a reason sets the type
 * of the error.
 */
#include "hostnet/route_change.h"

#include "base/strings.h"
#include "hostnet/route_command.h"

namespace trelm::hostnet {
namespace {

constexpr std::string_view kRoutePrefix = "route: ";
constexpr std::string_view kPartSeparator = ": ";

// The reason a line of route's output gives for a failure; empty when it gives none.
std::string_view LineReason(std::string_view line) {
  if (line.starts_with(kRoutePrefix)) {
    // The prefix itself holds a separator, so rfind finds one: "route: bad address: x" gives "x".
    return line.substr(line.rfind(kPartSeparator) + kPartSeparator.size());
  }
  const auto parts = base::Split(line, kPartSeparator);
  if (parts.size() > 1 && !parts.back().starts_with("gateway ")) return parts.back();
  return {};
}

}  // namespace

base::Status DarwinRouteFailure(std::string_view output) {
  std::string_view reason;
  for (std::string_view line : base::Split(output, "\n")) {
    line = base::TrimSpace(line);
    if (line.empty()) continue;
    if (const std::string_view found = LineReason(line); !found.empty()) reason = found;
  }
  if (reason.empty()) return base::Ok();
  const std::string_view whole = base::TrimSpace(output);
  const std::string lowered = base::ToLower(reason);
  if (lowered == "file exists") {
    return base::Fail(base::Errorf("{}: {}", base::Error(ErrDarwinRouteExists), whole));
  }
  if (lowered == "not in table") {
    return base::Fail(base::Errorf("{}: {}", base::Error(ErrDarwinRouteNotInTable), whole));
  }
  return base::Fail(base::Errorf("route failed: {}", whole));
}

base::Status RunDarwinRoute(const base::Context& ctx, const std::vector<std::string>& args) {
  const std::string shown = base::JoinStrings(args, " ");
  auto run = detail::RunRoute(ctx, args, platform::CommandStreams::kCombined);
  if (run.failure) {
    const std::string_view output = base::TrimSpace(run.output);
    base::Error failure = output.empty()
                              ? base::Errorf("route {}: {}", shown, *run.failure)
                              : base::Errorf("route {}: {}: {}", shown, *run.failure, output);
    // route exits non-zero for an existing or absent route too; keep that testable.
    if (auto classified = DarwinRouteFailure(output); !classified) {
      // Added as a cause, the type can be found with base::Is while the message keeps its wording.
      failure.WithCause(classified.error());
    }
    return base::Fail(std::move(failure));
  }
  if (auto classified = DarwinRouteFailure(run.output); !classified) {
    return base::Fail(base::Errorf("route {}: {}", shown, classified.error()));
  }
  return base::Ok();
}

}  // namespace trelm::hostnet
