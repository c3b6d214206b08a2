/*
 * Unwraps both inputs to bare links and checks their kinds; PhoneBundle relies on PhoneUDP's empty
 * result to mean there is no usable UDP link, and then returns main untouched, spaces included.
 */
#include "trelmlink/phone.h"

#include "linkkind/kind.h"
#include "trelmlink/code.h"

namespace trelm::trelmlink {

std::string PhoneUDP(std::string_view udp) {
  auto link = detail::bare(udp);
  if (!link || linkkind::Kind(*link) != linkkind::kHysteria2) return "";
  return std::move(*link);
}

std::string PhoneBundle(std::string_view main, std::string_view udp) {
  auto inner = detail::bare(main);
  const std::string hy2 = PhoneUDP(udp);
  if (inner && linkkind::Kind(*inner) == linkkind::kReality && !hy2.empty()) {
    return EncodeMulti({std::move(*inner), hy2});
  }
  return std::string(main);
}

}  // namespace trelm::trelmlink
