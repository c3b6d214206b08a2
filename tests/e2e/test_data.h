// Payloads for transfer tests: pseudo-random bytes, the same every run, so a dropped,
// repeated or reordered chunk changes what arrives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace trelm::e2e {

inline std::string RandomBody(std::size_t size) {
  std::string body(size, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& c : body) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return body;
}

}  // namespace trelm::e2e
