#include "lanpair/code.h"

#include <cstring>

#include <fmt/format.h>

#include "base/crypto.h"

namespace trelm::lanpair {
namespace {

constexpr std::uint32_t kCodes = 1'000'000;
// The largest multiple of kCodes a 32-bit draw can hold; draws at or above it are redrawn,
// so every code is equally likely.
constexpr std::uint32_t kUnbiasedLimit = (UINT32_MAX / kCodes) * kCodes;

std::uint32_t DrawUint32() {
  const std::string bytes = base::RandomBytes(sizeof(std::uint32_t));
  std::uint32_t n = 0;
  std::memcpy(&n, bytes.data(), sizeof n);
  return n;
}

}  // namespace

std::string FormatCode(std::uint32_t n) { return fmt::format("{:06d}", n % kCodes); }

std::string NewCode() {
  for (;;) {
    const std::uint32_t n = DrawUint32();
    if (n < kUnbiasedLimit) return FormatCode(n % kCodes);
  }
}

}  // namespace trelm::lanpair
