/*
 * Builds the arguments for route, runs it through detail::RunRoute and parses the "key: value"
 * lines it prints. Unscoped lookups read standard output alone, so diagnostics cannot be parsed as
 * fields. Scoped lookups combine both streams, which puts "not in table" into the error's message,
 * where IsScopedRouteMissing looks for it. DirectEgressReachable chains the two kinds: it takes
 * the interface of the default route, then asks for the probe's route scoped to that interface.
 */
#include "hostnet/route_lookup.h"

#include <algorithm>
#include <charconv>

#include "base/quote.h"
#include "base/strings.h"
#include "hostnet/route_command.h"

namespace trelm::hostnet {
namespace {

using platform::CommandStreams;

// A failed lookup keeps what route said on its standard error ("not in table") as the
// cause of its "exit status 1": callers tell a missing route from a broken command by it.
base::Result<std::string> RouteStdout(const base::Context& ctx, std::vector<std::string> args) {
  auto run = detail::RunRoute(ctx, std::move(args), CommandStreams::kSeparate);
  if (run.failure) return base::Fail(std::move(*run.failure));
  return std::move(run.output);
}

}  // namespace

namespace detail {

base::Result<DefaultRoute> ParseDefaultRouteDarwin(std::string_view output) {
  DefaultRoute route;
  for (std::string_view line : base::Split(output, "\n")) {
    const auto fields = base::Fields(line);
    if (fields.size() < 2) continue;
    // There is no early exit, so if a key is repeated its last line wins.
    if (fields[0] == "gateway:") route.gateway = fields[1];
    if (fields[0] == "interface:") route.interface = fields[1];
  }
  if (route.gateway.empty() || route.interface.empty()) {
    return base::Fail(base::Errorf("could not parse the default route: {}",
                                   base::Quote(base::TrimSpace(output))));
  }
  return route;
}

}  // namespace detail

namespace {

// The value under "hopcount" in the metrics table: a header line of names, then one of numbers.
std::int64_t HopcountOf(std::string_view output) {
  const auto lines = base::Split(output, "\n");
  // Stops one line early because the names need a line of values below them. With "a hopcount b"
  // over "10 3 0" the column is 1 and the result 3.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    const auto names = base::Fields(lines[i]);
    const auto column = std::find(names.begin(), names.end(), "hopcount");
    if (column == names.end()) continue;
    const auto values = base::Fields(lines[i + 1]);
    const auto at = static_cast<std::size_t>(column - names.begin());
    std::int64_t hopcount = 0;
    if (at < values.size()) {
      const std::string_view text = values[at];
      // from_chars leaves hopcount untouched when the text is not a number or does not fit, so
      // such a value gives 0, the same as a table without the column.
      std::from_chars(text.data(), text.data() + text.size(), hopcount);
    }
    return hopcount;
  }
  return 0;
}

}  // namespace

base::Result<DarwinRouteSelection> ParseDarwinRouteSelection(std::string_view output) {
  DarwinRouteSelection selection;
  bool parsed = false;
  selection.hopcount = HopcountOf(output);
  for (std::string_view line : base::Split(output, "\n")) {
    line = base::TrimSpace(line);
    // Splitting at the first colon keeps IPv6 values whole: "gateway: fe80::1" gives the key
    // "gateway" and the value "fe80::1".
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = base::TrimSpace(line.substr(0, colon));
    const std::string_view value = base::TrimSpace(line.substr(colon + 1));
    if (key == "gateway") {
      selection.gateway = value;
    } else if (key == "interface") {
      selection.interface = value;
    } else if (key == "destination") {
      selection.destination = value;
    } else if (key == "flags") {
      // "reject" is matched in either case, but the host flag only as upper-case "HOST".
      selection.reject = base::ToLower(value).find("reject") != std::string::npos;
      selection.host = value.find("HOST") != std::string_view::npos;
    } else {
      continue;
    }
    // Reached only for the four keys above. A hopcount alone does not count as a parsed route, so
    // output with nothing but metrics is an error.
    parsed = true;
  }
  if (!parsed) {
    return base::Fail(
        base::Errorf("parse route selection: {}", base::Quote(base::TrimSpace(output))));
  }
  return selection;
}

base::Result<DefaultRoute> DarwinDefaultRoute(const base::Context& ctx) {
  auto output = RouteStdout(ctx, {"-n", "get", "default"});
  if (!output) return base::Fail(output.error());
  return detail::ParseDefaultRouteDarwin(*output);
}

base::Result<DefaultRoute> PhysicalDefaultRoute(const base::Context& ctx) {
  auto route = DarwinDefaultRoute(ctx);
  if (!route) return route;
  return DefaultRoute{std::string(base::TrimSpace(route->gateway)),
                      std::string(base::TrimSpace(route->interface))};
}

base::Result<RouteSelection> LookupRoute(const base::Context& ctx, std::string_view destination,
                                         bool ipv6) {
  std::vector<std::string> args = {"-n", "get"};
  if (ipv6) args.emplace_back("-inet6");
  args.emplace_back(destination);
  auto output = RouteStdout(ctx, std::move(args));
  if (!output) return base::Fail(output.error());
  return ParseDarwinRouteSelection(*output);
}

base::Result<DarwinRouteSelection> DarwinRouteLookup(const base::Context& ctx,
                                                     std::string_view destination, bool ipv6) {
  return LookupRoute(ctx, destination, ipv6);
}

base::Result<std::string> LookupScopedRouteDarwin(const base::Context& ctx,
                                                  std::string_view interface,
                                                  std::string_view destination) {
  auto run = detail::RunRoute(
      ctx, {"-n", "get", "-ifscope", std::string(interface), std::string(destination)},
      CommandStreams::kCombined);
  if (run.failure) {
    return base::Fail(base::Errorf("{}: {}", *run.failure, base::TrimSpace(run.output)));
  }
  auto selection = ParseDarwinRouteSelection(run.output);
  if (!selection) return base::Fail(selection.error());
  // Can be empty, since a selection also parses when only its gateway, destination or flags were
  // printed.
  return std::move(selection->interface);
}

base::Result<RouteSelection> LookupBoundRoute(const base::Context& ctx,
                                              std::string_view interface,
                                              std::string_view destination) {
  auto found = LookupScopedRouteDarwin(ctx, interface, destination);
  if (!found) {
    if (IsScopedRouteMissing(found.error())) return base::Fail(ErrRouteMissing);
    return base::Fail(found.error());
  }
  return RouteSelection{.interface = std::string(base::TrimSpace(*found))};
}

bool IsScopedRouteMissing(const base::Error& err) {
  // Reads the message and not the causes, so it suits errors from LookupScopedRouteDarwin. A
  // failed LookupRoute reads just "exit status 1" and would not match.
  return base::ToLower(err.message()).find("not in table") != std::string::npos;
}

base::Result<DirectEgress> DirectEgressReachable(const base::Context& ctx) {
  auto route = DarwinDefaultRoute(ctx);
  if (!route) return base::Fail(route.error());
  const std::string_view interface = base::TrimSpace(route->interface);
  if (interface.empty()) return DirectEgress{};
  auto scoped = LookupScopedRouteDarwin(ctx, interface, kDirectEgressProbe);
  if (scoped) {
    // A probe scoped to "en0" that comes back as "EN0" is reachable; one that comes back as
    // "utun4" is known to be unreachable.
    return DirectEgress{.reachable = base::EqualFold(base::TrimSpace(*scoped), interface),
                        .known = true};
  }
  // A missing scoped route is an answer, not a failure: known is true and reachable stays false.
  if (IsScopedRouteMissing(scoped.error())) return DirectEgress{.known = true};
  return base::Fail(scoped.error());
}

}  // namespace trelm::hostnet
