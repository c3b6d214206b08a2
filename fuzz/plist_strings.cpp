// The XML token scan that reads back an older launchd unit's program arguments.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "install/plist_strings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)trelm::install::plistStringValues(text);
  (void)trelm::install::launchdExecStartCmd(text);
  return 0;
}
