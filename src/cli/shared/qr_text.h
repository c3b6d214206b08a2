// A QR symbol drawn as text for a terminal: two module rows per line in half-block
// characters, with the quiet zone of 4 modules around it.
#pragma once

#include <functional>
#include <string>

namespace trelm::cli {

// Whether the module at column x, row y (both from 0) is dark.
using qrModule = std::function<bool(int x, int y)>;

// Dark modules print filled (for a light background); `invert` swaps dark and light. Empty
// for a size of 0 or less or no predicate. Every line ends with a newline.
std::string qrHalfBlocks(int size, const qrModule& dark, bool invert);

}  // namespace trelm::cli
