// The unfinished Guardian switch record, read back by the next `up` or `down` to raise or
// remove a barrier: no input may crash the reader, and whatever it accepts is a migration the
// validation passes again unchanged, written back into a record that reads the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/clock.h"
#include "cli/guardian/switch_handoff.h"
#include "guardianapi/requests.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto request = trelm::cli::decodeSwitchHandoff("switch-handoff.json", text);
  if (!request) return 0;
  auto again = trelm::guardianapi::ValidateMigrationRequest(*request);
  if (!again || *again != *request) __builtin_trap();
  const std::string written = trelm::cli::encodeSwitchHandoff(*request, trelm::base::Clock::TimePoint{});
  auto reread = trelm::cli::decodeSwitchHandoff("switch-handoff.json", written);
  if (!reread || *reread != *request) __builtin_trap();
  return 0;
}
