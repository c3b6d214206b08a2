#pragma once

#include <functional>

#include "base/context.h"

namespace trelm::cli {

// Whether a Guardian just started through launchd answers on its socket in time: `answers` is
// asked every 200 ms for up to 10 s, while ctx lasts.
bool guardianAnswersWithin(const base::Context& ctx, const std::function<bool()>& answers);

}  // namespace trelm::cli
