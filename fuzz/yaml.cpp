// The configuration document: the YAML reader and the whole configuration parse.
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/config.h"
#include "yaml/document.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)trelm::yaml::Document::Parse(text);
  if (auto config = trelm::config::Parse(text)) {
    (void)config->HostOverrides();
    (void)config->CurrentServer();
  }
  return 0;
}
