// Links pasted into `trelm setup`, `trelm probe` and `trelm trelmlink`: a plain link of any
// scheme, or a trelm:// envelope of one or several. What they accept goes into the
// configuration and onto the terminal, so it must decode back to itself and hold no control
// character.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cli/setup/setup_links.h"
#include "trelmlink/code.h"

namespace {

bool HoldsControl(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

void Require(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace cli = trelm::cli;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto resolved = cli::resolveConfigLinks(text)) {
    Require(!resolved->links.empty() && !HoldsControl(resolved->first));
    for (const std::string& link : resolved->links) {
      auto inner = trelm::trelmlink::Decode(link);
      Require(inner.has_value() && !HoldsControl(*inner) && !HoldsControl(link));
    }
    Require(trelm::trelmlink::Decode(resolved->links.front()).value_or("") == resolved->first);
  }
  if (auto normalized = cli::normalizeClientLink(text)) {
    Require(!HoldsControl(normalized->inner) && !HoldsControl(normalized->encoded));
    auto links = trelm::trelmlink::DecodeAll(normalized->encoded);
    Require(links.has_value() && links->front() == normalized->inner);
  }
  return 0;
}
