#include "cli/shared/qr_text.h"

#include <string>

#include <gtest/gtest.h>

namespace trelm::cli {
namespace {

constexpr char kFull[] = "\u2588";
constexpr char kUpper[] = "\u2580";
constexpr char kLower[] = "\u2584";

// `lines` lines of `cells` copies of `fill`, with `special` as cell `at` of line `line`.
std::string Drawing(int lines, int cells, const std::string& fill, int line, int at,
                    const std::string& special) {
  std::string text;
  for (int l = 0; l < lines; ++l) {
    for (int c = 0; c < cells; ++c) text += l == line && c == at ? special : fill;
    text += '\n';
  }
  return text;
}

TEST(QRHalfBlocks, OneDarkModuleInItsQuietZone) {
  const auto dark = [](int, int) { return true; };
  EXPECT_EQ(qrHalfBlocks(1, dark, false), Drawing(5, 9, " ", 2, 4, kUpper));
  EXPECT_EQ(qrHalfBlocks(1, dark, true), Drawing(5, 9, kFull, 2, 4, kLower));
}

TEST(QRHalfBlocks, TwoRowsPerLineFromThePredicate) {
  // A 2x2 symbol: only (1, 1) dark, so line 2 has a lower half block at cell 4 + 1.
  const auto dark = [](int x, int y) { return x == 1 && y == 1; };
  EXPECT_EQ(qrHalfBlocks(2, dark, false), Drawing(5, 10, " ", 2, 5, kLower));
  // A 3-row symbol: its last row shares a line with the quiet zone's first row.
  const auto last_row = [](int, int y) { return y == 2; };
  const std::string drawn = qrHalfBlocks(3, last_row, false);
  EXPECT_EQ(drawn.substr(0, drawn.find('\n')), std::string(11, ' '));
  EXPECT_NE(drawn.find(std::string(4, ' ') + kUpper + kUpper + kUpper + std::string(4, ' ')),
            std::string::npos);
}

TEST(QRHalfBlocks, NothingToDraw) {
  EXPECT_EQ(qrHalfBlocks(0, [](int, int) { return true; }, false), "");
  EXPECT_EQ(qrHalfBlocks(-3, [](int, int) { return true; }, true), "");
  EXPECT_EQ(qrHalfBlocks(5, nullptr, false), "");
}

}  // namespace
}  // namespace trelm::cli
