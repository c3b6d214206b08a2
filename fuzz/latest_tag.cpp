// The release site's latest-version text: whatever the site sends, an accepted tag is one
// folder name under the release base.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "releasemanifest/latest_tag.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto tag = trelm::releasemanifest::ParseLatestTag(bytes);
  if (!tag) return 0;
  if (tag->find('/') != std::string::npos || tag->find("..") != std::string::npos || tag->size() > 64) std::abort();
  return 0;
}
