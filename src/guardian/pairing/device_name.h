// The device name a phone gives at pairing, cleaned for the trust store and the screen.
#pragma once

#include <string>
#include <string_view>

namespace trelm::guardian {

// Trimmed; broken UTF-8 as U+FFFD; control and format characters dropped; at most 40
// characters; "iPhone" when nothing is left.
std::string PairDeviceName(std::string_view name);

}  // namespace trelm::guardian
