/*
 * A malformed or cut-off ClientHello also yields "", so it reaches the HTTP parser too.
 */
#include "sniff/sniff.h"

namespace trelm::sniff {

std::string SniffDomain(std::string_view bytes) {
  std::string name = SniffTLSClientHelloSNI(bytes);
  if (!name.empty()) return name;
  return SniffHTTPHost(bytes);
}

}  // namespace trelm::sniff
