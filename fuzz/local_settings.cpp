// The local settings file: what it reads is written back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "localsettings/localsettings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace localsettings = trelm::localsettings;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto settings = localsettings::Parse(text);
  if (!settings) return 0;
  // The input is not compared, as its layout may differ from Encode's. From this first encoding on
  // the text must be stable: it has to parse, and encode to the same bytes again.
  const std::string written = localsettings::Encode(*settings);
  auto again = localsettings::Parse(written);
  if (!again || localsettings::Encode(*again) != written) std::abort();
  return 0;
}
