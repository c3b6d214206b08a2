// The leak check's own look at the machine, as the command takes it before opening its page:
//   leak-facts facts            the local facts with the live sources, as JSON
//   leak-facts reach [bypass]   the AI-service reach probes over the current path (and the
//                               physical interface), one line each: id, path, state, detail
//   leak-facts reach only-bypass  the probes over the physical interface alone
#include <cstdio>
#include <string_view>

#include "leakcheck/records.h"
#include "leakcheck/report.h"
#include "leakserve/facts.h"
#include "leakserve/reach.h"

int main(int argc, char** argv) {
  using namespace trelm;
  if (argc < 2) return 2;
  const std::string_view what = argv[1];
  const base::Context& ctx = base::Context::Background();
  if (what == "facts") {
    const auto facts = leakserve::CollectFactsWithBudget(ctx, leakserve::LiveFactDeps(), leakserve::kDefaultFactsBudget);
    std::printf("%s\n", leakcheck::LocalFactsJSON(facts).c_str());
    return 0;
  }
  if (what != "reach") return 2;
  const std::string_view paths = argc > 2 ? argv[2] : "";
  leakserve::ReachDeps deps = leakserve::LiveReachDeps();
  if (paths == "bypass" || paths == "only-bypass") {
    auto bypass = leakserve::WithBypass(ctx, deps);
    if (!bypass) {
      std::printf("error: %s\n", bypass.error().message().c_str());
      return 1;
    }
    deps = *bypass;
    if (paths == "only-bypass") deps.CurrentDial = nullptr;
  }
  for (const auto& probe : leakserve::CollectReach(ctx, deps)) {
    const std::string_view state = leakcheck::String(probe.State);
    std::printf("%s %s %.*s %s\n", probe.TargetID.c_str(), probe.Path.c_str(), static_cast<int>(state.size()),
                state.data(), probe.Detail.c_str());
  }
  return 0;
}
