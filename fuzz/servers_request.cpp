// The bodies the owner's programs POST to the Guardian's /v1/servers route.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "guardian/servers/servers_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)trelm::guardian::DecodeServersRequest(text);
  return 0;
}
