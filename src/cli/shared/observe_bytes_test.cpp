/*
 * Checks observeBytes on both sides of its unit boundaries and at the largest 64-bit count.
 */
#include "cli/shared/observe_bytes.h"

#include <gtest/gtest.h>

namespace trelm::cli {
namespace {

TEST(ObserveBytesTest, EachUnitStartsAt1024OfTheOneBelow) {
  // 1048575 / 1024 is just under 1024, so it stays in KB although one decimal rounds it to
  // "1024.0".
  const struct {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {1ULL << 30, "1.0 GB"},
      {5ULL << 40, "5.0 TB"},
      {1ULL << 50, "1.0 PB"},
      {UINT64_MAX, "16384.0 PB"},
  };
  for (const auto& c : cases) EXPECT_EQ(observeBytes(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace trelm::cli
