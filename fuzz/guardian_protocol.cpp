// The package's Guardian-protocol entry: read from a gzip'd tar the command line downloaded,
// before anything of the package is trusted.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "guardian/update/guardian_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto protocol = trelm::guardian::requiredGuardianProtocol(bytes, "amd64")) {
    if (*protocol < 1) __builtin_trap();
  }
  return 0;
}
