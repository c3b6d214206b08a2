/*
 * Connects the control server to the relay route by giving serveBlobVia, for each request, a fresh
 * set of bypass hooks built around that request's control object.
 */
#include "supervisor/blobvia/control_route.h"

#include "supervisor/blobvia/route.h"

namespace trelm::supervisor::detail {
namespace {

// Without a bypass refresher the step is skipped, armed-change test included.
blobViaBypass bypassOf(controlAccess& control) {
  if (!control.HasBypassRefresher()) return {};
  return {.controlLock = &control.ControlLock(),
          .changeArmed = [&control] { return control.ChangeArmed(); },
          .refresh = [&control](const std::vector<std::string>& links) {
            return control.RefreshBypass(links);
          },
          .recapture = [&control]() -> base::Status {
            auto change = control.Rehijack();
            if (!change) return base::Fail(change.error());
            return change->apply();
          }};
}

}  // namespace

blobViaHandler blobViaHandlerFor(std::shared_ptr<blobViaRunner> runner) {
  return [runner](const base::Context& ctx, std::string_view body, controlAccess& control) {
    // The hooks refer to control by reference and live in a temporary that lasts until
    // serveBlobVia has returned, so they still work when its guard narrows the bypass on the way
    // out.
    return serveBlobVia(ctx, body, runner.get(), bypassOf(control));
  };
}

}  // namespace trelm::supervisor::detail
