// `trelm uninstall` on a Mac: the programs and launchd jobs removed, the configuration and
// the Guardian's state folder kept.
#pragma once

#include <ostream>

#include "base/context.h"
#include "base/error.h"

namespace trelm::cli {

base::Status uninstallDarwinAction(const base::Context& ctx, std::ostream& out,
                                   std::ostream& err);

}  // namespace trelm::cli
