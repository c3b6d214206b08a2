// The Core's control replies as the Guardian and the command line read them: runtime state,
// explain, application traffic and fan-out, capabilities, path recovery, probes and the
// control responses.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "coreapi/records.h"
#include "coreapi/reply_readers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace coreapi = trelm::coreapi;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)coreapi::ParseRuntimeState(text);
  (void)coreapi::ParseExplain(text);
  (void)coreapi::ParseAppTraffic(text);
  (void)coreapi::ParseFanout(text);
  (void)coreapi::ParseSafeReconnect(text);
  (void)coreapi::ParsePathRecoverySnapshot(text);
  (void)coreapi::ParseControlResponse(text);
  (void)coreapi::ParseProbeResult(text);
  return 0;
}
