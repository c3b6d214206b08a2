/*
 * Runs the supplied retirement and turns each way it can end, a plain outcome, a reported failure
 * or a throw, into one log line, with nothing returned to the caller.
 */
#include "guardian/daemon/menu_helper.h"

#include <exception>

#include "base/log.h"

namespace trelm::guardian {

void retireMenuHelperAtStart(const base::Context& ctx, const retireHelperFunc& retire) {
  install::helperRetireOutcome result;
  try {
    // An empty retire throws std::bad_function_call, which is logged as a panic too.
    result = retire(ctx);
  } catch (const std::exception& thrown) {
    base::Log("guardian_menu_helper outcome=panic err={}", thrown.what());
    return;
  } catch (...) {
    base::Log("guardian_menu_helper outcome=panic err=unknown");
    return;
  }
  if (result.failure) {
    base::Log("guardian_menu_helper outcome={} err={}", result.outcome, result.failure->message());
    return;
  }
  base::Log("guardian_menu_helper outcome={}", result.outcome);
}

}  // namespace trelm::guardian
