// The status reply the status watch reads before it starts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cli/protection/watch_probe.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)trelm::cli::readWatchProbe(text);
  return 0;
}
