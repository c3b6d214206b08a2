// The update recovery descriptor's strict reader: a later Guardian trusts what it decodes to
// restore or remove installed files, so no input may crash it or slip an unknown key past it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "guardian/update/recovery_descriptor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto descriptor = trelm::guardian::decodeUpdateRecoveryDescriptor(text)) {
    // A schema-0 descriptor always reads with protocol 1.
    if (descriptor->SchemaVersion == 0 && descriptor->GuardianProtocol != 1) __builtin_trap();
  }
  return 0;
}
