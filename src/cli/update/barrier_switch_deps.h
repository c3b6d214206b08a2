// The barrier switch's steps as this build takes them on the Mac.
#pragma once

#include <ostream>
#include <string>

#include "cli/update/barrier_switch.h"

namespace trelm::cli {

barrierSwitchDeps defaultBarrierSwitchDeps(const std::string& config_path, const std::string& core_socket,
                                           std::ostream& out);

}  // namespace trelm::cli
