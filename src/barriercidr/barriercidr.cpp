/*
 * Splits each address family by its top two bits: 00, 01, 10 and 11.
 */
#include "barriercidr/barriercidr.h"

namespace trelm::barriercidr {

Blocks Blocking() {
  return {
      .ipv4 = {"0.0.0.0/2", "64.0.0.0/2", "128.0.0.0/2", "192.0.0.0/2"},
      .ipv6 = {"::/2", "4000::/2", "8000::/2", "c000::/2"},
  };
}

}  // namespace trelm::barriercidr
