/*
 * Formats the loopback store address on first use and returns that string.
 */
#include "policysync/store_addr.h"

#include <fmt/format.h>

namespace trelm::policysync {

const std::string& StoreAddr() {
  static const std::string addr = fmt::format("127.0.0.1:{}", StorePort);
  return addr;
}

}  // namespace trelm::policysync
