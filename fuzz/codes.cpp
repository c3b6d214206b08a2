// trelm:// codes: link envelopes and enrollment codes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "trelmlink/code.h"
#include "trelmlink/enrollment.h"
#include "trelmlink/phone.h"

// The same bytes go to four readers and their results are dropped, so only a crash, a hang or a
// sanitizer report counts as a finding.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace trelmlink = trelm::trelmlink;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)trelmlink::DecodeAll(text);
  (void)trelmlink::DecodeEnrollment(text);
  (void)trelmlink::detail::bare(text);
  (void)trelmlink::PhoneUDP(text);
  return 0;
}
