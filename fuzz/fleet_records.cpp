// The fleet's record readers: a manifest, a device status and a diagnostic report, as they
// come out of an opened blob; whatever reads must encode, and its encoding read back to the
// same encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fleet/cap.h"
#include "fleet/records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fleet = trelm::fleet;
  const std::string_view json(reinterpret_cast<const char*>(data), size);
  if (auto manifest = fleet::DecodeManifest(json)) {
    const std::string encoded = fleet::EncodeManifest(*manifest);
    auto again = fleet::DecodeManifest(encoded);
    if (!again || fleet::EncodeManifest(*again) != encoded) std::abort();
  }
  if (auto status = fleet::DecodeDeviceStatus(json)) {
    const std::string encoded = fleet::EncodeDeviceStatus(*status);
    auto again = fleet::DecodeDeviceStatus(encoded);
    if (!again || fleet::EncodeDeviceStatus(*again) != encoded) std::abort();
  }
  if (auto diagnostic = fleet::DecodeDiagnostic(json)) {
    // The embedded reports are valid JSON by then, so the report always encodes.
    if (!fleet::EncodeDiagnostic(*diagnostic)) std::abort();
    fleet::CapDiagnostic(*diagnostic);
    if (!diagnostic->record.empty() && fleet::EncodeDiagnostic(*diagnostic)->size() > fleet::MaxReportBlob) {
      std::abort();
    }
  }
  return 0;
}
