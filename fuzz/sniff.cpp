// The first bytes of a connection: TLS ClientHello and HTTP request sniffing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sniff/sniff.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)trelm::sniff::SniffDomain(bytes);
  (void)trelm::sniff::ParseServerNameExtension(bytes);
  (void)trelm::sniff::HostWithoutPort(bytes);
  return 0;
}
