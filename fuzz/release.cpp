// The release record: any bytes either parse into a record that holds its own rules or fail.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "release/release.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace release = trelm::release;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto info = release::Parse(bytes);
  if (!info) return 0;
  if (info->SchemaVersion != release::SchemaVersion || info->Version.empty() ||
      info->Platform.empty() || info->Assets.empty()) {
    std::abort();
  }
  for (const auto& [name, digest] : info->Assets) {
    // A digest that parsed is 32 bytes of hex, so checking bytes against it can only mismatch.
    auto verified = release::VerifyAsset(*info, name, bytes);
    if (!verified && verified.error().message().find("digest invalid") != std::string::npos) {
      std::abort();
    }
  }
  return 0;
}
