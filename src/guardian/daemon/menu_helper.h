// The Guardian's one-shot retirement, at its start, of the privileged menu helper daemon that
// older layouts installed.
#pragma once

#include <functional>

#include "base/context.h"
#include "install/retire_helper.h"

namespace trelm::guardian {

using retireHelperFunc = std::function<install::helperRetireOutcome(const base::Context&)>;

// Runs the retirement once and logs its outcome as "guardian_menu_helper outcome=<outcome>",
// with " err=<failure>" when it failed; a thrown failure is logged as outcome "panic".
void retireMenuHelperAtStart(const base::Context& ctx, const retireHelperFunc& retire);

}  // namespace trelm::guardian
