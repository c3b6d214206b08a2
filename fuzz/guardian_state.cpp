// The Guardian's small state files, which anything that can write them controls: rule
// origins, the fleet member record, a pending server address move, the throughput history
// and the Core's bypass record as the doctor reads it. Times read are shown again, as the
// Guardian does when it writes the files back.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/time_text.h"
#include "doctorfacts/bypass_record.h"
#include "guardian/history/throughput_history.h"
#include "guardian/rules/rule_origins.h"
#include "guardian/rules/shared_rules.h"
#include "guardian/watch/address_move.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace guardian = trelm::guardian;
  namespace base = trelm::base;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)guardian::ParseRuleOrigins(text);
  (void)guardian::MemberRecordAdmin(text);
  (void)trelm::doctorfacts::ParseBypassRecord(text);
  if (auto move = guardian::ParseServerAddressMove(text)) {
    (void)base::FormatRFC3339NanoLocal(move->retry_at);
  }
  if (auto history = guardian::ParseThroughputState(text)) {
    for (const auto& [name, entry] : history->servers) {
      (void)base::FormatRFC3339NanoLocal(entry.observed_at);
    }
  }
  return 0;
}
