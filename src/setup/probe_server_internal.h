// The probe's choice of tunnel constructor, shared with its tests.
#pragma once

#include <string_view>

#include "base/error.h"
#include "singboxout/tunnels.h"

namespace trelm::setup::detail {

// The sing-box constructor of a link kind, or "setup cannot probe this transport engine: <kind>"
// for a kind sing-box does not carry (brook has a tunnel of its own).
base::Result<singboxout::Constructor> SingboxProbeConstructor(std::string_view kind);

}  // namespace trelm::setup::detail
