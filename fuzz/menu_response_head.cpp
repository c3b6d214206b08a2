// The head and body checks the menu-bar application's Guardian client runs on every answer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/client/response_head.h"

using namespace trelm::menu;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view response(reinterpret_cast<const char*>(data), size);
  const auto head = parseGuardianHTTPHead(response);
  if (head) {
    // A head that passes is always inside the limits the reader's memory bound rests on.
    if (head->statusCode < 100 || head->statusCode > 599 || head->contentLength < 0 ||
        head->contentLength > kGuardianMaxContentLength || head->headerLength > kGuardianMaxHeadBytes ||
        head->headerLength > response.size()) {
      __builtin_trap();
    }
  }
  const auto complete = completeGuardianResponseLength(response);
  if (complete && *complete && **complete > response.size()) __builtin_trap();
  (void)guardianHTTPBody(response, 200);
  return 0;
}
