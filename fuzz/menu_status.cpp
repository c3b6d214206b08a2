// The status document and the small replies as the menu-bar application reads them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/client/status.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)trelm::menu::readGuardianStatus(body);
  (void)trelm::menu::readRecoverySnapshot(body);
  (void)trelm::menu::readUpdateCheck(body);
  return 0;
}
