// `trelm explain`: the machine half always, the Core's decision when its socket answers.
#include <cerrno>

#include "base/strings.h"
#include "base/system_error.h"
#include "cli/diagnose/explain_command.h"
#include "cli/diagnose/explain_render.h"
#include "hostnet/host_lookup.h"

namespace trelm::cli {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kMachineHalfBudget = 6s;
constexpr std::string_view kExampleTarget = "github.com";

}  // namespace

bool isControlSocketUnreachable(const base::Error& err) {
  return base::IsErrno(err, ENOENT) || base::IsErrno(err, ECONNREFUSED);
}

explainDeps liveExplainDeps() {
  const std::string socket(coreapi::kCoreSocketPath);
  return explainDeps{
      .runtime = [socket](const base::Context& ctx) { return coreapi::FetchRuntimeStateContext(ctx, socket); },
      .resolve = [](const base::Context& ctx, const std::string& host) { return hostnet::LookupHost(ctx, host); },
      .default_route = hostnet::PhysicalDefaultRoute,
      .lookup_route = hostnet::LookupRoute,
      .bound_route = hostnet::LookupBoundRoute,
      .fetch_explain = [socket](std::string_view target) { return coreapi::FetchExplain(socket, target); },
      .review = explainRuleReview,
  };
}

base::Status explainActionWith(Invocation& inv, const explainDeps& deps) {
  const std::string target = inv.Args().empty() ? std::string() : std::string(base::TrimSpace(inv.Args()[0]));
  if (target.empty()) {
    return base::Fail(base::Error("Which target? For example: trelm explain " + std::string(kExampleTarget)));
  }
  auto [bounded, cancel] = base::WithTimeout(inv.context(), kMachineHalfBudget);
  const pathview::View view = pathview::Judge(collectPathFactsWith(bounded, target, deps));
  cancel();
  coreapi::ExplainResponse response;
  std::optional<base::Error> core_error;
  if (auto answer = deps.fetch_explain(target)) {
    response = std::move(*answer);
  } else if (base::Is(answer.error(), coreapi::ErrExplainUnsupported)) {
    return base::Fail(base::Error(
        "the running Core does not publish decision queries — upgrade and retry (trelm explain "
        "needs /v0/explain on the Core side)"));
  } else if (!isControlSocketUnreachable(answer.error())) {
    return base::Fail(base::Errorf("Core cannot answer that: {}", answer.error()));
  } else {
    core_error = answer.error();
  }
  const auto review = core_error ? std::nullopt : deps.review(inv.context());
  inv.out() << explainOutput(view, inv.Bool("json"), response, core_error, review);
  return base::Ok();
}

base::Status explainAction(Invocation& inv) { return explainActionWith(inv, liveExplainDeps()); }

}  // namespace trelm::cli
