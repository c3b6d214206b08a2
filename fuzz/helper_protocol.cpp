// What the leak-test helper and its client read from each other and from the network: a
// request or answer line reads back the same once written, and neither a captured frame nor
// a DNS answer of the bypass resolver makes a reader go astray.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "leakhelper/frame.h"
#include "leakhelper/protocol.h"
#include "leakserve/https_get.h"

namespace {

void Request(std::string_view line) {
  namespace lh = trelm::leakhelper;
  auto request = lh::ParseRequest(line);
  if (!request) return;
  const std::string written = lh::RequestLine(*request);
  auto again = lh::ParseRequest(std::string_view(written).substr(0, written.size() - 1));
  if (!again || *again != *request) std::abort();
}

void Response(std::string_view line) {
  namespace lh = trelm::leakhelper;
  auto response = lh::ParseResponse(line);
  if (!response) return;
  const std::string written = lh::ResponseLine(*response);
  auto again = lh::ParseResponse(std::string_view(written).substr(0, written.size() - 1));
  if (!again || *again != *response) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Request(text);
  Response(text);
  const auto bytes = std::as_bytes(std::span(data, size));
  const std::string_view mac = size >= 12 ? text.substr(6, 6) : std::string_view();
  (void)trelm::leakhelper::ParseFrame(bytes, mac, std::chrono::nanoseconds(0));
  trelm::leakhelper::WalkRecords(bytes, [&](std::span<const std::byte> frame) {
    (void)trelm::leakhelper::ParseFrame(frame, mac, std::chrono::nanoseconds(0));
  });
  (void)trelm::leakserve::detail::AAnswers(text, size >= 2 ? static_cast<std::uint16_t>(data[0] << 8 | data[1]) : 0);
  return 0;
}
