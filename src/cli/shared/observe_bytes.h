// Traffic amounts as the diagnostic views print them ("1023 B", "1.5 KB", "2.0 GB").
#pragma once

#include <cstdint>
#include <string>

namespace trelm::cli {

// Below 1024 the plain count with " B"; otherwise divided by 1024 until below 1024 and
// printed with one decimal and KB, MB, GB or TB; past TB once more, as PB.
std::string observeBytes(std::uint64_t bytes);

}  // namespace trelm::cli
