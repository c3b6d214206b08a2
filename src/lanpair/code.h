// The six-digit pairing code: the password of the key exchange.
#pragma once

#include <cstdint>
#include <string>

namespace trelm::lanpair {

// A uniformly drawn code from "000000" to "999999". The random source cannot fail here:
// the base source stops the process rather than hand out predictable bytes.
std::string NewCode();

// n (below one million) as six decimal digits with leading zeros.
std::string FormatCode(std::uint32_t n);

}  // namespace trelm::lanpair
