// The routing-rule commands.
#pragma once

#include "cli/shared/parser.h"

namespace trelm::cli {

Command presetCommand();
Command directCommand();
Command proxyCommand();
Command dnsCommand();
Command realtimeCommand();
Command egressCommand();

}  // namespace trelm::cli
