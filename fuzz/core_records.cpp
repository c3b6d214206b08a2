// The Core's records of the routes it installed, read back after a crash: the bypass
// destinations and the capture's route deletes (which become root route commands).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "supervisor/bypass/bypass_ledger.h"
#include "supervisor/capture/route_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace detail = trelm::supervisor::detail;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)detail::decodeBypassRecord(text);
  for (const auto& del : detail::decodeRouteRecord(text)) {
    if (del.size() < 3 || del[0] != "-n" || del[1] != "delete") std::abort();
  }
  return 0;
}
