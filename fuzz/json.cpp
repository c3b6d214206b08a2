// JSON as the product reads it from links, codes and files.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)trelm::base::json::Parse(text);
  (void)trelm::base::json::Parse(text, {.refuse_duplicate_keys = true});
  return 0;
}
