// The flags of `setup`, which differ by platform: the router flags exist on Linux only.
#pragma once

#include <string_view>
#include <vector>

#include "cli/shared/parser.h"

namespace trelm::cli {

// "darwin": the five common flags; "linux" adds router and lan; "windows" adds two hidden ones.
std::vector<Flag> setupFlags(std::string_view platform);

}  // namespace trelm::cli
