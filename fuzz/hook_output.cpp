// A router hook's output, kept as the log shows it however it arrives: the first byte splits
// the rest into chunks of that size, and the tail must equal the one of the whole output.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "guardian/routerhook/output_tail.h"

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The tail from the whole output at once, in the plainest way.
std::string WholeTail(std::string_view output) {
  while (!output.empty() && IsSpace(output.front())) output.remove_prefix(1);
  while (!output.empty() && IsSpace(output.back())) output.remove_suffix(1);
  if (output.size() <= trelm::guardian::kHookOutputTail) return std::string(output);
  return "…" + std::string(output.substr(output.size() - trelm::guardian::kHookOutputTail));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = data[0] + 1;
  const std::string_view output(reinterpret_cast<const char*>(data + 1), size - 1);
  trelm::guardian::OutputTail tail;
  for (std::size_t at = 0; at < output.size(); at += chunk) {
    tail.Append(output.substr(at, std::min(chunk, output.size() - at)));
  }
  if (tail.Text() != WholeTail(output)) std::abort();
  return 0;
}
