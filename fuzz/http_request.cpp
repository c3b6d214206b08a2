// The HTTP server's request reader: heads and bodies (declared lengths and chunks), in
// pieces as a connection delivers them. The first input byte picks where the pieces split;
// the limits are small so that short inputs reach every one of them.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/http_request_reader.h"

namespace {

using trelm::base::http::RequestReader;

constexpr trelm::base::http::RequestLimits kLimits{.max_header_bytes = 2048, .max_line_bytes = 512, .max_fields = 8};
constexpr std::size_t kBodyLimit = 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 64;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Several requests on one connection, as long as each is read whole.
  std::optional<RequestReader> reader(std::in_place, kLimits);
  std::string pending;
  std::size_t offered = 0;
  bool limited = false;
  while (offered < input.size() || !pending.empty()) {
    const std::size_t piece = std::min(step, input.size() - offered);
    pending.append(input.substr(offered, piece));
    offered += piece;
    pending.erase(0, reader->Feed(pending));
    if (!limited && (reader->state() == RequestReader::State::kBody || reader->state() == RequestReader::State::kDone)) {
      limited = true;
      (void)reader->Head();
      (void)reader->KeepAlive();
      (void)reader->ExpectsContinue();
      reader->LimitBody(kBodyLimit);
      pending.erase(0, reader->Feed(pending));
    }
    if (reader->state() == RequestReader::State::kFailed) break;
    if (reader->state() == RequestReader::State::kDone) {
      if (reader->TakeBody().size() > kBodyLimit) __builtin_trap();
      reader.emplace(kLimits);
      limited = false;
      continue;
    }
    if (piece == 0) break;
  }
  return 0;
}
