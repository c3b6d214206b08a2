// URLs, queries and host:port texts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/host_port.h"
#include "base/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The accessors need a parsed URL, so they run on success alone. The calls after this block take
  // the raw text either way, so input refused here still reaches them.
  if (auto url = trelm::base::ParseURL(text)) {
    (void)url->Hostname();
    (void)url->Port();
    (void)url->Query();
  }
  (void)trelm::base::ParseQuery(text);
  (void)trelm::base::QueryUnescape(text);
  (void)trelm::base::PathUnescape(text);
  (void)trelm::base::SplitHostPort(text);
  return 0;
}
