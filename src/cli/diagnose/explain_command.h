// `trelm explain <target>`: how one destination travels from this machine and, when the Core
// answers, how trelm decides it and why. Reads only; sends nothing to the destination.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ip_addr.h"
#include "cli/shared/parser.h"
#include "coreapi/client.h"
#include "coreapi/records.h"
#include "hostnet/route_lookup.h"
#include "pathview/view.h"
#include "rulereview/review.h"

namespace trelm::cli {

// The sources the command asks; tests replace them.
struct explainDeps {
  std::function<base::Result<coreapi::RuntimeState>(const base::Context&)> runtime;
  std::function<base::Result<std::vector<base::IPAddr>>(const base::Context&, const std::string& host)> resolve;
  std::function<base::Result<hostnet::DefaultRoute>(const base::Context&)> default_route;
  std::function<base::Result<hostnet::RouteSelection>(const base::Context&, std::string_view destination, bool ipv6)>
      lookup_route;
  std::function<base::Result<hostnet::RouteSelection>(const base::Context&, std::string_view interface,
                                                      std::string_view destination)>
      bound_route;
  std::function<base::Result<coreapi::ExplainResponse>(std::string_view target)> fetch_explain;
  std::function<std::optional<rulereview::Report>(const base::Context&)> review;
};

explainDeps liveExplainDeps();

// The facts of the machine half for one target.
pathview::Facts collectPathFactsWith(const base::Context& ctx, std::string_view target, const explainDeps& deps);

// The Core's fake-address range, or 198.18.0.0/15 when the text is not a prefix.
base::IPPrefix fakeIPPrefixFrom(std::string_view cidr);
pathview::RouteFact routeFact(const base::Result<hostnet::RouteSelection>& lookup);
// Only a missing socket or a refused connection means the Core is not running: a Core that
// hangs or answers badly is reported as such, never as stopped.
bool isControlSocketUnreachable(const base::Error& err);

// The review of the rules in the configuration the running Core uses; none when it cannot be read.
std::optional<rulereview::Report> explainRuleReview(const base::Context& ctx);

// What the decision is asked about: the text trimmed, a URL reduced to its host and port (the
// scheme's own port when it names none).
std::string explainTargetOf(std::string_view raw);

base::Status explainActionWith(Invocation& inv, const explainDeps& deps);
base::Status explainAction(Invocation& inv);

}  // namespace trelm::cli
