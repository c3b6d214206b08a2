// Share links of every scheme, as pasted by users.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "linkkind/kind.h"
#include "tunnel/link.h"

// No reader is picked by scheme: every input goes to all of them, so a link of one scheme also
// tests how the other parsers refuse it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace tunnel = trelm::tunnel;
  // The view has no terminating zero, so the readers must keep to its length.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)trelm::linkkind::Kind(text);
  (void)trelm::linkkind::IsClientLink(text);
  (void)tunnel::ParseVless(text);
  (void)tunnel::ServerIdentity(text);
  (void)tunnel::ServerHost(text);
  (void)tunnel::ServerPort(text);
  (void)tunnel::detail::parseHysteria2Link(text);
  (void)tunnel::detail::parseTrojanLink(text);
  (void)tunnel::detail::parseSSLink(text);
  (void)tunnel::detail::parseVmessLink(text);
  return 0;
}
