// DNS messages as they arrive from applications and upstream servers.
#include <cstddef>
#include <cstdint>
#include <span>

#include "dns/message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace dns = trelm::dns;
  auto message = dns::Parse(std::span<const std::uint8_t>(data, size));
  if (!message) return 0;
  (void)dns::Build(*message);
  return 0;
}
